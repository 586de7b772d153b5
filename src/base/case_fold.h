#pragma once

#include <string>
#include <string_view>

namespace drovik::base {

// The rune that `r` folds onto under Unicode's simple case folding (one rune onto one rune), or
// `r` itself.
char32_t foldRune(char32_t r);

// `s` with every rune folded by foldRune; two names that differ only in letter case fold to the
// same text. Invalid UTF-8 bytes are kept as they are.
std::string foldCase(std::string_view s);

}  // namespace drovik::base
