#pragma once

#include <string>
#include <string_view>

namespace drovik::base {

// Lowercase hexadecimal of every byte of `bytes`.
std::string hexEncode(std::string_view bytes);

// True when `s` is exactly `digits` lowercase hexadecimal digits.
bool isLowerHex(std::string_view s, size_t digits);

}  // namespace drovik::base
