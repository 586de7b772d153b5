#pragma once

// The one owner of an operating-system descriptor (a file descriptor on POSIX, a HANDLE on
// Windows): move-only, closed exactly once, when the owner goes or is reset. Every descriptor the
// daemon opens lives in one of these from the moment it exists, so that no path can leak it or
// close it twice.

#include <cstdint>
#include <utility>

namespace drovik::platform {

#ifdef _WIN32
using NativeFd = intptr_t;  // a HANDLE; -1 is INVALID_HANDLE_VALUE
#else
using NativeFd = int;
#endif
inline constexpr NativeFd kInvalidFd = -1;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(NativeFd fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  NativeFd get() const { return fd_; }
  bool valid() const { return fd_ != kInvalidFd && fd_ != kAlsoInvalid; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  NativeFd release() { return std::exchange(fd_, kInvalidFd); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(NativeFd fd = kInvalidFd);
  // Closes the descriptor and reports the close error as an OS error code (0 on success; EBADF,
  // or ERROR_INVALID_HANDLE on Windows, when nothing was held).
  int close();

 private:
#ifdef _WIN32
  static constexpr NativeFd kAlsoInvalid = 0;  // a null HANDLE is no handle either
#else
  static constexpr NativeFd kAlsoInvalid = -1;  // descriptor 0 is a real one
#endif
  NativeFd fd_ = kInvalidFd;
};

}  // namespace drovik::platform
