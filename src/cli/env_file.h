#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace drovik::cli {

using EnvMap = std::map<std::string, std::string>;

// Parses the text of a device's .env.local file: KEY=VALUE lines, "#" comments, an optional
// "export " prefix, single- or double-quoted values taken literally, a byte order mark and CRLF
// line ends tolerated. Fails on the first malformed line with a message naming its number; no
// partial result is returned.
base::Result<EnvMap> parseDeviceEnv(std::string_view raw);

}  // namespace drovik::cli
