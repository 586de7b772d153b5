/*
 * Folds text case: ASCII capitals are lowered directly, other runes are looked up by binary search
 * in a table of from/to pairs, and foldCase applies this rune by rune to UTF-8 text.
 */
#include "base/case_fold.h"

#include <algorithm>
#include <iterator>

#include "base/utf8.h"

namespace drovik::base {
namespace {

struct Fold {
  char32_t from;
  char32_t to;
};

constexpr Fold kFolds[] = {
#include "base/case_fold_table.inc"
};

}  // namespace

char32_t foldRune(char32_t r) {
  if (r < 0x80) return r >= 'A' && r <= 'Z' ? r + 32 : r;
  // The table must stay sorted by `from`, or lower_bound misses entries.
  const auto it = std::lower_bound(std::begin(kFolds), std::end(kFolds), r,
                                   [](const Fold& f, char32_t v) { return f.from < v; });
  return it != std::end(kFolds) && it->from == r ? it->to : r;
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    const DecodedRune d = decodeRune(s, pos);
    if (d.valid) {
      appendRune(out, foldRune(d.rune));
    } else {
      out.push_back(s[pos]);
    }
    pos += d.size;
  }
  return out;
}

}  // namespace drovik::base
