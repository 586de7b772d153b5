#pragma once

// The one owner of an operating-system descriptor: move-only, closed exactly once, when the owner
// goes or is reset. Every descriptor the daemon opens lives in one of these from the moment it
// exists, so that no path can leak it or close it twice.

#include <utility>

namespace drovik::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd`.
  void reset(int fd = -1);
  // Closes the descriptor and reports the close error as an errno value (0 on success; EBADF
  // when nothing was held).
  int close();

 private:
  int fd_ = -1;
};

}  // namespace drovik::platform
