/*
 * Table tests for release handling: strict three-part versions and their comparison, safeName for
 * relative file names, validateRelease against a map of runtime versions, and downloadURL's
 * same-origin rule. They also cover runtime discovery through runtimeCapabilities and
 * pythonExecutable, using shell scripts placed on PATH.
 */
#include "sup/packages.h"

#include <gtest/gtest.h>

#include "sup/download.h"
#include "sup/runtimes.h"
#include "support/test_support.h"

namespace drovik::sup {
namespace {

TEST(Versions, Parts) {
  // Valid versions are exactly three dot-separated runs of decimal digits, and leading zeros are
  // allowed. Signs, spaces, suffixes, a v prefix, empty parts and a first part above
  // 9007199254740991 are rejected.
  struct Case {
    std::string v;
    bool ok;
  } cases[] = {
      {"1.2.3", true},
      {"01.2.3", true},
      {"0.0.0", true},
      {"9007199254740991.0.0", true},
      {"9007199254740992.0.0", false},
      {"99999999999999999999.0.0", false},
      {"1.2", false},
      {"1.2.3.4", false},
      {"1..3", false},
      {"1.2.x", false},
      {"+1.2.3", false},
      {" 1.2.3", false},
      {"1.2.3 ", false},
      {"1.2.3-rc1", false},
      {"", false},
      {"v1.2.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(versionParts(c.v).has_value(), c.ok) << c.v;
  // Leading zeros vanish in the parsed value: 01.2.3 gives 1, 2, 3.
  EXPECT_EQ(*versionParts("01.2.3"), (std::array<uint64_t, 3>{1, 2, 3}));
}

TEST(Versions, AtLeast) {
  // Parts compare as numbers, not as text: 22.10.0 is at least 22.9.0, and 01.0.0 equals 1.0.0. If
  // either side fails to parse, the answer is false.
  struct Case {
    std::string actual, minimum;
    bool want;
  } cases[] = {
      {"22.0.0", "22.0.0", true}, {"22.10.0", "22.9.0", true}, {"21.99.99", "22.0.0", false},
      {"3.0.0", "3.0.0", true},   {"2.7.18", "3.0.0", false},  {"", "1.0.0", false},
      {"1.0.0", "", false},       {"1.0", "1.0.0", false},     {"01.0.0", "1.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(versionAtLeast(c.actual, c.minimum), c.want) << c.actual;
}

// The accepted names include near misses of device names, such as COM10, com10.txt, CONX and a
// bare lpt. They also include ..a, which is not a dot component.
TEST(SafeName, Table) {
  for (const char* ok : {"bin/app.exe", "\xe6\x95\xb0\xe6\x8d\xae/main.js", "COM10", "..a", "a.b.c",
                         "com10.txt", "x/CONX", "lpt", "a b/c"}) {
    EXPECT_TRUE(safeName(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"a\\b",
                                                         "./a",
                                                         "a//b",
                                                         "a/",
                                                         "/a",
                                                         "a/../b",
                                                         "..",
                                                         ".",
                                                         "con.txt",
                                                         "Com1",
                                                         "COM0",
                                                         "aux",
                                                         "lpt9.dat",
                                                         "CONOUT$",
                                                         "conin$",
                                                         "COM\xc2\xb9",
                                                         "lpt\xc2\xb3.txt",
                                                         "a.",
                                                         "a ",
                                                         "dir./x",
                                                         "a\tb",
                                                         "c:x",
                                                         "",
                                                         "a*b",
                                                         "a?b",
                                                         "a\"b",
                                                         "a<b",
                                                         "a>b",
                                                         "a|b",
                                                         "ok/\xff",
                                                         "NUL",
                                                         "x/prn.log",
                                                         std::string("a\0b", 3),
                                                         "CON .txt"}) {
    // Refused: backslashes; leading, trailing or doubled slashes; . and .. components; a component
    // ending in a dot or space; tabs, NUL and a colon; the characters * ? " < > |; and the empty
    // name. Also refused are con, aux, nul, prn, conin$, conout$ and COM or LPT with one digit, in
    // any letter case, alone, before an extension, or with a space before it.
    EXPECT_FALSE(safeName(bad)) << bad;
  }
}

// A release that passes validateRelease with the caps used below; each case applies one change to
// a fresh copy.
Release validRelease() {
  Release r;
  r.PackageID = "pkg";
  r.Version = "1.0.0";
  r.Platform = "any";
  r.SHA256 = std::string(64, 'a');
  r.Size = 100;
  r.manifest.Entry = "main.js";
  r.manifest.Runtime = "node";
  r.manifest.Mode = "ndjson";
  return r;
}

TEST(Validate, ChecksInOrder) {
  const RuntimeVersions caps{{"node", "22.1.0"}, {"native", ""}, {"python", "3.11.2"}};
  struct Case {
    // The cases cover identity, a 64-character lower-case digest, the size bounds, platform any or
    // linux-amd64 with exact case, a runtime listed in caps, its minimum version, the mode and the
    // entry path. An unparsable minimum such as 22 fails with the same message as a too-old one.
    std::string what;
    std::function<void(Release&)> change;
    std::string error;
  } cases[] = {
      {"valid", [](Release&) {}, ""},
      {"no package",
       [](Release& r) {
         // Both fields are broken, yet the expected error is the missing-package one, so that
         // check comes before the digest check.
         r.PackageID = "";
         r.SHA256 = "bad";
       },
       "缺少发布包或版本"},
      {"no version", [](Release& r) { r.Version = ""; }, "缺少发布包或版本"},
      {"upper-case digest", [](Release& r) { r.SHA256 = std::string(64, 'A'); }, "无效的 SHA-256"},
      {"63 digits", [](Release& r) { r.SHA256 = std::string(63, 'a'); }, "无效的 SHA-256"},
      {"size 0", [](Release& r) { r.Size = 0; }, "ZIP 大小必须在 1 至 134217728 字节之间"},
      {"size -1", [](Release& r) { r.Size = -1; }, "ZIP 大小必须在 1 至 134217728 字节之间"},
      {"size max", [](Release& r) { r.Size = 134217728; }, ""},
      {"size max+1", [](Release& r) { r.Size = 134217729; },
       "ZIP 大小必须在 1 至 134217728 字节之间"},
      {"this platform", [](Release& r) { r.Platform = "linux-amd64"; }, ""},
      {"platform case", [](Release& r) { r.Platform = "Any"; }, "不支持平台 Any"},
      {"windows", [](Release& r) { r.Platform = "windows-amd64"; }, "不支持平台 windows-amd64"},
      {"runtime missing", [](Release& r) { r.manifest.Runtime = "ruby"; }, "缺少运行时 ruby"},
      {"runtime empty", [](Release& r) { r.manifest.Runtime = ""; }, "缺少运行时 "},
      {"node new enough", [](Release& r) { r.manifest.MinRuntimeVersion = "22.1.0"; }, ""},
      {"node too old", [](Release& r) { r.manifest.MinRuntimeVersion = "22.2.0"; },
       "node 需要 22.2.0 或更高版本，设备版本为 \"22.1.0\""},
      {"bad minimum", [](Release& r) { r.manifest.MinRuntimeVersion = "22"; },
       "node 需要 22 或更高版本，设备版本为 \"22.1.0\""},
      {"native minimum",
       [](Release& r) {
         // A native runtime reports an empty version, which fails even a 0.0.0 minimum.
         r.manifest.Runtime = "native";
         r.manifest.MinRuntimeVersion = "0.0.0";
       },
       "native 需要 0.0.0 或更高版本，设备版本为 \"\""},
      {"native", [](Release& r) { r.manifest.Runtime = "native"; }, ""},
      {"legacy-node with node", [](Release& r) { r.manifest.Mode = "legacy-node"; }, ""},
      {"legacy-node with python",
       [](Release& r) {
         // legacy-node mode is accepted with the node runtime but not with python.
         r.manifest.Runtime = "python";
         r.manifest.Mode = "legacy-node";
       },
       "不支持的执行方式"},
      {"unknown mode", [](Release& r) { r.manifest.Mode = "stream"; }, "不支持的执行方式"},
      {"bad entry", [](Release& r) { r.manifest.Entry = "../x.js"; }, "无效入口路径"},
      {"empty entry", [](Release& r) { r.manifest.Entry = ""; }, "无效入口路径"},
  };
  for (const auto& c : cases) {
    Release r = validRelease();
    c.change(r);
    EXPECT_EQ(validateRelease(r, caps).text(), c.error) << c.what;
  }
  EXPECT_EQ(validateRelease(validRelease(), {}).text(), "缺少运行时 node");
}

TEST(DownloadUrl, SameOriginUnderApi) {
  // The result keeps only the base's scheme, host and port, lower-cases the scheme and drops the
  // base path. It then appends the relative path and query unchanged, including percent escapes
  // and an IPv6 zone.
  struct Case {
    std::string base, rel, want;
  } cases[] = {
      {"http://h:8080/prefix/", "/api/packages/p/1.0.0/download",
       "http://h:8080/api/packages/p/1.0.0/download"},
      {"https://h", "/api/x?a=1&b=2", "https://h/api/x?a=1&b=2"},
      {"HTTP://h", "/api/x", "http://h/api/x"},
      {"http://h", "/api/a%20b", "http://h/api/a%20b"},
      {"http://[fe80::1%25eth0]:80/", "/api/x", "http://[fe80::1%25eth0]:80/api/x"},
  };
  for (const auto& c : cases) {
    const auto url = downloadURL(c.base, c.rel);
    ASSERT_TRUE(url) << c.rel << ": " << url.error().text();
    EXPECT_EQ(*url, c.want);
  }
  for (const std::string& bad : std::vector<std::string>{
           "api/x", "http://evil/api/x", "//evil/api/x", "/API/x", "/api/", "/api/x/", "/api//x",
           "/api/./x", "/api/%2e%2e/x", "/api/a/%2E%2E/b", "/api/a%5cb", "/api/a%00b", "/api/%zz",
           "/apix"}) {
    // The relative path must begin exactly with /api/ and name a file. Other hosts, a different
    // case, empty or dot segments, trailing or double slashes, escapes for dots, a backslash or
    // NUL, and malformed escapes are all refused.
    EXPECT_EQ(downloadURL("http://h", bad).error().text(), "需要同源 /api/ 下载路径") << bad;
  }
  for (const std::string& base :
       std::vector<std::string>{"ftp://h", "http://u@h", "http://u:p@h", "http://", "h:80", ""}) {
    // The base must be http or https with a host and no user info.
    EXPECT_EQ(downloadURL(base, "/api/x").error().text(), "无效管理端 URL") << base;
  }
}

TEST(Runtimes, CapabilitiesNeedTheHostScriptAndANewEnoughNode) {
  testing::TempDir dir, bin;
  // Stand-in interpreters on PATH, so that the versions are ours to choose.
  const auto fake = [&](const std::string& name, const std::string& script) {
    testing::writeFile(bin / name, "#!/bin/sh\n" + script + "\n", 0755);
  };
  testing::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  // Capabilities stay empty until package-host.mjs exists as a regular file. After that, node
  // 22.0.0 passes and 20.11.1 does not, and python is added from the version reported by the given
  // interpreter.
  fake("node", "echo v22.0.0");
  fake("py3", "echo 'Python 3.11.2'");
  fake("py2", "echo 'Python 2.7.18' >&2");
  EXPECT_TRUE(runtimeCapabilities(dir.path(), bin / "py3").empty());  // no host script
  testing::makeDir(dir / "package-host.mjs");
  EXPECT_TRUE(runtimeCapabilities(dir.path(), bin / "py3").empty());  // a directory does not count
  testing::TempDir dir2;
  testing::writeFile(dir2 / "package-host.mjs", "");
  EXPECT_EQ(runtimeCapabilities(dir2.path(), bin / "py3"),
            (RuntimeVersions{{"node", "22.0.0"}, {"native", ""}, {"python", "3.11.2"}}));
  // py2 prints 2.7.18 on stderr and adds no python entry; an empty interpreter path also gives
  // only node and native.
  EXPECT_EQ(runtimeCapabilities(dir2.path(), bin / "py2"),
            (RuntimeVersions{{"node", "22.0.0"}, {"native", ""}}));
  EXPECT_EQ(runtimeCapabilities(dir2.path(), ""),
            (RuntimeVersions{{"node", "22.0.0"}, {"native", ""}}));
  fake("node", "echo v20.11.1");
  EXPECT_TRUE(runtimeCapabilities(dir2.path(), bin / "py3").empty());
  // A pre-release suffix, a failing node or an old node each empty the whole result, python
  // included.
  fake("node", "echo v22.1.0-rc.1");
  EXPECT_TRUE(runtimeCapabilities(dir2.path(), bin / "py3").empty());
  fake("node", "exit 1");
  EXPECT_TRUE(runtimeCapabilities(dir2.path(), bin / "py3").empty());
  // A hanging interpreter is killed at the deadline.
  fake("node", "exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(runtimeCapabilities(dir2.path(), bin / "py3").empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// With an empty argument, PATH is searched for python3 and then python. A bare name is looked up
// on PATH, an absolute path must exist, and a miss gives an empty string.
TEST(Runtimes, PythonExecutable) {
  testing::TempDir bin;
  testing::writeFile(bin / "python", "#!/bin/sh\n", 0755);
  testing::ScopedEnv path("PATH", bin.path());
  EXPECT_EQ(pythonExecutable(""), bin / "python");  // python3 is not there, python is
  EXPECT_EQ(pythonExecutable("python"), bin / "python");
  EXPECT_EQ(pythonExecutable("no-such-python"), "");
  EXPECT_EQ(pythonExecutable(bin / "python"), bin / "python");
  EXPECT_EQ(pythonExecutable(bin / "missing"), "");
}

}  // namespace
}  // namespace drovik::sup
