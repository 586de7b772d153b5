/*
 * Tests resolveLaunch, which turns the arguments, the executable's directory and the current
 * directory into LaunchOptions. These hold the command, the working directory, the panel address,
 * the instance name and the contents of the first .env.local found. LaunchTest gives each test
 * sibling bin and here directories in a temporary tree, and clears the variables the resolver
 * reads through ScopedEnv objects kept until the fixture is destroyed; setEnv adds more of them.
 * The tests cover command words, where the directory and env file come from, the precedence of
 * flag, environment and file, and address checks. They also cover the extra validation done only
 * when no command word is given.
 */
#include "cli/launch.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>

#include "support/test_support.h"

namespace drovik::cli {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

// Separate executable and current directories in one temporary tree, and a clean environment.
class LaunchTest : public ::testing::Test {
 protected:
  // Each variable the resolver reads is set to nullopt for the whole test, so values from the
  // machine's environment cannot change results.
  void SetUp() override {
    for (const char* key : {"VELKOR_MGR_URL", "VELKOR_MGR_TOKEN", "WORKER_DIR", "DROVIK_NAME",
                            "CLI_NAME", "DROVIK_ADDR"}) {
      env_.push_back(std::make_unique<ScopedEnv>(key, std::nullopt));
    }
    testing::makeDir(exe());
    testing::makeDir(cwd());
  }

  // Overrides pile up in env_, so a later setEnv for the same key is pushed after the earlier one.
  void setEnv(const std::string& key, const std::string& value) {
    env_.push_back(std::make_unique<ScopedEnv>(key, value));
  }

  // exe and cwd are siblings, so a path like ../x from either lands in the temporary root.
  std::string exe() const { return tmp_ / "bin"; }
  std::string cwd() const { return tmp_ / "here"; }

  base::Result<LaunchOptions> resolve(std::vector<std::string> args) {
    // Clearing the buffer leaves only the latest call's diagnostics in diag_.
    diag_.str("");
    return resolveLaunch(args, exe(), cwd(), diag_);
  }

  TempDir tmp_;
  std::ostringstream diag_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(LaunchTest, CommandWord) {
  const auto none = resolve({});
  EXPECT_EQ(none.error().text(),
            "缺少 VELKOR_MGR_URL，请在 drovik 旁的 .env.local 或进程环境中配置");
  for (const char* cmd : {"daemon", "status", "reload", "logs", "ui", "shutdown"}) {
    const auto o = resolve({cmd});
    ASSERT_TRUE(o) << cmd << ": " << o.error().text();
    EXPECT_EQ(o->command, cmd);
    EXPECT_EQ(o->addr, "127.0.0.1:8799");
    EXPECT_FALSE(o->env.has_value());
  }
  for (const std::string bad : {"Status", "-dir", "help", ""}) {
    const auto o = resolve({bad, "x"});
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().text(),
              "未知命令 \"" + bad + "\"，可用 daemon/status/reload/logs/ui/shutdown");
  }
}

// Flags after the command word go to a parser named after the command, so the usage header reads
// Usage of status.
TEST_F(LaunchTest, FlagErrorsComeFromTheParser) {
  const auto o = resolve({"status", "-bogus"});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "flag provided but not defined: -bogus");
  EXPECT_NE(diag_.str().find("Usage of status:"), std::string::npos);
}

// The search order is package-host.mjs beside the executable, then package-host.mjs in cwd, else
// cwd/workers. Files written earlier stay in place, so each later check also sees them.
TEST_F(LaunchTest, DefaultDirectoryFollowsTheHostScript) {
  // Nothing anywhere: cwd/workers.
  EXPECT_EQ(resolve({"status"})->dir, cwd() + "/workers");
  // package-host.mjs in cwd.
  writeFile(cwd() + "/package-host.mjs", "");
  EXPECT_EQ(resolve({"status"})->dir, cwd());
  // ...next to the executable wins over cwd.
  writeFile(exe() + "/package-host.mjs", "");
  EXPECT_EQ(resolve({"status"})->dir, exe());
}

TEST_F(LaunchTest, HostScriptMustBeARegularFile) {
  // A directory with the script's name does not count, and the search falls through to
  // cwd/workers.
  testing::makeDir(exe() + "/package-host.mjs");
  EXPECT_EQ(resolve({"status"})->dir, cwd() + "/workers");
}

// A *.worker.json in cwd makes cwd the directory for a command word. The bare command line falls
// back to cwd/workers and then fails validation, because that directory does not exist; the URL
// and token are set only to get past the earlier checks.
TEST_F(LaunchTest, DescriptorInCwdMakesItTheDirectoryOnlyWithArguments) {
  writeFile(cwd() + "/a.worker.json", "{}");
  EXPECT_EQ(resolve({"status"})->dir, cwd());
  EXPECT_EQ(resolve({"daemon"})->dir, cwd());
  setEnv("VELKOR_MGR_URL", "http://h");
  setEnv("VELKOR_MGR_TOKEN", "t");
  const auto bare = resolve({});
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().text(), "WORKER_DIR 工作目录不存在或不是目录：" + cwd() + "/workers");
}

TEST_F(LaunchTest, EnvFileSearchOrder) {
  writeFile(exe() + "/package-host.mjs", "");
  writeFile(cwd() + "/.env.local", "DROVIK_ADDR=127.0.0.1:1\n");
  // Found only in cwd: cwd becomes the working directory even though the script is beside exe.
  auto o = resolve({"status"});
  EXPECT_EQ(o->dir, cwd());
  EXPECT_EQ(o->addr, "127.0.0.1:1");
  ASSERT_TRUE(o->env.has_value());
  // Next to the executable wins; a relative WORKER_DIR resolves against that directory.
  writeFile(exe() + "/.env.local", "DROVIK_ADDR=127.0.0.1:2\nWORKER_DIR=../w\n");
  o = resolve({"status"});
  EXPECT_EQ(o->addr, "127.0.0.1:2");
  // WORKER_DIR=../w read from bin/.env.local becomes the temporary root's w.
  EXPECT_EQ(o->dir, tmp_ / "w");
}

// While bin/.env.local exists, the broken file in cwd is never parsed. An error in the file that
// is read is prefixed with that file's path.
TEST_F(LaunchTest, OnlyTheFirstEnvFileIsRead) {
  writeFile(exe() + "/.env.local", "A=1\n");
  writeFile(cwd() + "/.env.local", "broken line\n");
  EXPECT_TRUE(resolve({"status"}));
  writeFile(exe() + "/.env.local", "B='open\n");
  const auto o = resolve({"status"});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), exe() + "/.env.local: 第 1 行引号未闭合");
}

TEST_F(LaunchTest, UnreadableEnvFileFails) {
  testing::makeDir(exe() + "/.env.local");  // reading a directory fails with something else
  const auto o = resolve({"status"});
  ASSERT_FALSE(o);
  // Only the prefix is pinned; the rest of the message comes from the failed read.
  EXPECT_EQ(o.error().text().rfind("读取 " + exe() + "/.env.local: ", 0), 0u) << o.error().text();
}

// -dir is resolved against cwd, so here/../d becomes the root's d, and the env file is read from
// there. That file's WORKER_DIR=/elsewhere does not move the directory.
TEST_F(LaunchTest, DirFlag) {
  writeFile(cwd() + "/.env.local", "DROVIK_ADDR=127.0.0.1:3\n");
  writeFile(tmp_ / "d/.env.local", "DROVIK_ADDR=127.0.0.1:4\nWORKER_DIR=/elsewhere\n");
  // Relative to cwd; .env.local from that directory; WORKER_DIR ignored.
  auto o = resolve({"status", "-dir", "../d"});
  EXPECT_EQ(o->dir, tmp_ / "d");
  EXPECT_EQ(o->addr, "127.0.0.1:4");
  // Without a file there, cwd is not searched: the executable's directory is.
  writeFile(exe() + "/.env.local", "DROVIK_ADDR=127.0.0.1:5\n");
  // The empty directory has no .env.local, so the executable's file (port 5) is used, and cwd's
  // file (port 3) is skipped.
  o = resolve({"status", "-dir=" + tmp_ / "empty"});
  EXPECT_EQ(o->dir, tmp_ / "empty");
  EXPECT_EQ(o->addr, "127.0.0.1:5");
}

TEST_F(LaunchTest, WorkerDirFromEnvironment) {
  setEnv("WORKER_DIR", "rel");
  EXPECT_EQ(resolve({"status"})->dir, cwd() + "/rel");  // no file: relative to cwd
  setEnv("WORKER_DIR", "/abs/./x/..");
  // Absolute values are normalised: /abs/./x/.. becomes /abs.
  EXPECT_EQ(resolve({"status"})->dir, "/abs");
}

// daemon takes DROVIK_NAME from the environment over CLI_NAME from the file, and -name over both.
// status ignores those settings and takes only -name.
TEST_F(LaunchTest, Names) {
  writeFile(cwd() + "/.env.local", "CLI_NAME=from-file\n");
  EXPECT_EQ(resolve({"daemon"})->name, "from-file");
  setEnv("DROVIK_NAME", "from-env");
  EXPECT_EQ(resolve({"daemon"})->name, "from-env");
  EXPECT_EQ(resolve({"daemon", "-name", "flag"})->name, "flag");
  EXPECT_EQ(resolve({"status"})->name, "");
  EXPECT_EQ(resolve({"status", "-name", "x"})->name, "x");
  // logs: the first positional argument; flags after it are positional too; -name wins.
  auto o = resolve({"logs", "w1", "-dir", "/nowhere"});
  EXPECT_EQ(o->name, "w1");
  // Here -dir comes after the name, so it is positional and the directory stays at its default.
  EXPECT_NE(o->dir, "/nowhere");
  EXPECT_EQ(resolve({"logs", "-name", "w2", "w1"})->name, "w2");
  EXPECT_EQ(resolve({"logs"})->name, "");
  // Extra positional words after status are accepted.
  EXPECT_TRUE(resolve({"status", "extra", "args"}));
}

// Precedence is -addr, then a non-empty DROVIK_ADDR in the environment, then the file's
// DROVIK_ADDR, then the default.
TEST_F(LaunchTest, AddressPrecedence) {
  writeFile(cwd() + "/.env.local", "DROVIK_ADDR=127.0.0.1:6\n");
  EXPECT_EQ(resolve({"ui"})->addr, "127.0.0.1:6");
  setEnv("DROVIK_ADDR", "");  // an empty variable counts as unset
  EXPECT_EQ(resolve({"ui"})->addr, "127.0.0.1:6");
  setEnv("DROVIK_ADDR", "0.0.0.0:7");
  EXPECT_EQ(resolve({"ui"})->addr, "0.0.0.0:7");
  EXPECT_EQ(resolve({"ui", "-addr", "weird addr:1"})->addr, "weird addr:1");  // the resolver's
}

// The panel address is checked before anything runs: a port the resolver would read its own way
// (a service name, a sign, an overflow) is an error that names the address.
TEST_F(LaunchTest, AddressMustHaveADecimalPort) {
  struct Case {
    std::string addr, error;  // "" accepted
  } cases[] = {
      {"127.0.0.1:8799", ""},
      {":0", ""},
      {"[::1]:65535", ""},
      {"localhost:80", ""},
      {"127.0.0.1:99999", "地址 \"127.0.0.1:99999\" 无效：端口须是 0 至 65535 的十进制数"},
      {":65536", "地址 \":65536\" 无效：端口须是 0 至 65535 的十进制数"},
      {"127.0.0.1:+80", "地址 \"127.0.0.1:+80\" 无效：端口须是 0 至 65535 的十进制数"},
      {"127.0.0.1: 80", "地址 \"127.0.0.1: 80\" 无效：端口须是 0 至 65535 的十进制数"},
      {"127.0.0.1:http", "地址 \"127.0.0.1:http\" 无效：端口须是 0 至 65535 的十进制数"},
      {"127.0.0.1:", "地址 \"127.0.0.1:\" 无效：端口须是 0 至 65535 的十进制数"},
      {"127.0.0.1", "地址 \"127.0.0.1\" 无效：缺少端口"},
      {"::1:8799", "地址 \"::1:8799\" 无效：IPv6 地址须写在方括号中，如 [::1]:8799"},
      {"[127.0.0.1]:80", "地址 \"[127.0.0.1]:80\" 无效：方括号中须是 IPv6 地址"},
  };
  // Each address arrives through -addr, so neither file nor environment matters. The host is not
  // looked up (localhost passes), 0 and 65535 are the port bounds, a bare IPv6 host needs
  // brackets, and brackets must hold IPv6.
  for (const auto& c : cases) {
    const auto o = resolve({"status", "-addr", c.addr});
    if (c.error.empty()) {
      EXPECT_TRUE(o) << c.addr << ": " << o.error().text();
    } else {
      EXPECT_EQ(o.error().text(), c.error) << c.addr;
    }
  }
}

// workers exists so that only the URL and the token decide each case. Both must be non-blank. The
// URL must be http or https, case-insensitive, with a host, no user info and, when present, a
// numeric port. Leading space is not trimmed from it.
TEST_F(LaunchTest, EmptyCommandLineValidation) {
  testing::makeDir(cwd() + "/workers");
  struct Case {
    std::string url, token, error;
  } cases[] = {
      {"", "t", "缺少 VELKOR_MGR_URL，请在 drovik 旁的 .env.local 或进程环境中配置"},
      {"   ", "t", "缺少 VELKOR_MGR_URL，请在 drovik 旁的 .env.local 或进程环境中配置"},
      {"http://h", "", "缺少 VELKOR_MGR_TOKEN，请在 drovik 旁的 .env.local 或进程环境中配置"},
      {"http://h", " \t", "缺少 VELKOR_MGR_TOKEN，请在 drovik 旁的 .env.local 或进程环境中配置"},
      {"ftp://h", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"http://", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"http:///path", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"http://user@h", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"http://user:pw@h", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"h.example:8080", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"127.0.0.1:8080", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"http://h:port", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {" http://h", "t", "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {"HTTPS://mgr.example/prefix", "t", ""},
      {"http://127.0.0.1:9000/", "t", ""},
  };
  for (const auto& c : cases) {
    // Both overrides go out of scope at the end of each iteration, so each case sees only its own
    // URL and token.
    ScopedEnv url("VELKOR_MGR_URL", c.url), token("VELKOR_MGR_TOKEN", c.token);
    const auto o = resolve({});
    if (c.error.empty()) {
      ASSERT_TRUE(o) << c.url << ": " << o.error().text();
      // A bare command line that passes validation resolves to daemon.
      EXPECT_EQ(o->command, "daemon");
    } else {
      ASSERT_FALSE(o) << c.url;
      EXPECT_EQ(o.error().text(), c.error) << c.url;
    }
  }
}

// A blank URL in the process environment is used in place of the file's value and then counts as
// missing. DROVIK_ADDR is different: there an empty value counts as unset.
TEST_F(LaunchTest, BlankEnvironmentValueHidesTheFileForValidation) {
  testing::makeDir(cwd() + "/workers");
  writeFile(cwd() + "/.env.local", "VELKOR_MGR_URL=http://h\nVELKOR_MGR_TOKEN=t\n");
  EXPECT_TRUE(resolve({}));
  setEnv("VELKOR_MGR_URL", "  ");
  EXPECT_EQ(resolve({}).error().text(),
            "缺少 VELKOR_MGR_URL，请在 drovik 旁的 .env.local 或进程环境中配置");
}

// WORKER_DIR naming a regular file fails validation with the resolved path in the message.
TEST_F(LaunchTest, ValidationRequiresAnExistingDirectory) {
  setEnv("VELKOR_MGR_URL", "http://h");
  setEnv("VELKOR_MGR_TOKEN", "t");
  setEnv("WORKER_DIR", "file");
  writeFile(cwd() + "/file", "");
  EXPECT_EQ(resolve({}).error().text(), "WORKER_DIR 工作目录不存在或不是目录：" + cwd() + "/file");
  // A command word skips validation.
  EXPECT_TRUE(resolve({"daemon"}));
}

// A relative path is joined to the base, and an absolute one is kept. The result is cleaned:
// doubled and trailing slashes go and .. is applied. An empty path yields the base.
TEST(ResolveDir, HostRules) {
  EXPECT_EQ(resolveDir("/base", "rel/x"), "/base/rel/x");
  EXPECT_EQ(resolveDir("/base", "/abs//y/"), "/abs/y");
  EXPECT_EQ(resolveDir("/base", "../up"), "/up");
  EXPECT_EQ(resolveDir("/base", ""), "/base");
}

// All keys are looked up in the environment first, where only non-empty values count, and only
// then in the file, in the given order. At first B is empty and A unset, so the file's B wins.
// Once A has an environment value, that value wins, spaces kept, even though B comes first.
TEST(LaunchSetting, EnvironmentFirstThenFileInKeyOrder) {
  ScopedEnv a("DROVIK_T_A", std::nullopt), b("DROVIK_T_B", "");
  const std::optional<EnvMap> file = EnvMap{{"DROVIK_T_A", "fa"}, {"DROVIK_T_B", "fb"}};
  EXPECT_EQ(launchSetting(file, {"DROVIK_T_B", "DROVIK_T_A"}), "fb");
  ScopedEnv a2("DROVIK_T_A", " env ");
  EXPECT_EQ(launchSetting(file, {"DROVIK_T_B", "DROVIK_T_A"}), " env ");
  // With no file and no usable environment value the result is empty.
  EXPECT_EQ(launchSetting(std::nullopt, {"DROVIK_T_B"}), "");
}

}  // namespace
}  // namespace drovik::cli
