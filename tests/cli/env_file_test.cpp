/*
 * Tests parseDeviceEnv, which turns .env-style text into a map of keys to values, or into an error
 * that names the offending line. SingleLines feeds one-line files through a table and checks
 * either the value of K or the exact error text. WholeFiles covers empty and comment-only input,
 * repeated keys, and shows that a byte order mark with CRLF endings parses the same as plain text.
 * The last test shows that lines are counted from 1, blank and comment lines included, and that
 * parsing stops at the first bad line.
 */
#include "cli/env_file.h"

#include <gtest/gtest.h>

namespace drovik::cli {
namespace {

// One line and what it gives for the key K: a value, or an error text (line 1).
struct LineCase {
  std::string line;
  // Expected value of K; checked only when error is empty.
  std::string value;
  // A non-empty error means the parse must fail with exactly this text; value is then unused.
  std::string error;
};

TEST(ParseDeviceEnv, SingleLines) {
  const std::string needKV = "第 1 行需要 KEY=VALUE";
  const std::string unclosed = "第 1 行引号未闭合";
  const std::string trailing = "第 1 行引号后有多余字符";
  // After an unquoted value, only a space followed by # starts a comment: a tab before # keeps it,
  // and so does a value that begins with # once trimmed. After a closing quote, # may follow
  // directly. A quoted value runs to the last matching quote on the line, so "K=\"one\" \"two\""
  // yields one" "two, and any non-comment text after that last quote is an error.
  const LineCase cases[] = {
      {"K=word # note", "word", ""},
      {"K=wo#rd", "wo#rd", ""},
      {"K=word\t# more text", "word\t# more text", ""},
      {"K= # note", "# note", ""},
      {"K='a b' # note", "a b", ""},
      {"K=\"word\"# note", "word", ""},
      {"K=\"a b# \"", "a b# ", ""},
      {"K=\"\"", "", ""},
      {"K=\"one\" \"two\"", "one\" \"two", ""},
      {"K=\"word\" # a \"quoted\"", "word\" # a \"quoted", ""},
      {"K=\"word\" # a \"quoted\" comment", "", trailing},
      {"K=\"word\"other", "", trailing},
      {"K=\"word", "", unclosed},
      {"K='word\"", "", unclosed},
      {"export K=word", "word", ""},
      {"export  K=word", "word", ""},
      {"EXPORT K=word", "", needKV},
      {"export\tK=word", "", needKV},
      {"=word", "", needKV},
      {"1K=word", "", needKV},
      {"K K=word", "", needKV},
      {"K-K=word", "", needKV},
      {"no equals sign", "", needKV},
      {"  K  =  spaced value  ", "spaced value", ""},
      {"K=a=b=c", "a=b=c", ""},
      {"K=", "", ""},
      {"K='x' \t", "x", ""},
      {"K=\"it's\"", "it's", ""},
      {"K='say \"hi\"'", "say \"hi\"", ""},
      {"K=#start", "#start", ""},
      {"K=\xe3\x80\x80value\xc2\xa0", "value", ""},  // Unicode white space trimmed
      {"\xc2\x85K=v\xc2\x85", "v", ""},
      {"K=$HOME\\n", "$HOME\\n", ""},  // no expansion, no escapes
  };
  // Error cases assert the failure and its text, then skip the value checks.
  for (const auto& c : cases) {
    const auto got = parseDeviceEnv(c.line);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.line;
      EXPECT_EQ(got.error().text(), c.error) << c.line;
      continue;
    }
    // The error text is streamed only when the assertion fails, so a failed parse reports its own
    // message.
    ASSERT_TRUE(got) << c.line << ": " << got.error().text();
    // Checking count before at() makes a missing key fail here rather than inside at().
    ASSERT_EQ(got->count("K"), 1u) << c.line;
    EXPECT_EQ(got->at("K"), c.value) << c.line;
  }
}

TEST(ParseDeviceEnv, WholeFiles) {
  EXPECT_TRUE(parseDeviceEnv("")->empty());
  EXPECT_TRUE(parseDeviceEnv("\n# comment\n   \n\t# indented comment\n")->empty());

  // A later assignment of a key replaces an earlier one, so A ends as 2.
  const auto twice = parseDeviceEnv("A=1\nA=2\na=3\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("A"), "2");
  EXPECT_EQ(twice->at("a"), "3");  // keys are case-sensitive

  const std::string plain = "# device\nVELKOR_MGR_URL=\"http://h/\"\nexport NAME=dev # name\n";
  // crlf is plain with a UTF-8 byte order mark in front and each \n turned into \r\n; both must
  // give equal maps.
  std::string crlf = "\xEF\xBB\xBF";
  for (char c : plain) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  const auto a = parseDeviceEnv(plain), b = parseDeviceEnv(crlf);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The quotes around the URL are dropped, and NAME loses its export prefix and its trailing
  // comment.
  EXPECT_EQ(a->at("VELKOR_MGR_URL"), "http://h/");
  EXPECT_EQ(a->at("NAME"), "dev");
}

TEST(ParseDeviceEnv, ErrorsNameTheLineAndStopThere) {
  const auto seventh = parseDeviceEnv("\n# c\n\nA=1\n  \n# d\nbroken\nB=\"unclosed\n");
  ASSERT_FALSE(seventh);
  EXPECT_EQ(seventh.error().text(), "第 7 行需要 KEY=VALUE");
  // With a byte order mark and CRLF the numbering is the same.
  const auto crlf = parseDeviceEnv(
      "\xEF\xBB\xBF"
      "A=1\r\nB='x\r\n");
  ASSERT_FALSE(crlf);
  EXPECT_EQ(crlf.error().text(), "第 2 行引号未闭合");
}

}  // namespace
}  // namespace drovik::cli
