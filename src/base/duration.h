#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace drovik::base {

// Parses a duration text: an optional sign, then one or more pieces, each a decimal number with
// an optional fraction directly followed by a unit (ns, us, µs with either micro sign, ms, s, m,
// h); pieces add up ("1m30s", "1.5h"). "0" alone is valid. No blanks. Values that do not fit a
// signed 64-bit count of nanoseconds are invalid. The error is "time: invalid duration %q" (or
// names the missing or unknown unit).
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

}  // namespace drovik::base
