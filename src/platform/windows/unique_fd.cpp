/*
 * Windows side of UniqueFd: the NativeFd holds a HANDLE, and neither invalid value, kInvalidFd or
 * kAlsoInvalid, is ever passed to CloseHandle.
 */
#include "platform/unique_fd.h"

#include "platform/windows/win_util.h"

namespace drovik::platform {

void UniqueFd::reset(NativeFd fd) {
  const NativeFd old = std::exchange(fd_, fd);
  if (old != kInvalidFd && old != kAlsoInvalid) ::CloseHandle(reinterpret_cast<HANDLE>(old));
}

int UniqueFd::close() {
  const NativeFd old = std::exchange(fd_, kInvalidFd);
  // Returns a Windows error code, 0 on success; an empty holder reports an invalid handle.
  if (old == kInvalidFd || old == kAlsoInvalid) return ERROR_INVALID_HANDLE;
  return ::CloseHandle(reinterpret_cast<HANDLE>(old)) ? 0 : static_cast<int>(::GetLastError());
}

}  // namespace drovik::platform
