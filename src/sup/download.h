#pragma once

#include <string>

#include "base/error.h"

namespace drovik::sup {

// The URL of a release's download path on the management server: `rel` must be a clean path
// under /api/ on the same origin; only the scheme, host and port of `base` are kept.
base::Result<std::string> downloadURL(const std::string& base, const std::string& rel);

}  // namespace drovik::sup
