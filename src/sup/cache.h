#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sup/cloud.h"
#include "sup/records.h"

namespace drovik::sup {

// The package cache under a working directory: `dir`/.package-cache.
std::string cacheRoot(const std::string& dir);

// Makes release `r` available and returns its unpacked `files` directory in the cache. A package
// already present (its entry file there and its `verified` marker holding the digest) is only
// compared with the release; otherwise it is downloaded, verified and unpacked in a temporary
// directory and published by one rename. Installers of one digest, in this daemon or others
// sharing the directory, take turns through a lock file, polled every 100 ms while `ctx` runs.
base::Result<std::string> install(const base::Context& ctx, const Cloud& c, const std::string& dir,
                                  const Release& r, const RuntimeVersions& caps);

}  // namespace drovik::sup
