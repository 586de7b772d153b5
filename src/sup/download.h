#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/platform.h"
#include "sup/cloud.h"
#include "sup/records.h"

namespace drovik::sup {

// The URL of a release's download path on the management server: `rel` must be a clean path
// under /api/ on the same origin; only the scheme, host and port of `base` are kept.
base::Result<std::string> downloadURL(const std::string& base, const std::string& rel);

// Fetches release `r` from its download path on `cloud` into `file` within 600 seconds, without
// following redirects, checking the announced length, the byte count and the SHA-256 while it
// streams. At most r.Size + 1 bytes are read. `file` stays open.
base::Error download(const base::Context& ctx, const Cloud& cloud, const Release& r,
                     platform::File& file);

}  // namespace drovik::sup
