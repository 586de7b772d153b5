// The built executable's command-line failures: exit status 1, nothing on standard output, and
// the error text as the last line on standard error.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace drovik {
namespace {

using testing::ProcessResult;
using testing::RunOptions;

// Runs the built binary with a fresh temporary directory as its working directory and optional
// environment overrides.
class CliTest : public ::testing::Test {
 protected:
  ProcessResult drovik(std::vector<std::string> args,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    // The binary path becomes argv[0], ahead of the arguments.
    args.insert(args.begin(), testing::drovikBinary());
    RunOptions opts;
    opts.cwd = tmp_.path();
    opts.env = std::move(env);
    return testing::runProcess(args, opts);
  }
  testing::TempDir tmp_;
};

// Each case fails while resolving the launch: unknown words, including a flag and uppercase
// STATUS. For the bare command line the checks come in order: URL present, token present, URL
// form, then the working directory tmp/workers, which does not exist.
TEST_F(CliTest, FailuresPrintExactlyOneErrorLine) {
  const std::string url = "VELKOR_MGR_URL";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  } cases[] = {
      {{"foo"}, {}, "未知命令 \"foo\"，可用 daemon/status/reload/logs/ui/shutdown"},
      {{"-dir", "x"}, {}, "未知命令 \"-dir\"，可用 daemon/status/reload/logs/ui/shutdown"},
      {{"STATUS"}, {}, "未知命令 \"STATUS\"，可用 daemon/status/reload/logs/ui/shutdown"},
      {{}, {}, "缺少 VELKOR_MGR_URL，请在 drovik 旁的 .env.local 或进程环境中配置"},
      {{},
       {{url, "http://h"}},
       "缺少 VELKOR_MGR_TOKEN，请在 drovik 旁的 .env.local 或进程环境中配置"},
      {{}, {{url, "ftp://h"}, {"VELKOR_MGR_TOKEN", "t"}}, "VELKOR_MGR_URL 需要 http(s) 管理端地址"},
      {{},
       {{url, "http://h"}, {"VELKOR_MGR_TOKEN", "t"}},
       "WORKER_DIR 工作目录不存在或不是目录：" + tmp_ / "workers"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = drovik(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Standard error holds exactly this one line, so no usage or other text is printed for these
    // failures.
    EXPECT_EQ(r.err, c.line + "\n");
  }
}

TEST_F(CliTest, MalformedEnvFileStopsEveryCommand) {
  testing::writeFile(tmp_ / ".env.local", "A=1\nB=\"x\"y\n");
  // The file stops each of these commands in the same way.
  for (const char* cmd : {"status", "logs", "daemon"}) {
    const ProcessResult r = drovik({cmd});
    EXPECT_EQ(r.exitCode, 1);
    // The message is the file's path, a colon and a space, then the parser's text.
    EXPECT_EQ(r.err, tmp_ / ".env.local" + ": 第 2 行引号后有多余字符\n");
  }
}

// A flag error prints the error, then the usage with each flag's description, then the error again
// as the last line.
TEST_F(CliTest, FlagErrorsShowUsageThenTheError) {
  const ProcessResult r = drovik({"logs", "-zzz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -zzz\nUsage of logs:\n", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("设备登记名（daemon）或实例名（logs）"), std::string::npos);
  const std::string last = "flag provided but not defined: -zzz\n";
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);

  // -h also exits 1, with the usage first and the help-requested text after it.
  const ProcessResult help = drovik({"status", "-h"});
  EXPECT_EQ(help.exitCode, 1);
  EXPECT_EQ(help.err.rfind("Usage of status:\n", 0), 0u);
  EXPECT_NE(help.err.find("flag: help requested\n"), std::string::npos);
}

// Neither an unknown command nor a failed bare command line creates workers or logs in the working
// directory.
TEST_F(CliTest, ResolutionCreatesNothing) {
  drovik({"bogus"});
  drovik({});
  EXPECT_FALSE(testing::pathExists(tmp_ / "workers"));
  EXPECT_FALSE(testing::pathExists(tmp_ / "logs"));
}

}  // namespace
}  // namespace drovik
