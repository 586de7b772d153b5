#pragma once

#include <chrono>
#include <string>

namespace drovik::base {

using WallTime = std::chrono::system_clock::time_point;

// The zero time: "never". Written as 0001-01-01T00:00:00Z.
inline constexpr WallTime kZeroTime = WallTime::min();

// RFC 3339 in local time with up to nine fractional digits (trailing zeros dropped) and the zone
// offset ("Z" for UTC), e.g. 2026-12-15T09:01:21.5+01:00. The zero time gives 0001-01-01T00:00:00Z.
std::string formatRfc3339(WallTime t);

// "YYYY/MM/DD HH:MM:SS" in local time, the prefix of every log line.
std::string formatLogTime(WallTime t);

}  // namespace drovik::base
