/*
 * Checks SHA-256 digests, random bytes, the lowercase hex check and time formatting in RFC 3339
 * and log form. TZ is pinned for the time test so that local-time output is fixed.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "base/crypto.h"
#include "base/hex.h"
#include "base/time.h"
#include "support/test_support.h"

namespace drovik::base {
namespace {

// Feeding "a" and then "bc" must give the same digest as hashing "abc" in one piece.
TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streaming;
  streaming.update("a");
  streaming.update("bc");
  EXPECT_EQ(hexEncode(streaming.finish()), sha256Hex("abc"));
}

TEST(RandomBytes, GivesDistinctValues) {
  const auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

// The second argument is the length checked: three hex digits fail against 4, and uppercase digits
// fail at any length.
TEST(Hex, LowerHexCheck) {
  EXPECT_TRUE(isLowerHex("00ff", 4));
  EXPECT_FALSE(isLowerHex("00FF", 4));
  EXPECT_FALSE(isLowerHex("00f", 4));
}

TEST(TimeFormat, Rfc3339AndLogPrefix) {
  testing::ScopedEnv tz("TZ", "UTC");
  ::tzset();
  using namespace std::chrono;
  // The instant is 1'700'000'000 s plus 0.12 s. Fractions drop trailing zeros, so .120000000
  // prints as .12, a whole second prints none, and one nanosecond keeps all nine digits.
  const WallTime t = WallTime(seconds(1'700'000'000)) + nanoseconds(120'000'000);
  EXPECT_EQ(formatRfc3339(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(formatRfc3339(WallTime(seconds(1'700'000'000))), "2023-11-14T22:13:20Z");
  EXPECT_EQ(formatRfc3339(WallTime(seconds(1'700'000'000)) + nanoseconds(1)),
            "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(formatLogTime(t), "2023/11/14 22:13:20");
  EXPECT_EQ(formatRfc3339(kZeroTime), "0001-01-01T00:00:00Z");
  {
    // CST-8 in POSIX form means eight hours east of UTC, so 22:13:20Z shows as 06:13:20 on the
    // next day with a +08:00 offset.
    testing::ScopedEnv east("TZ", "CST-8");  // POSIX form: no time zone database needed
    ::tzset();
    EXPECT_EQ(formatRfc3339(t), "2023-11-15T06:13:20.12+08:00");
  }
  ::tzset();
}

}  // namespace
}  // namespace drovik::base
