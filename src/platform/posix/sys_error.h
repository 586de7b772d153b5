#pragma once

#include <errno.h>
#include <string.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace drovik::platform {

// An error "op path: reason" for an errno value, with the kind callers test for.
inline base::Error sysError(std::string_view op, std::string_view path, int err) {
  base::ErrorKind kind = base::ErrorKind::kOther;
  if (err == ENOENT || err == ENOTDIR) kind = base::ErrorKind::kNotFound;
  if (err == EEXIST) kind = base::ErrorKind::kExists;
  if (err == EACCES || err == EPERM) kind = base::ErrorKind::kPermission;
  std::string text(op);
  if (!path.empty()) {
    text += ' ';
    text.append(path);
  }
  text += ": ";
  text += ::strerror(err);
  return base::Error(std::move(text), kind);
}

}  // namespace drovik::platform
