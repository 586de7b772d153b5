#pragma once

#include <string_view>

namespace drovik::base {

// Writes one daemon log line to standard error: "YYYY/MM/DD HH:MM:SS message" in local time and a
// line feed, in a single write so that lines from different threads never interleave.
void logLine(std::string_view message);

}  // namespace drovik::base
