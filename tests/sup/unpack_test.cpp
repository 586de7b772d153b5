// Unpacking real archives made by Python's zipfile.
#include "sup/unpack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json_writer.h"
#include "support/test_support.h"

namespace drovik::sup {
namespace {

// Fixture that builds each test archive with testing::makeZip and unpacks it into a new directory
// under a temporary directory; dest_ always names the latest output, so mode() and file reads look
// there.
class UnpackTest : public ::testing::Test {
 protected:
  static Manifest manifest(const std::string& entry = "main.js",
                           const std::string& runtime = "node");
  // Builds an archive from `spec`, unpacks it into a fresh directory; returns the error.
  base::Error unpackSpec(const std::string& spec) { return unpackSpec(spec, manifest()); }
  base::Error unpackSpec(const std::string& spec, const Manifest& m) {
    testing::makeZip(spec, tmp_ / "a.zip");
    // The counter gives each call its own output directory, so cases in a loop never see files
    // left by an earlier case.
    dest_ = tmp_ / ("out" + std::to_string(++n_));
    testing::makeDir(dest_);
    // unpack takes the archive's length from the caller. The stat size is passed so the whole file
    // counts; the last check in ArchivesOfOtherTools shows that a shorter length makes the archive
    // unreadable.
    struct stat st {};
    ::stat((tmp_ / "a.zip").c_str(), &st);
    return unpack(tmp_ / "a.zip", st.st_size, dest_, m);
  }
  // Every manifest uses ndjson mode. Only the entry name and runtime vary, and the tests show
  // these decide which file must exist and whether the entry of a native release is made
  // executable.
  static Manifest makeManifest(const std::string& entry, const std::string& runtime) {
    Manifest m;
    m.Entry = entry;
    m.Runtime = runtime;
    m.Mode = "ndjson";
    return m;
  }
  // Returns the permission bits, including setuid, setgid and sticky, or 0 when the path cannot be
  // stat'ed, so a missing file fails any mode expectation.
  unsigned mode(const std::string& rel) const {
    struct stat st {};
    return ::stat((dest_ + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  testing::TempDir tmp_;
  std::string dest_;
  int n_ = 0;
};

// The default arguments give the common case: a node release whose entry is main.js.
Manifest UnpackTest::manifest(const std::string& entry, const std::string& runtime) {
  return makeManifest(entry, runtime);
}

// Extracted modes are reduced to 0644 or 0755. Directories get 0755, and a file gets 0755 only
// when its Unix mode has an execute bit. Files from the MS-DOS host (0) and the VFAT host (11) get
// 0644. The spec gives modes as decimal st_mode values.
TEST_F(UnpackTest, ModesFollowTheEntries) {
  ASSERT_TRUE(unpackSpec(R"({"entries":[
      {"name":"main.js","content":"x"},
      {"name":"bin/","mode":16877},
      {"name":"bin/tool","content":"t","mode":33216},
      {"name":"bin/data","content":"d","mode":33152},
      {"name":"dos.txt","content":"m","system":0},
      {"name":"dosdir/","system":0,"msdos_dir":true},
      {"name":"other.txt","content":"o","system":11}]})")
                  .ok());
  EXPECT_EQ(mode("main.js"), 0644u);
  EXPECT_EQ(mode("bin"), 0755u);
  EXPECT_EQ(mode("bin/tool"), 0755u);  // 0700 has an execute bit
  EXPECT_EQ(mode("bin/data"), 0644u);  // 0600 has none
  EXPECT_EQ(mode("dos.txt"), 0644u);
  EXPECT_EQ(mode("dosdir"), 0755u);
  EXPECT_EQ(mode("other.txt"), 0644u);
  EXPECT_EQ(testing::readFileOrDie(dest_ + "/bin/tool"), "t");
  // The entry of a native release is executable even from an MS-DOS host.
  ASSERT_TRUE(
      unpackSpec(
          R"({"entries":[{"name":"run.exe","content":"x","system":0},{"name":"lib.dll","content":"y","system":0}]})",
          manifest("run.exe", "native"))
          .ok());
  // run.exe is the native entry and becomes 0755 although its MS-DOS host carries no Unix mode,
  // while lib.dll from the same host stays 0644.
  EXPECT_EQ(mode("run.exe"), 0755u);
  EXPECT_EQ(mode("lib.dll"), 0644u);
}

// Every case must fail; an expected error of "*" accepts any failure text. Names are refused when
// they climb out with .., are absolute, use the device name con even inside a directory, or end a
// directory in a dot. Two names that differ only in letter case are refused at the second, even
// when only a parent differs. Links and FIFOs are refused as non-regular, and an entry that is
// only a directory does not count as the entry file.
TEST_F(UnpackTest, Refusals) {
  struct Case {
    std::string what, spec, error;
  } cases[] = {
      {"traversal", R"({"entries":[{"name":"../evil.js","content":"x"}]})",
       "无效 ZIP 路径 \"../evil.js\""},
      {"device name", R"({"entries":[{"name":"main.js"},{"name":"dir/con.txt"}]})",
       "无效 ZIP 路径 \"dir/con.txt\""},
      {"absolute", R"({"entries":[{"name":"/etc/x"}]})", "无效 ZIP 路径 \"/etc/x\""},
      {"directory with dot", R"({"entries":[{"name":"a./"}]})", "无效 ZIP 路径 \"a./\""},
      {"case of a parent",
       R"({"entries":[{"name":"A/x","content":"1"},{"name":"a/y","content":"2"}]})",
       "ZIP 路径大小写冲突 a/y"},
      {"case of a file", R"({"entries":[{"name":"Readme"},{"name":"README"}]})",
       "ZIP 路径大小写冲突 README"},
      {"symbolic link",
       R"({"entries":[{"name":"main.js"},{"name":"link","symlink":"/etc/passwd"}]})",
       "ZIP 仅允许普通文件和目录"},
      {"fifo", R"({"entries":[{"name":"p","mode":4516}]})", "ZIP 仅允许普通文件和目录"},
      {"missing entry", R"({"entries":[{"name":"other.js","content":"x"}]})", "ZIP 缺少入口文件"},
      {"entry only a directory", R"({"entries":[{"name":"main.js/"}]})", "ZIP 缺少入口文件"},
      {"crc", R"({"entries":[{"name":"main.js","content":"hello hello hello"}],"crc":["main.js"]})",
       "*"},
      {"declared size too small",
       R"({"entries":[{"name":"main.js","content":"hello world hello world"}],"sizes":{"main.js":5}})",
       "ZIP 文件长度不符"},
      {"declared size too large",
       R"({"entries":[{"name":"main.js","content":"hello world hello world"}],"sizes":{"main.js":50}})",
       "*"},
      {"not a zip", "", "*"},
  };
  for (const auto& c : cases) {
    base::Error err;
    // The empty spec marks the case that writes plain text instead of an archive. 22 is the exact
    // length of "this is not an archive", so unpack is given the whole file.
    if (c.spec.empty()) {
      testing::writeFile(tmp_ / "a.zip", "this is not an archive");
      dest_ = tmp_ / "junk";
      testing::makeDir(dest_);
      err = unpack(tmp_ / "a.zip", 22, dest_, manifest());
    } else {
      err = unpackSpec(c.spec);
    }
    ASSERT_FALSE(err.ok()) << c.what;
    if (c.error != "*") {
      EXPECT_EQ(err.text(), c.error) << c.what;
    }
  }
}

// Small entries are inflated in one call, large ones in a stream: damage is refused alike.
TEST_F(UnpackTest, DamagedContentIsRefusedAlikeSmallOrLarge) {
  // Each damage is spliced into the spec as extra top-level keys, and the error text must match
  // exactly. The intact case adds an empty comment, so the spec stays well formed and expects the
  // empty text of success.
  struct Case {
    std::string what, damage, error;
  } cases[] = {
      {"crc", R"("crc":["main.js"])", R"(zip: entry "main.js": CRC-32 mismatch)"},
      {"declared size too small", R"("sizes":{"main.js":5})", "ZIP 文件长度不符"},
      {"declared one byte short", R"("sizes":{"main.js":SIZE-1})", "ZIP 文件长度不符"},
      {"declared size too large", R"("sizes":{"main.js":SIZE+10})", "ZIP 文件长度不符"},
      {"intact", R"("comment":"")", ""},
  };
  // 24 bytes, and 9.6 MB (above the one-call limit).
  for (const int64_t times : {int64_t{2}, int64_t{800000}}) {
    // The content "hello world " is 12 bytes long, so 2 repeats give 24 bytes and 800000 repeats
    // give 9,600,000.
    const int64_t size = times * 12;
    for (const auto& c : cases) {
      std::string damage = c.damage;
      // SIZE-1 and SIZE+10 become numbers for the current size, for example 23 and 34 with the
      // 24-byte content, so the declared size is one byte below or ten bytes above the true one.
      for (const auto& [from, to] : {std::pair<std::string, int64_t>{"SIZE-1", size - 1},
                                     std::pair<std::string, int64_t>{"SIZE+10", size + 10}}) {
        if (const size_t at = damage.find(from); at != std::string::npos) {
          damage.replace(at, from.size(), std::to_string(to));
        }
      }
      const base::Error err =
          unpackSpec(R"({"entries":[{"name":"main.js","content":"hello world ","times":)" +
                     std::to_string(times) + "}]," + damage + "}");
      // On success the error's text is empty, which is what the intact case expects.
      EXPECT_EQ(err.text(), c.error) << c.what << ", " << size << " bytes";
    }
  }
}

// Entry types and modes come from the host code of "version made by": Unix (3) and macOS (19)
// carry a Unix mode, MS-DOS (0) and VFAT (11, 14) carry MS-DOS attributes, any other host carries
// neither.
TEST_F(UnpackTest, HostCodesDecideTypesAndModes) {
  // A mode of 0 expects a directory; any other value expects a regular file with exactly those
  // permission bits.
  struct Case {
    std::string what, entry;
    unsigned mode;  // 0: a directory
  } cases[] = {
      {"macOS executable", R"({"name":"x","content":"x","system":19,"mode":33261})", 0755},
      {"macOS plain file", R"({"name":"x","content":"x","system":19,"mode":33188})", 0644},
      {"old Macintosh mode bits mean nothing",
       R"({"name":"x","content":"x","system":7,"mode":33261})", 0644},
      {"NTFS directory attribute means nothing", R"({"name":"x","system":10,"msdos_dir":true})",
       0644},
      {"VFAT 14 directory attribute", R"({"name":"x","system":14,"msdos_dir":true})", 0},
      {"VFAT 11 directory attribute", R"({"name":"x","system":11,"msdos_dir":true})", 0},
      {"VFAT file never executable", R"({"name":"x","content":"x","system":14,"mode":33261})",
       0644},
  };
  for (const auto& c : cases) {
    // main.js comes first in each archive so the entry check passes and only x is under test.
    ASSERT_TRUE(unpackSpec(R"({"entries":[{"name":"main.js"},)" + c.entry + "]}").ok()) << c.what;
    struct stat st {};
    // lstat rather than stat, so a link would show up as a link and fail both the directory check
    // and the regular file check.
    ASSERT_EQ(::lstat((dest_ + "/x").c_str(), &st), 0) << c.what;
    if (c.mode == 0) {
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.what;
    } else {
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
      EXPECT_EQ(st.st_mode & 07777, c.mode) << c.what;
    }
  }
}

// Each case's entries are appended after main.js. An expected error of "" means success, and a
// leading * means the rest only has to appear somewhere in the error text.
TEST_F(UnpackTest, HostileArchives) {
  const std::string deep = [] {
    std::string name = "a";
    for (int i = 1; i < 32767; ++i) name += "/a";  // 32,767 elements: the longest name ZIP holds
    return name;
  }();
  std::string longName;  // 1024 bytes in elements that the file system takes
  // Four elements of 250 bytes plus a slash give 1004 bytes, and 16 n's plus .txt add 20, making
  // 1024; the x prefix in a later case makes 1025.
  for (int i = 0; i < 4; ++i) longName += std::string(250, 'n') + "/";
  longName += std::string(16, 'n') + ".txt";
  // "d" followed by 63 more "/d" gives a 64-element path; appending "/d" gives 65, the first depth
  // that is refused.
  std::string deepestAllowed = "d";
  for (int i = 1; i < 64; ++i) deepestAllowed += "/d";
  struct Case {
    std::string what, entries, error;  // error "" means success
  } cases[] = {
      {"32767 elements deep", R"({"name":")" + deep + R"(","content":"x"})",
       "无效 ZIP 路径 \"" + deep + "\""},
      {"65 elements deep", R"({"name":")" + deepestAllowed + R"(/d","content":"x"})",
       "无效 ZIP 路径 \"" + deepestAllowed + "/d\""},
      {"64 elements deep", R"({"name":")" + deepestAllowed + R"(","content":"x"})", ""},
      {"name of 1025 bytes", R"({"name":"x)" + longName + R"(","content":"x"})",
       "无效 ZIP 路径 \"x" + longName + "\""},
      {"name of 1024 bytes", R"({"name":")" + longName + R"(","content":"x"})", ""},
      {"macOS symbolic link", R"({"name":"link","symlink":"/etc/passwd","system":19})",
       "ZIP 仅允许普通文件和目录"},
      {"fullwidth letters", R"({"name":"Ａ.txt"},{"name":"ａ.txt"})", "ZIP 路径大小写冲突 ａ.txt"},
      {"KELVIN SIGN", R"({"name":"\u212a"},{"name":"k"})", "ZIP 路径大小写冲突 k"},
      {"Latin Extended-B", R"({"name":"\u0182"},{"name":"\u0183"})", "ZIP 路径大小写冲突 \u0183"},
      {"title-case digraph", R"({"name":"\u01c5/x"},{"name":"\u01c6/y"})",
       "ZIP 路径大小写冲突 \u01c6/y"},
      {"parent of a deep file", R"({"name":"A/b/c/d"},{"name":"a/b/c/e"})",
       "ZIP 路径大小写冲突 a/b/c/e"},
      {"same parent spelled alike", R"({"name":"A/b/c/d"},{"name":"A/b/c/e"})", ""},
      {"a file where a directory goes", R"({"name":"f"},{"name":"f/g"})", "*Not a directory"},
      {"another name in the local header",
       R"({"name":"good.js","content":"x"}],"central_names":{"good.js":"evil.js"},"x":[0)",
       "zip: entry \"evil.js\": local header disagrees with the central directory"},
  };
  for (const auto& c : cases) {
    const base::Error err = unpackSpec(R"({"entries":[{"name":"main.js"},)" + c.entries + "]}");
    if (c.error.empty()) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.text();
    } else if (c.error[0] == '*') {
      EXPECT_NE(err.text().find(c.error.substr(1)), std::string::npos)
          << c.what << ": " << err.text();
    } else {
      EXPECT_EQ(err.text(), c.error) << c.what;
    }
  }
}

TEST_F(UnpackTest, NulInANameIsRefusedNotChanged) {
  const base::Error err = unpackSpec(
      R"({"entries":[{"name":"main.js"},{"name":"evilXjs","content":"x"}],"raw_names":{"evilXjs":"evil\u0000js"}})");
  // The NUL byte is shown escaped as \x00 in the message, and no file is created under a name with
  // that byte replaced.
  EXPECT_EQ(err.text(), "无效 ZIP 路径 \"evil\\x00js\"");
  EXPECT_FALSE(testing::pathExists(dest_ + "/evil js"));
}

// Archives as other tools write them: Info-ZIP's zip with data descriptors (streamed input) and
// with forced ZIP64 records, and an archive comment.
TEST_F(UnpackTest, ArchivesOfOtherTools) {
  // The shell commands need the zip command on the PATH of /bin/sh, and each one changes into the
  // temporary directory where these files are made.
  testing::writeFile(tmp_ / "main.js", "console.log(1)\n");
  testing::writeFile(tmp_ / "big.txt", std::string(200000, 'z'));
  struct Case {
    // big is the name the 200000-byte file is checked under; zip stores data read from a pipe
    // under the name -.
    std::string what, shell, big;
  } cases[] = {
      {"zip -fz (ZIP64)", "zip -q -fz a.zip main.js big.txt", "big.txt"},
      {"zip from a pipe (data descriptors)", "zip -q a.zip main.js && zip -q a.zip - <big.txt",
       "-"},
      {"comment", "zip -q a.zip main.js big.txt && echo hello | zip -q -z a.zip", "big.txt"},
  };
  for (const auto& c : cases) {
    // zip adds to an existing archive, so the previous case's archive is removed first.
    std::remove((tmp_ / "a.zip").c_str());
    const testing::ProcessResult r =
        testing::runProcess({"/bin/sh", "-c", "cd '" + tmp_.path() + "' && " + c.shell});
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    dest_ = tmp_ / ("out" + std::to_string(++n_));
    testing::makeDir(dest_);
    struct stat st {};
    ::stat((tmp_ / "a.zip").c_str(), &st);
    const base::Error err = unpack(tmp_ / "a.zip", st.st_size, dest_, manifest());
    ASSERT_TRUE(err.ok()) << c.what << ": " << err.text();
    EXPECT_EQ(testing::readFileOrDie(dest_ + "/main.js"), "console.log(1)\n") << c.what;
    EXPECT_EQ(testing::readFileOrDie(dest_ + "/" + c.big), std::string(200000, 'z')) << c.what;
  }
  // The same archive cut short by ten bytes has no end record where it must be.
  struct stat st {};
  ::stat((tmp_ / "a.zip").c_str(), &st);
  // The file on disk is whole; only the length passed to unpack is ten bytes short, and that
  // length alone makes unpack reject the archive.
  EXPECT_EQ(unpack(tmp_ / "a.zip", st.st_size - 10, dest_, manifest()).text(),
            "zip: not a valid zip archive");
}

// The second main.js fails because the file already exists, and the first entry's content is kept,
// not overwritten.
TEST_F(UnpackTest, TwoEntriesWithOneNameFailAtTheSecond) {
  const base::Error err = unpackSpec(
      R"({"entries":[{"name":"main.js","content":"1"},{"name":"main.js","content":"2"}]})");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("exists"), std::string::npos) << err.text();
  EXPECT_EQ(testing::readFileOrDie(dest_ + "/main.js"), "1");
}

// The limit falls between these two archives. The larger one is refused before any entry is
// written, as the missing main.js shows.
TEST_F(UnpackTest, EntryCountLimit) {
  EXPECT_TRUE(unpackSpec(R"({"entries":[{"name":"main.js"}],"repeat":{"count":9999}})").ok());
  const base::Error err =
      unpackSpec(R"({"entries":[{"name":"main.js"}],"repeat":{"count":10000}})");
  EXPECT_EQ(err.text(), "ZIP 条目过多");
  EXPECT_FALSE(testing::pathExists(dest_ + "/main.js"));  // refused before anything was written
}

TEST_F(UnpackTest, DeclaredSizeBudget) {
  // Headers only: main.js declares its one byte, big.bin declares the rest of the budget or one
  // byte more, whatever its real content.
  const auto spec = [](uint64_t big) {
    return R"({"entries":[{"name":"main.js","content":"x"},{"name":"big.bin","content":"y"}],"sizes":{"big.bin":)" +
           std::to_string(big) + "}}";
  };
  // Within the budget: extraction goes on, and the short content is what fails.
  EXPECT_EQ(unpackSpec(spec(536870912 - 1)).text(), "ZIP 文件长度不符");
  // One byte for main.js plus 536870912 for big.bin goes over the budget by one byte, so the
  // archive is refused and big.bin is never created. With one byte less, the total is exactly the
  // budget.
  EXPECT_EQ(unpackSpec(spec(536870912)).text(), "ZIP 解压体积过大");
  EXPECT_FALSE(testing::pathExists(dest_ + "/big.bin"));
}

// 200 files are spread over d0 to d6, with lengths i*37 mod 5000 and letters cycling from a to z.
// For example, i=1 gives 37 b's in d1/f1.txt, and i=136 gives 32 bytes (5032 mod 5000). Every file
// is read back, so content written to the wrong file would show.
TEST_F(UnpackTest, ManyFilesOnTwoThreadsKeepTheirContent) {
  std::string entries = R"({"name":"main.js","content":"entry"})";
  for (int i = 0; i < 200; ++i) {
    entries += R"(,{"name":"d)" + std::to_string(i % 7) + "/f" + std::to_string(i) +
               R"(.txt","content":")" +
               std::string(static_cast<size_t>(i * 37 % 5000), 'a' + i % 26) + "\"}";
  }
  ASSERT_TRUE(unpackSpec("{\"entries\":[" + entries + "]}").ok());
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(testing::readFileOrDie(dest_ + "/d" + std::to_string(i % 7) + "/f" +
                                     std::to_string(i) + ".txt"),
              std::string(static_cast<size_t>(i * 37 % 5000), 'a' + i % 26));
  }
}

class ManifestTest : public ::testing::Test {
 protected:
  // The release each check compares against by default. Args is set to an empty list rather than
  // left unset.
  static Release release() {
    Release r;
    r.PackageID = "pkg";
    r.Version = "1.0.0";
    r.Platform = "any";
    r.manifest.Entry = "main.js";
    r.manifest.Runtime = "node";
    r.manifest.Mode = "ndjson";
    r.manifest.Args = std::vector<std::string>{};
    return r;
  }
  // Writes the given text as worker.json in the fixture's temporary directory and compares it with
  // the release.
  base::Error check(const std::string& json, const Release& r = release()) {
    testing::writeFile(dir_ / "worker.json", json);
    return checkManifest(dir_.path(), r);
  }
  testing::TempDir dir_;
};

// A file matches when package, version, platform, entry, runtime and mode agree. Null args count
// as an empty list, key case does not matter, and sha256, size and unknown keys are ignored.
TEST_F(ManifestTest, FieldByField) {
  const std::string mismatch = "包内 worker.json 与云端发布清单不匹配";
  const std::string base =
      R"("packageId":"pkg","version":"1.0.0","platform":"any","entry":"main.js","runtime":"node","mode":"ndjson")";
  EXPECT_TRUE(check("{" + base + "}").ok());  // absent args agree with []
  EXPECT_TRUE(check("{" + base + R"(,"args":null,"sha256":"x","size":5,"other":[1]})").ok());
  EXPECT_TRUE(
      check(
          R"({"PackageId":"pkg","VERSION":"1.0.0","platform":"any","entry":"main.js","runtime":"node","mode":"ndjson"})")
          .ok());
  EXPECT_EQ(check("{" + base + R"(,"args":["a"]})").text(), mismatch);
  EXPECT_EQ(
      check(
          R"({"packageId":"pkg","version":"1.0.1","platform":"any","entry":"main.js","runtime":"node","mode":"ndjson"})")
          .text(),
      mismatch);
  Release withArgs = release();
  withArgs.manifest.Args = std::vector<std::string>{"a", "b"};
  EXPECT_TRUE(check("{" + base + R"(,"args":["a","b"]})", withArgs).ok());
  // Args must match in order, and a release with a minimum runtime version does not match a file
  // that lacks one.
  EXPECT_EQ(check("{" + base + R"(,"args":["b","a"]})", withArgs).text(), mismatch);
  withArgs.manifest.MinRuntimeVersion = "22.0.0";
  EXPECT_EQ(check("{" + base + R"(,"args":["a","b"]})", withArgs).text(), mismatch);
}

TEST_F(ManifestTest, SizeAndDecoding) {
  const std::string base =
      R"({"packageId":"pkg","version":"1.0.0","platform":"any","entry":"main.js","runtime":"node","mode":"ndjson"})";
  // Padding with spaces brings the file to exactly 262144 bytes, which is accepted; one more byte
  // is refused with the size error.
  const std::string padded = base + std::string(262144 - base.size(), ' ');
  EXPECT_TRUE(check(padded).ok());
  EXPECT_EQ(check(padded + " ").text(), "worker.json 超过大小限制");
  // A UTF-8 byte order mark, a second value after the object, text that is not JSON, and a wrong
  // field type all fail as read errors with the same prefix; rfind at position 0 checks that the
  // text starts with it.
  for (const std::string& bad : {std::string("\xEF\xBB\xBF") + base, base + "{}",
                                 std::string("nope"), std::string(R"({"packageId":5})")}) {
    const base::Error err = check(bad);
    EXPECT_EQ(err.text().rfind("读取 worker.json: ", 0), 0u) << bad << " -> " << err.text();
  }
  (void)::unlink((dir_ / "worker.json").c_str());
  // With the file removed, the error has its own prefix and carries the kNotFound kind.
  const base::Error missing = checkManifest(dir_.path(), release());
  EXPECT_EQ(missing.text().rfind("缺少 worker.json: ", 0), 0u);
  EXPECT_TRUE(missing.is(base::ErrorKind::kNotFound));
}

}  // namespace
}  // namespace drovik::sup
