/*
 * Checks the POSIX and Windows path helpers against tables of lexical cases, then the platform
 * file, directory, environment and process calls against a real temporary directory. The path
 * tests need no file system and only compare strings. The platform tests create files, FIFOs and
 * symlinks with POSIX calls, then check what listDir, readFile, statPath, replaceFile and makeDirs
 * return or leave on disk.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/test_support.h"

namespace drovik::platform {
namespace {

// Each case traces lexical cleaning: repeated separators and "." elements collapse, and ".."
// removes the element before it. Above the root ".." is dropped ("/../a" gives "/a"), but on a
// relative path it is kept ("a/../../b" gives "../b"). A path that cleans to nothing becomes ".".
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
  // Every case shares one assertion, so the input is streamed into the failure message to tell
  // which case failed.
  for (const auto& c : cases) EXPECT_EQ(posix_path::clean(c.in), c.want) << c.in;
}

TEST(PosixPath, AbsJoinDir) {
  EXPECT_TRUE(posix_path::isAbs("/x"));
  EXPECT_FALSE(posix_path::isAbs("x/y"));
  // Under POSIX rules a drive letter does not make a path absolute; only a leading slash does.
  EXPECT_FALSE(posix_path::isAbs("C:\\x"));
  // The joined result is cleaned: "/a/b" plus "../c" is "/a/b/../c", and the ".." removes "b",
  // giving "/a/c".
  EXPECT_EQ(posix_path::join("/a/b", "../c"), "/a/c");
  EXPECT_EQ(posix_path::join("/a", ""), "/a");
  // Unlike clean(""), which gives ".", joining only empty parts is expected to give an empty
  // string.
  EXPECT_EQ(posix_path::join("", ""), "");
  EXPECT_EQ(posix_path::dir("/usr/bin/drovik"), "/usr/bin");
  // The parent of a top-level entry is the root itself, and the parent of a bare name is ".".
  EXPECT_EQ(posix_path::dir("/drovik"), "/");
  EXPECT_EQ(posix_path::dir("drovik"), ".");
}

// A drive letter is absolute only with a separator after the colon, so "C:" and "C:x" are
// drive-relative. A single leading backslash is rooted but not absolute. A prefix of two
// separators, of either slash kind, counts as absolute.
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
  // Forward slashes come out as backslashes, and ".." at a drive's root stays at the root.
  EXPECT_EQ(windows_path::clean("C:/a//b/../c/."), "C:\\a\\c");
  EXPECT_EQ(windows_path::clean("C:\\.."), "C:\\");
  // The "\\host\share" prefix acts as the volume, so the ".." removes only "a".
  EXPECT_EQ(windows_path::clean("\\\\host\\share\\a\\..\\b"), "\\\\host\\share\\b");
  EXPECT_EQ(windows_path::clean(""), ".");
  EXPECT_EQ(windows_path::join("C:\\base", "rel\\x"), "C:\\base\\rel\\x");
  // A rooted second part does not replace the base; it is appended under it.
  EXPECT_EQ(windows_path::join("C:\\base", "\\rooted"), "C:\\base\\rooted");
  // A bare drive gets no separator, so the result stays drive-relative.
  EXPECT_EQ(windows_path::join("C:", "x"), "C:x");
  EXPECT_EQ(windows_path::dir("C:\\a\\b.exe"), "C:\\a");
}

TEST(Platform, FileStatusListingAndReading) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "b.txt", "bee");
  testing::writeFile(tmp / "a.txt", "ay");
  testing::makeDir(tmp / "sub");
  // "a.txt" is written after "b.txt" but expected first, so the listing comes back sorted by name,
  // with "sub" last.
  const auto entries = listDir(tmp.path());
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a.txt");
  EXPECT_EQ((*entries)[2].name, "sub");
  EXPECT_TRUE((*entries)[2].isDir);
  // The second argument is a byte limit; 3 is exactly the size of "bee", so the read succeeds.
  EXPECT_EQ(*readFile(tmp / "b.txt", 3), "bee");
  // A missing path yields the not-found kind from readFile, statPath and listDir alike, so callers
  // can tell absence apart from other failures.
  EXPECT_TRUE(readFile(tmp / "missing", 3).error().is(base::ErrorKind::kNotFound));
  EXPECT_TRUE(statPath(tmp / "missing").error().is(base::ErrorKind::kNotFound));
  EXPECT_TRUE(statPath(tmp / "sub")->isDir);
  EXPECT_TRUE(statPath(tmp / "a.txt")->isRegular);
  EXPECT_TRUE(listDir(tmp / "missing").error().is(base::ErrorKind::kNotFound));
}

// Files that outsiders may put where the daemon reads its settings, descriptors and token: each is
// refused at once, without waiting on it or reading it all.
TEST(Platform, ReadFileTakesOnlyBoundedRegularFiles) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "ok", "12345");
  // The FIFO has no writer, so an open that blocked on it would hang; the expected error shows
  // readFile refuses it instead.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  // The target never ends, so the expected error can only come from a check on the file type, not
  // from a read up to the limit.
  ASSERT_EQ(::symlink("/dev/zero", (tmp / "zero").c_str()), 0);
  // The link target is relative, so it resolves to the "ok" file in the same directory.
  ASSERT_EQ(::symlink("ok", (tmp / "link").c_str()), 0);
  testing::makeDir(tmp / "dir");
  struct Case {
    std::string what, name;
    size_t max;
    std::string result;  // the content, or the error text after the path
  } cases[] = {
      {"within the limit", "ok", 5, "12345"},
      {"a link to a regular file", "link", 5, "12345"},
      {"one byte over", "ok", 4, ": larger than 4 bytes"},
      {"a FIFO, with no writer", "fifo", 100, ": not a regular file"},
      {"a link to /dev/zero", "zero", 100, ": not a regular file"},
      {"a directory", "dir", 100, ": not a regular file"},
  };
  for (const auto& c : cases) {
    const base::Result<std::string> got = readFile(tmp / c.name, c.max);
    // A leading ':' marks an expected error, whose full text is "read ", the path, then this
    // suffix, such as "read <tmp>/ok: larger than 4 bytes".
    if (c.result[0] == ':') {
      EXPECT_EQ(got.error().text(), "read " + (tmp / c.name) + c.result) << c.what;
    } else {
      // If a read that should succeed fails, comparing the error text makes the failure message
      // show why.
      EXPECT_EQ(got ? *got : got.error().text(), c.result) << c.what;
    }
  }
}

TEST(Platform, ReplaceFileNeverWritesThroughWhatIsThere) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "victim", "keep");
  // The target path starts as a symlink to another file, so writing through the link would change
  // "victim".
  ASSERT_EQ(::symlink("victim", (tmp / "token").c_str()), 0);
  ASSERT_TRUE(replaceFile(tmp / "token", "secret\n", 0600).ok());
  EXPECT_EQ(testing::readFileOrDie(tmp / "victim"), "keep");  // the link was replaced, not followed
  EXPECT_EQ(testing::readFileOrDie(tmp / "token"), "secret\n");
  struct stat st {};
  // lstat, not stat, inspects the entry itself, so a symlink left in place would fail S_ISREG.
  ASSERT_EQ(::lstat((tmp / "token").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // An existing world-readable file does not lend its mode.
  testing::writeFile(tmp / "open", "old");
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0644), 0);
  // The durable path must also apply the given 0600 instead of the 0644 already on disk.
  ASSERT_TRUE(replaceFile(tmp / "open", "new", 0600, /*durable=*/true).ok());
  ASSERT_EQ(::stat((tmp / "open").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Three entries are expected: "victim", "token" and "open".
  EXPECT_EQ(listDir(tmp.path())->size(), 3u);  // no temporary file left behind
}

TEST(Platform, MakeDirsCreatesParentsWithTheMode) {
  testing::TempDir tmp;
  ASSERT_TRUE(makeDirs(tmp / "x/y/z", 0700).ok());
  EXPECT_TRUE(statPath(tmp / "x/y/z")->isDir);
  EXPECT_TRUE(makeDirs(tmp / "x/y/z", 0700).ok());  // existing is fine
  testing::writeFile(tmp / "file", "");
  // An existing regular file at the target, or in place of a parent, makes makeDirs fail.
  EXPECT_FALSE(makeDirs(tmp / "file", 0700).ok());
  EXPECT_FALSE(makeDirs(tmp / "file/below", 0700).ok());
  // Deeper than any recursion would survive: the walk is iterative.
  std::string deep = tmp / "d";
  // This appends 1500 further nested components.
  for (int i = 0; i < 1500; ++i) deep += "/d";
  EXPECT_TRUE(makeDirs(deep, 0700).ok());
  EXPECT_TRUE(statPath(deep)->isDir);
}

TEST(Platform, EnvironmentAndProcess) {
  ASSERT_TRUE(setEnv("DROVIK_TEST_VAR", "v").ok());
  EXPECT_EQ(getEnv("DROVIK_TEST_VAR"), "v");
  // An empty value still counts as set: getEnv gives "", while a name that was never set gives no
  // value at all.
  ASSERT_TRUE(setEnv("DROVIK_TEST_VAR", "").ok());
  EXPECT_EQ(getEnv("DROVIK_TEST_VAR"), "");
  EXPECT_FALSE(getEnv("DROVIK_TEST_UNSET_VAR").has_value());
  // A name containing '=' is refused.
  EXPECT_FALSE(setEnv("BAD=NAME", "x").ok());
  EXPECT_FALSE(hostName()->empty());
  EXPECT_GT(processId(), 0);
  EXPECT_TRUE(pathIsAbs(*executablePath()));
  // platformName is expected to begin with "linux-", so this test assumes a Linux host.
  EXPECT_EQ(platformName().substr(0, 6), "linux-");
}

}  // namespace
}  // namespace drovik::platform
