// The client commands against a running daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "support/harness.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::ProcessResult;

class ClientTest : public ::testing::Test {
 protected:
  ProcessResult client(std::vector<std::string> args, const std::string& addr,
                       std::map<std::string, std::optional<std::string>> env = {}) {
    // Flags right after the command word: a positional argument ends them.
    args.insert(args.begin() + 1, {"-dir", dir_.path(), "-addr", addr});
    args.insert(args.begin(), testing::drovikBinary());
    testing::RunOptions o;
    o.cwd = dir_.path();
    o.env = std::move(env);
    return testing::runProcess(args, o);
  }
  DaemonProcess::Options options() {
    DaemonProcess::Options o;
    o.dir = dir_.path();
    return o;
  }
  testing::TempDir dir_;
};

TEST_F(ClientTest, CommandsPrintTheDaemonsAnswers) {
  DaemonProcess d(options());
  ProcessResult r = client({"status"}, d.addr());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("{\"protocol\":3,", 0), 0u);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_EQ(r.err, "");

  r = client({"reload"}, d.addr());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\"ok\":true}\n");

  // logs: positional name, escaped; no name; a name without a log.
  r = client({"logs"}, d.addr());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "HTTP 400: 实例名称无效\n\n");
  r = client({"logs", "a b&c"}, d.addr());
  EXPECT_EQ(r.err, "HTTP 400: 实例名称无效\n\n");
  const std::string name = "scene-0123456789abcdef0123456789abcdef-2";
  r = client({"logs", name}, d.addr());
  EXPECT_EQ(r.err, "HTTP 404: 日志不存在\n\n");
  testing::writeFile(dir_ / ("logs/" + name + ".log"), "line <1>\n");
  r = client({"logs", name}, d.addr());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\"text\":\"line \\u003c1\\u003e\\n\"}\n");

  r = client({"shutdown"}, d.addr());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "{\"ok\":true,\"message\":\"设备正在排空\"}\n");
  EXPECT_EQ(d.process().wait(10s), 0);
}

TEST_F(ClientTest, TokenFileContentIsTrimmedAndChecked) {
  testing::writeFile(dir_ / ".cli-token", "\n  0123456789abcdef0123  \r\n");
  DaemonProcess d(options());
  EXPECT_EQ(client({"status"}, d.addr()).exitCode, 0);
  testing::writeFile(dir_ / ".cli-token", "0123456789abcdef0124\n");  // not the daemon's any more
  const ProcessResult r = client({"status"}, d.addr());
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "HTTP 401: token 无效\n\n");
}

TEST_F(ClientTest, FailuresWithoutADaemon) {
  // No token file: the file error, nothing sent.
  ProcessResult r = client({"status"}, "127.0.0.1:1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(".cli-token"), std::string::npos) << r.err;
  // A token but no daemon: the connection error.
  testing::writeFile(dir_ / ".cli-token", "0123456789abcdef0123\n");
  const auto start = std::chrono::steady_clock::now();
  r = client({"reload"}, "127.0.0.1:" + std::to_string(testing::freePort()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("Post \"http://127.0.0.1:", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("/api/reload\": dial tcp 127.0.0.1:"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(": connect: connection refused\n"), std::string::npos) << r.err;
  // An address that makes no URL.
  r = client({"status"}, "bad host:1");
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("invalid character"), std::string::npos) << r.err;
}

TEST_F(ClientTest, UiPrintsTheUrlAndOpensIt) {
  testing::TempDir bin;
  const std::string opened = bin / "opened";
  testing::writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + opened + "\n", 0755);
  const std::string path = bin.path() + ":" + std::string(::getenv("PATH"));
  ProcessResult r = client({"ui"}, "127.0.0.1:8799", {{"PATH", path}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "http://127.0.0.1:8799\n");
  EXPECT_TRUE(testing::waitUntil([&] { return testing::pathExists(opened); }, 5s));
  EXPECT_TRUE(testing::waitUntil(
      [&] { return testing::readFileOrDie(opened) == "http://127.0.0.1:8799"; }, 5s));

  // Whoever can read the token file hands it to the page in the fragment; only the plain address
  // is printed.
  testing::writeFile(dir_ / ".cli-token", "0123456789abcdef+/\n");
  std::remove(opened.c_str());
  r = client({"ui"}, "127.0.0.1:8799", {{"PATH", path}});
  EXPECT_EQ(r.out, "http://127.0.0.1:8799\n");
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        return testing::pathExists(opened) &&
               testing::readFileOrDie(opened) ==
                   "http://127.0.0.1:8799/#token=0123456789abcdef%2B%2F";
      },
      5s));

  // Without a browser opener the start error is reported after the URL.
  r = client({"ui"}, "127.0.0.1:8799", {{"PATH", bin.path() + "/none"}});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "http://127.0.0.1:8799\n");
  EXPECT_EQ(r.err, "exec: \"xdg-open\": executable file not found in $PATH\n");
}

// A redirect from the control address is an error, never followed: the token header would go
// along to wherever it points.
TEST_F(ClientTest, RedirectsAreNotFollowed) {
  std::atomic<int> reached{0};
  testing::InProcessServer elsewhere([&](const net::Request&) {
    ++reached;
    return net::textReply(200, "took the token");
  });
  testing::InProcessServer control([&](const net::Request&) {
    net::Reply r = net::textReply(302, "Found");
    r.headers.emplace_back("Location", elsewhere.url() + "/api/status");
    return r;
  });
  testing::writeFile(dir_ / ".cli-token", "0123456789abcdef\n");
  const ProcessResult r = client({"status"}, control.url().substr(7));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "HTTP 302: Found\n\n");
  EXPECT_EQ(reached, 0);
}

}  // namespace
}  // namespace drovik
