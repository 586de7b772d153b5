/*
 * Exercises three parts of the descriptor code: `Meta::Delay`, which turns the `RestartDelay` text
 * into a duration; `base::toJson` on a `Meta`; and `LoadDir`, which scans a directory for
 * `*.worker.json` files. `LoadDir` returns the valid descriptors keyed by file name, plus one
 * warning per bad file. A directory that cannot be read gives no program map at all, which is
 * different from an empty one. The fixtures build each case in a fresh temporary directory, so
 * file names alone decide the order of the warnings.
 */
#include "meta/meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_support.h"

namespace drovik::meta {
namespace {

using namespace std::chrono_literals;
using testing::writeFile;

// Texts that fail to parse, are negative, or are under one second fall back to 5s. For example,
// "999999999ns" is one nanosecond short of a second and so falls back, while "1000ms" is kept as
// 1s. A value too large to hold also falls back, but the largest signed 64-bit nanosecond count is
// accepted exactly.
TEST(Delay, Table) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", 5s},
      {"0", 5s},
      {"250ms", 5s},
      {"500ms", 5s},
      {"-10s", 5s},
      {"junk", 5s},
      {"1 s", 5s},
      {"999999999ns", 5s},
      {"1s", 1s},
      {"2s", 2s},
      {"2m", 2min},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"1000ms", 1s},
      {"3\xc2\xb5s", 5s},
      {"99999999999999999999h", 5s},
      {"9223372036854775807ns", 9223372036854775807ns},
  };
  for (const auto& c : cases) {
    // A fresh Meta for each case, so only `RestartDelay` differs between runs.
    Meta m;
    m.RestartDelay = c.text;
    EXPECT_EQ(m.Delay(), c.want) << c.text;
  }
}

// Fields are written in declaration order. Unset optional members come out as null, while empty
// strings come out as "".
TEST(MetaJson, WritesInFieldOrderWithNulls) {
  Meta m;
  m.Key = "k";
  m.Exec = "run";
  EXPECT_EQ(
      base::toJson(m),
      R"({"key":"k","taskTypes":null,"impleMethod":"","exec":"run","args":null,"env":null,"restartDelay":""})");
  m.TaskTypes = {{"a"}};
  // An empty but present vector is written as [], unlike the unset null above.
  m.Args = std::vector<std::string>{};
  m.Env = {{{"Z", "1"}, {"A", "<2>"}}};
  EXPECT_EQ(
      base::toJson(m),
      R"({"key":"k","taskTypes":["a"],"impleMethod":"","exec":"run","args":[],"env":{"A":"\u003c2\u003e","Z":"1"},"restartDelay":""})");
}

class LoadDirTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return tmp_ / name; }
  testing::TempDir tmp_;
};

TEST_F(LoadDirTest, LoadsValidDescriptorsAndWarnsAboutTheRest) {
  // The key comes from the file name, not from the "key" member, so this descriptor is stored as
  // "a". The capitalised "TaskTypes" member is still read.
  writeFile(
      path("a.worker.json"),
      R"({"key":"other","exec":"  /bin/w  ","TaskTypes":["t1"],"impleMethod":"m","args":["{i}"],"env":{"X":"1"},"restartDelay":"2s"})");
  // The suffix is matched case-sensitively: this file is neither loaded nor warned about. The same
  // holds for the .bak name below.
  writeFile(path("A.WORKER.JSON"), R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})");
  writeFile(path("b.worker.json.bak"), R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})");
  // A plain directory with a descriptor name is skipped without a warning.
  testing::makeDir(path("c.worker.json"));
  writeFile(path("d.worker.json"), R"({"exec":"   ","taskTypes":["t"],"impleMethod":"m"})");
  writeFile(path("e.worker.json"), R"({"exec":"x","taskTypes":[],"impleMethod":"m"})");
  writeFile(path("f.worker.json"), R"({"exec":"x","taskTypes":["t"],"impleMethod":" "})");
  writeFile(path("g.worker.json"),
            "\xEF\xBB\xBF{\"exec\":\"x\",\"taskTypes\":[\"t\"],\"impleMethod\":\"m\"}");
  // A second JSON value after the first makes the file invalid.
  writeFile(path("h.worker.json"), R"({"exec":"x"} {})");
  writeFile(path("i.worker.json"), R"({"exec":5,"taskTypes":["t"],"impleMethod":"m"})");
  // A file named only ".worker.json" is loaded under the empty key.
  writeFile(path(".worker.json"), R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})");
  writeFile(path("j.worker.json"), R"({"exec":"x","taskTypes":["t"]})");

  const LoadResult r = LoadDir(tmp_.path());
  ASSERT_TRUE(r.programs.has_value());
  ASSERT_EQ(r.programs->size(), 2u);
  const Meta& a = r.programs->at("a");
  EXPECT_EQ(a.Key, "a");
  EXPECT_EQ(a.Exec, "  /bin/w  ");  // blanks kept
  EXPECT_EQ(a.TaskTypes, std::vector<std::string>{"t1"});
  EXPECT_EQ(a.Args, std::vector<std::string>{"{i}"});
  EXPECT_EQ(a.Env->at("X"), "1");
  EXPECT_EQ(a.Delay(), 2s);
  EXPECT_EQ(r.programs->count(""), 1u);  // ".worker.json" has the empty key

  const std::string need = "需要 exec、taskTypes 和 impleMethod";
  // Seven warnings, one per bad file, in file-name order (d through j).
  ASSERT_EQ(r.warnings.size(), 7u);
  EXPECT_EQ(r.warnings[0], "d.worker.json: " + need);
  EXPECT_EQ(r.warnings[1], "e.worker.json: " + need);
  EXPECT_EQ(r.warnings[2], "f.worker.json: " + need);
  EXPECT_EQ(r.warnings[3].rfind("g.worker.json: ", 0), 0u);  // byte order mark: decoding error
  EXPECT_EQ(r.warnings[4].rfind("h.worker.json: ", 0), 0u);  // more than one value
  EXPECT_EQ(r.warnings[5].rfind("i.worker.json: ", 0), 0u);  // wrong type
  EXPECT_NE(r.warnings[5], "i.worker.json: " + need);
  EXPECT_EQ(r.warnings[6], "j.worker.json: " + need);
}

TEST_F(LoadDirTest, EmptyDirectoryHasNoProgramsAndNoWarnings) {
  // An empty directory gives an empty map that is still present, not nullopt.
  const LoadResult r = LoadDir(tmp_.path());
  ASSERT_TRUE(r.programs.has_value());
  EXPECT_TRUE(r.programs->empty());
  EXPECT_TRUE(r.warnings.empty());
}

TEST_F(LoadDirTest, UnreadableDirectoryGivesOneWarning) {
  // A missing directory leaves `programs` empty-valued (nullopt), and its single warning carries
  // the read error.
  const LoadResult missing = LoadDir(path("missing"));
  EXPECT_FALSE(missing.programs.has_value());
  ASSERT_EQ(missing.warnings.size(), 1u);
  EXPECT_EQ(missing.warnings[0].rfind("读取本机程序目录失败: ", 0), 0u);
}

TEST_F(LoadDirTest, UnreadableDescriptorIsSkippedWithAWarning) {
  // A link to nothing fails for every user; a file without read permission only for others than
  // root, who reads files regardless of their mode.
  ASSERT_EQ(::symlink(path("gone").c_str(), path("a.worker.json").c_str()), 0);
  // Root can read a mode-0000 file, so only non-root runs expect the c.worker.json warning.
  const bool root = ::geteuid() == 0;
  if (!root) {
    writeFile(path("c.worker.json"), R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})", 0000);
  }
  writeFile(path("b.worker.json"), R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})");
  const LoadResult r = LoadDir(tmp_.path());
  // Only b.worker.json loads; the dangling link is always a warning.
  EXPECT_EQ(r.programs->size(), 1u);
  ASSERT_EQ(r.warnings.size(), root ? 1u : 2u);
  EXPECT_EQ(r.warnings[0].rfind("a.worker.json: ", 0), 0u);
  if (!root) {
    EXPECT_EQ(r.warnings[1].rfind("c.worker.json: ", 0), 0u);
  }
}

// What a local user may leave in the descriptor directory: each is one warning, and the load
// neither waits nor reads without end.
TEST_F(LoadDirTest, HostileDescriptorFilesAreWarnings) {
  ASSERT_EQ(::mkfifo(path("fifo.worker.json").c_str(), 0600), 0);
  // The link target is a device, so the load rejects it as not a regular file instead of reading
  // zeros forever.
  ASSERT_EQ(::symlink("/dev/zero", path("zero.worker.json").c_str()), 0);
  // One byte over the limit, which the warning below reports as 1048576 bytes.
  writeFile(path("huge.worker.json"), std::string(kMaxDescriptorBytes + 1, ' '));
  writeFile(path("ok.worker.json"), R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})");
  const LoadResult r = LoadDir(tmp_.path());
  EXPECT_EQ(r.programs->size(), 1u);
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0],
            "fifo.worker.json: read " + path("fifo.worker.json") + ": not a regular file");
  EXPECT_EQ(r.warnings[1],
            "huge.worker.json: read " + path("huge.worker.json") + ": larger than 1048576 bytes");
  EXPECT_EQ(r.warnings[2],
            "zero.worker.json: read " + path("zero.worker.json") + ": not a regular file");
}

// The link is followed, so this is a read warning. It differs from the silently skipped plain
// directory in the first test.
TEST_F(LoadDirTest, DescriptorThatIsALinkToADirectoryIsAReadWarning) {
  testing::makeDir(path("real"));
  ASSERT_EQ(::symlink(path("real").c_str(), path("l.worker.json").c_str()), 0);
  const LoadResult r = LoadDir(tmp_.path());
  ASSERT_EQ(r.warnings.size(), 1u);
  EXPECT_EQ(r.warnings[0].rfind("l.worker.json: ", 0), 0u);
}

}  // namespace
}  // namespace drovik::meta
