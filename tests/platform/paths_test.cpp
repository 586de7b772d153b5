#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace drovik::platform {
namespace {

TEST(PosixPath, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b", "a/b"},
      {"a//b/", "a/b"},
      {"./a/./b", "a/b"},
      {"a/../b", "b"},
      {"/../a", "/a"},
      {"../../a", "../../a"},
      {"a/b/../..", "."},
      {"/a/b/../../..", "/"},
      {"a/../../b", "../b"},
  };
  for (const auto& c : cases) EXPECT_EQ(posix_path::clean(c.in), c.want) << c.in;
}

TEST(PosixPath, AbsJoinDir) {
  EXPECT_TRUE(posix_path::isAbs("/x"));
  EXPECT_FALSE(posix_path::isAbs("x/y"));
  EXPECT_FALSE(posix_path::isAbs("C:\\x"));
  EXPECT_EQ(posix_path::join("/a/b", "../c"), "/a/c");
  EXPECT_EQ(posix_path::join("/a", ""), "/a");
  EXPECT_EQ(posix_path::join("", ""), "");
  EXPECT_EQ(posix_path::dir("/usr/bin/drovik"), "/usr/bin");
  EXPECT_EQ(posix_path::dir("/drovik"), "/");
  EXPECT_EQ(posix_path::dir("drovik"), ".");
}

TEST(WindowsPath, IsAbs) {
  struct Case {
    std::string in;
    bool abs;
  } cases[] = {
      {"C:\\x", true},
      {"c:/x", true},
      {"C:", false},
      {"C:x", false},
      {"\\x", false},
      {"/x", false},
      {"x\\y", false},
      {"\\\\host\\share", true},
      {"\\\\host\\share\\x", true},
      {"//host/share/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_path::isAbs(c.in), c.abs) << c.in;
}

TEST(WindowsPath, CleanAndJoin) {
  EXPECT_EQ(windows_path::clean("C:/a//b/../c/."), "C:\\a\\c");
  EXPECT_EQ(windows_path::clean("C:\\.."), "C:\\");
  EXPECT_EQ(windows_path::clean("\\\\host\\share\\a\\..\\b"), "\\\\host\\share\\b");
  EXPECT_EQ(windows_path::clean(""), ".");
  EXPECT_EQ(windows_path::join("C:\\base", "rel\\x"), "C:\\base\\rel\\x");
  EXPECT_EQ(windows_path::join("C:\\base", "\\rooted"), "C:\\base\\rooted");
  EXPECT_EQ(windows_path::join("C:", "x"), "C:x");
  EXPECT_EQ(windows_path::dir("C:\\a\\b.exe"), "C:\\a");
}

TEST(Platform, FileStatusListingAndReading) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "b.txt", "bee");
  testing::writeFile(tmp / "a.txt", "ay");
  testing::makeDir(tmp / "sub");
  const auto entries = listDir(tmp.path());
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_TRUE((*entries)[2].isDir);
  EXPECT_EQ(*readFile(tmp / "b.txt"), "bee");
  EXPECT_TRUE(readFile(tmp / "missing").error().is(base::ErrorKind::kNotFound));
  EXPECT_TRUE(statPath(tmp / "missing").error().is(base::ErrorKind::kNotFound));
  EXPECT_TRUE(statPath(tmp / "sub")->isDir);
  EXPECT_TRUE(statPath(tmp / "a.txt")->isRegular);
  EXPECT_TRUE(listDir(tmp / "missing").error().is(base::ErrorKind::kNotFound));
}

TEST(Platform, MakeDirsCreatesParentsWithTheMode) {
  testing::TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp / "x/y/z", 0700).ok());
  EXPECT_TRUE(statPath(tmp / "x/y/z")->isDir);
  EXPECT_TRUE(makeDirs(tmp / "x/y/z", 0700).ok());  // existing is fine
  testing::writeFile(tmp / "file", "");
  EXPECT_FALSE(makeDirs(tmp / "file", 0700).ok());
}

TEST(Platform, EnvironmentAndProcess) {
  ASSERT_TRUE(setEnv("DROVIK_TEST_VAR", "v").ok());
  EXPECT_EQ(getEnv("DROVIK_TEST_VAR"), "v");
  ASSERT_TRUE(setEnv("DROVIK_TEST_VAR", "").ok());
  EXPECT_EQ(getEnv("DROVIK_TEST_VAR"), "");
  EXPECT_FALSE(getEnv("DROVIK_TEST_UNSET_VAR").has_value());
  EXPECT_FALSE(setEnv("BAD=NAME", "x").ok());
  EXPECT_FALSE(hostName()->empty());
  EXPECT_GT(processId(), 0);
  EXPECT_TRUE(pathIsAbs(*executablePath()));
  EXPECT_EQ(platformName().substr(0, 6), "linux-");
}

}  // namespace
}  // namespace drovik::platform
