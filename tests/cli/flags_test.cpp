/*
 * Tests FlagSet, the command-line flag parser. parse() builds a fresh set named logs with two
 * string flags, dir and name. It then runs the set over the arguments while capturing the
 * diagnostic stream, and copies out the results, so each case starts from a clean set. Syntax
 * checks accepted forms; the failure test checks the returned error, and that the diagnostic text
 * starts with that error followed by the usage listing.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace drovik::cli {
namespace {

// Snapshot of one parse: the error, both flag values (empty when unset), the diagnostic text, and
// the arguments left over after the flags.
struct Parsed {
  base::Error err;
  std::string dir, name, diag;
  std::vector<std::string> positional;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet f("logs");
  f.define("dir", "本机程序描述目录");
  f.define("name", "实例名");
  std::ostringstream diag;
  Parsed p;
  // The parser writes errors and usage to diag as well as returning the error.
  p.err = f.parse(args, diag);
  p.dir = f.value("dir");
  p.name = f.value("name");
  p.positional = f.positional();
  p.diag = diag.str();
  return p;
}

// A single or double dash works, with the value attached by = or in the next argument, and the
// last repeat wins. Parsing stops at the first non-flag word or a lone dash; it also stops at --,
// which is itself dropped. A flag's argument is taken even when it looks like a flag, as with
// -name -dir.
TEST(FlagSet, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string dir, name;
    std::vector<std::string> positional;
  } cases[] = {
      {{"-dir", "d"}, "d", "", {}},
      {{"-dir=d"}, "d", "", {}},
      {{"--dir", "d"}, "d", "", {}},
      {{"--dir=d=e"}, "d=e", "", {}},
      {{"-dir="}, "", "", {}},
      {{"-dir", "a", "-dir", "b"}, "b", "", {}},
      {{"w1", "-dir", "d"}, "", "", {"w1", "-dir", "d"}},
      {{"-dir", "d", "--", "-name", "x"}, "d", "", {"-name", "x"}},
      {{"-", "-dir", "d"}, "", "", {"-", "-dir", "d"}},
      {{"-name", "-dir"}, "", "-dir", {}},
      {{}, "", "", {}},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_TRUE(p.err.ok()) << p.err.text();
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.positional, c.positional);
    // A successful parse writes nothing to the diagnostic stream.
    EXPECT_EQ(p.diag, "");
  }
}

TEST(FlagSet, FailuresPrintDiagnosticAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-dir"}, "flag needs an argument: -dir"},
      {{"---dir", "d"}, "bad flag syntax: ---dir"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    const Parsed p = parse(c.args);
    ASSERT_FALSE(p.err.ok());
    EXPECT_EQ(p.err.text(), c.error);
    // rfind(..., 0) == 0 is a prefix test: the diagnostic starts with the error line, then the
    // usage header.
    EXPECT_EQ(p.diag.rfind(c.error + "\nUsage of logs:\n", 0), 0u) << p.diag;
    // Each flag is listed as two spaces, -name and its type, then an indented tab line holding its
    // description.
    EXPECT_NE(p.diag.find("  -dir string\n    \t本机程序描述目录\n"), std::string::npos);
  }
  // Each help spelling comes back as an error, and the usage is printed with no error line before
  // it.
  for (const std::string help : {"-h", "-help", "--help"}) {
    const Parsed p = parse({help});
    EXPECT_EQ(p.err.text(), "flag: help requested");
    EXPECT_EQ(p.diag.rfind("Usage of logs:\n", 0), 0u);
  }
}

}  // namespace
}  // namespace drovik::cli
