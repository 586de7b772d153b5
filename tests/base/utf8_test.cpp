/*
 * Checks the UTF-8 helpers: trimming Unicode white space, decoding one rune, and folding keys for
 * comparison without letter case.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace drovik::base {
namespace {

// Only runes Unicode counts as white space are trimmed. A zero width space, invalid bytes or a
// truncated sequence stops the trim and stays in the result.
TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\r\n\v\fx\r", "x"},
      {"\xc2\x85x\xc2\xa0", "x"},                      // U+0085, U+00A0
      {"\xe3\x80\x80x\xe3\x80\x80", "x"},              // U+3000
      {"\xe2\x80\x80\xe2\x80\x8ax\xe2\x80\xa8", "x"},  // U+2000, U+200A, U+2028
      {"\xe1\x9a\x80x\xe2\x81\x9f", "x"},              // U+1680, U+205F
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx"},              // zero width space is not white space
      {"\xff x \xff", "\xff x \xff"},                  // invalid bytes are not white space
      {" \xc2", "\xc2"},                               // truncated sequence kept
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

// Each malformed sequence decodes as invalid with size 1, so a caller skips one byte and retries
// from the next; a valid three-byte rune reports size 3.
TEST(DecodeRune, RejectsMalformedSequencesOneByteAtATime) {
  for (const std::string bad :
       {"\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    const DecodedRune d = decodeRune(bad, 0);
    EXPECT_FALSE(d.valid) << bad;
    EXPECT_EQ(d.size, 1u);
  }
  const DecodedRune euro = decodeRune("\xe2\x82\xac", 0);
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.rune, 0x20AC);
  EXPECT_EQ(euro.size, 3u);
}

// Folding goes beyond ASCII case, so the KELVIN SIGN folds to k, but punctuation is kept, so
// app_id and appid stay distinct.
TEST(FoldKey, ComparesKeysWithoutLetterCase) {
  EXPECT_EQ(foldKey("AppID"), foldKey("appid"));
  EXPECT_EQ(foldKey("\xe2\x84\xaa"
                    "ey"),
            "key");  // KELVIN SIGN folds onto k
  EXPECT_NE(foldKey("app_id"), foldKey("appid"));
}

// For every pair, foldKeyEquals against a folded key must give the same answer as comparing both
// folded keys. The pairs include the empty key, prefixes, invalid bytes and non-ASCII folds.
TEST(FoldKey, EqualsAgreesWithFoldKey) {
  const std::string_view keys[] = {"",
                                   "a",
                                   "AppID",
                                   "appid",
                                   "appi",
                                   "appidx",
                                   "\xe2\x84\xaa"
                                   "ey",
                                   "KEY",
                                   "\xc5\xbf"
                                   "ceneId",
                                   "sceneid",
                                   "\xff"
                                   "x",
                                   "\xffX",
                                   "\xc3\xa9",
                                   "\xc3\x89"};
  for (std::string_view a : keys) {
    for (std::string_view b : keys) {
      EXPECT_EQ(foldKeyEquals(a, foldKey(b)), foldKey(a) == foldKey(b)) << a << " / " << b;
    }
  }
}

}  // namespace
}  // namespace drovik::base
