#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace drovik::api {

// The control token of the working directory `dir`: the trimmed content of `dir`/.cli-token when
// that is at least 16 bytes long; otherwise a new token (24 random bytes as 48 hexadecimal digits)
// written there with mode 0600. Returns the token together with any write error; callers treat an
// error as fatal.
std::pair<std::string, base::Error> EnsureToken(const std::string& dir);

inline constexpr const char* kTokenFile = ".cli-token";
// A token file larger than this is not read (it is not one this system wrote).
inline constexpr size_t kMaxTokenFileBytes = 4096;

}  // namespace drovik::api
