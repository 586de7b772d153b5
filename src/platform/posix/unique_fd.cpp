#include "platform/unique_fd.h"

#include <errno.h>
#include <unistd.h>

namespace drovik::platform {

void UniqueFd::reset(NativeFd fd) {
  const int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);  // the descriptor is gone whatever close reports
}

int UniqueFd::close() {
  const int old = std::exchange(fd_, -1);
  if (old < 0) return EBADF;
  return ::close(old) == 0 ? 0 : errno;
}

}  // namespace drovik::platform
