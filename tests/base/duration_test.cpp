/*
 * Checks parseDuration's accepted syntax: an optional sign, then decimal numbers each followed by
 * a unit, which may be chained, with results held as int64 nanoseconds up to both limits.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace drovik::base {
namespace {

using std::chrono::nanoseconds;

// The last case sums to INT64_MAX exactly: 2562047 h is 9223369200000000000 ns, plus 47 min
// (2820000000000 ns) and 16.854775807 s.
TEST(ParseDuration, ValidTexts) {
  struct Case {
    std::string in;
    int64_t ns;
  } cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"1ns", 1},
      {"1us", 1'000},
      {"1\xc2\xb5s", 1'000},  // micro sign
      {"1\xce\xbcs", 1'000},  // Greek mu
      {"500ms", 500'000'000},
      {"1s", 1'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"1m30s", 90'000'000'000},
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"-10s", -10'000'000'000},
      {"1h1h", 7'200'000'000'000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    const auto d = parseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().text();
    EXPECT_EQ(d->count(), c.ns) << c.in;
  }
}

// Any number except 0 needs a unit, units are lowercase, spaces and exponents are refused, and one
// nanosecond past INT64_MAX or 2562048 h overflows.
TEST(ParseDuration, InvalidTexts) {
  for (const std::string in :
       {"", "-", "s", "1", "10", "1 s", " 1s", "1s ", "1S", "1sec", ".s", "1..5s",
        "9223372036854775808ns", "2562048h", "1e3s", "+-1s", "1d"}) {
    EXPECT_FALSE(parseDuration(in)) << in;
  }
  EXPECT_EQ(parseDuration("abc").error().text(), "time: invalid duration \"abc\"");
}

}  // namespace
}  // namespace drovik::base
