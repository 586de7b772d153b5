/*
 * Checks the Go-style formatting helpers: quote, the printf-like verbs of format, errorf wrapping
 * with %w, and Result holding either a value or an error.
 */
#include "base/format.h"

#include <gtest/gtest.h>

namespace drovik::base {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"-dir", R"("-dir")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},          // é is printable
      {"\xe6\x97\xa5", "\"\xe6\x97\xa5\""},          // 日 is printable
      {"\xc2\xa0", R"("\u00a0")"},                   // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},               // ideographic space
      {"\xc2\x85", R"("\u0085")"},                   // next line
      {"\xe2\x80\x8b", R"("\u200b")"},               // zero width space (format)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji is printable
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

// %x on a string prints each byte as two lowercase hex digits, a verb with no argument left prints
// %!s(MISSING), and an empty Error prints <nil>.
TEST(Format, Verbs) {
  EXPECT_EQ(format("第 %d 行需要 KEY=VALUE", 7), "第 7 行需要 KEY=VALUE");
  EXPECT_EQ(format("%s: %v", "a.json", Error("bad")), "a.json: bad");
  EXPECT_EQ(format("未知命令 %q，可用", "x y"), "未知命令 \"x y\"，可用");
  EXPECT_EQ(format("scene-%x-%d", std::string("\x01\xab", 2), int64_t{12}), "scene-01ab-12");
  EXPECT_EQ(format("%x", 255), "ff");
  EXPECT_EQ(format("100%% %d", -3), "100% -3");
  EXPECT_EQ(format("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(format("%v", Error()), "<nil>");
}

// %w keeps the wrapped error as the cause, so is() finds its kind through any number of layers,
// while the text reads just as it would with %v.
TEST(Errorf, WrapsTheCauseSoCallersCanTestForIt) {
  const Error missing("open x: No such file or directory", ErrorKind::kNotFound);
  const Error wrapped = errorf("读取 %s: %w", "/d/.env.local", missing);
  EXPECT_EQ(wrapped.text(), "读取 /d/.env.local: open x: No such file or directory");
  EXPECT_TRUE(wrapped.is(ErrorKind::kNotFound));
  EXPECT_EQ(wrapped.cause().text(), missing.text());
  const Error twice = errorf("outer: %w", wrapped);
  EXPECT_TRUE(twice.is(ErrorKind::kNotFound));
  EXPECT_FALSE(twice.is(ErrorKind::kCancelled));

  // %v formats the text but does not wrap.
  EXPECT_FALSE(errorf("%v", missing).is(ErrorKind::kNotFound));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);
  EXPECT_TRUE(ok.error().ok());
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "nope");
}

}  // namespace
}  // namespace drovik::base
