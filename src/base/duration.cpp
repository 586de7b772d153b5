/*
 * Parses duration text into nanoseconds piece by piece: a whole part, an optional fraction, then a
 * unit looked up in unitNanos. Each piece is scaled to nanoseconds and added to an unsigned total
 * held to at most 2^63, and the sign is applied only at the end.
 */
#include "base/duration.h"

#include <cstdint>
#include <optional>

#include "base/format.h"

namespace drovik::base {
namespace {

// 2^63 is the magnitude of the most negative int64, so a negative total may reach it while a
// positive one must stay one below.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  const auto invalid = [&] { return errorf("time: invalid duration %q", orig); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Checked after the sign is removed, so "-0" and "+0" are accepted too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = i != 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      // Fraction digits that no longer fit are skipped without growing scale, so they are dropped
      // rather than rounded.
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) return errorf("time: missing unit in duration %q", orig);
    const std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    const std::optional<uint64_t> unit = unitNanos(u);
    if (!unit) return errorf("time: unknown unit %q in duration %q", u, orig);
    if (v > kLimit / *unit) return invalid();
    v *= *unit;
    if (f > 0) {
      // For "1.5h": v = 1 and f = 5 with scale 10, so v = 3.6e12 + 5 × 3.6e12 / 10 = 5.4e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // 0 - total wraps in unsigned arithmetic, so a total of 2^63 converts to the most negative
  // int64.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace drovik::base
