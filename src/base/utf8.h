#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace drovik::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;
inline constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid byte
  size_t size;    // bytes consumed: 1 for an invalid byte, 0 only at the end of the text
  bool valid;
};

// Decodes the UTF-8 sequence at `pos`. Overlong forms, surrogates and values above U+10FFFF are
// invalid; an invalid sequence consumes exactly one byte.
DecodedRune decodeRune(std::string_view s, size_t pos);

void appendRune(std::string& out, char32_t rune);

// Unicode White_Space: tab, LF, VT, FF, CR, blank, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t rune);

// `s` without Unicode white space at both ends. Invalid bytes are not white space.
std::string_view trimSpace(std::string_view s);

// Whether a rune is shown as itself by quote(): letters, marks, numbers, punctuation, symbols and
// the ASCII blank; controls, other spaces, format characters and private use are escaped.
bool isPrint(char32_t rune);

// Lower-cases ASCII letters and folds the two non-ASCII letters that fold onto ASCII ones (KELVIN
// SIGN onto k, LONG S onto s), for comparing keys without regard to letter case.
std::string foldKey(std::string_view s);
// Whether foldKey(s) == folded, without building foldKey(s).
bool foldKeyEquals(std::string_view s, std::string_view folded);

}  // namespace drovik::base
