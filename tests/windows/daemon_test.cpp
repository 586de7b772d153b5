// drovik.exe end to end on Windows (under Wine in CI): the daemon against the development
// management server, its workers, its clients, a native release package.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "base/crypto.h"
#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/test_support.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::Background;

// Escapes and quotes s as a JSON string literal, for hand-built JSON that embeds paths and
// arguments.
std::string json(const std::string& s) {
  std::string out;
  base::appendJsonString(out, s);
  return out;
}

// `extra` is spliced in raw after target, so it must hold complete JSON members with no trailing
// comma. For example, plan("s1", 2, R"("programKey":"w")") ends in "target":2,"programKey":"w"}.
std::string plan(const std::string& scene, int target, const std::string& extra) {
  return R"({"appId":"app","sceneId":")" + scene +
         R"(","taskType":"t","impleMethod":"m","minInstances":0,"maxInstances":4,"target":)" +
         std::to_string(target) + "," + extra + "}";
}

// Each test gets a dev server on a port the system chooses, serving plans.json and packages_. It
// also gets a device directory and at most one daemon at a time. The test drives the daemon only
// through plan edits, client commands and the files it leaves.
class WindowsDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeDir(dir_);
    testing::makeDir(packages_);
    // plans.json must exist before the dev server is started with -plans.
    writePlans("[]");
    dev_ = std::make_unique<Background>(
        std::vector<std::string>{DROVIK_DEVSERVER, "-addr", "127.0.0.1:0", "-token", "dev-token",
                                 "-plans", tmp_ / "plans.json", "-packages", packages_});
    // The server binds port 0, so its real address is read back from its listening line.
    const std::string marker = "devserver listening on ";
    ASSERT_TRUE(dev_->waitForOutput(marker, 20s)) << dev_->err();
    const std::string out = dev_->out();
    const size_t at = out.find(marker) + marker.size();
    // The address is cut at the first CR or LF after the marker, so Windows line ends are not
    // included.
    devUrl_ = out.substr(at, out.find_first_of("\r\n", at) - at);
  }

  void TearDown() override {
    // Only a daemon that is still running gets a client shutdown. A killed daemon is left to
    // Background's destructor.
    if (daemon_ && daemon_->running()) {
      client("shutdown");
      daemon_->wait(30s);
    }
  }

  void writePlans(const std::string& plans) {
    ASSERT_FALSE(platform::replaceFile(tmp_ / "plans.json", plans, 0644));
  }

  // A descriptor "w" (legacy descriptor mode) running the test worker with `args`.
  void descriptor(const std::vector<std::string>& args) {
    std::string list;
    // The args are joined with commas, each JSON-quoted, as the body of the args array.
    for (const std::string& a : args) list += (list.empty() ? "" : ",") + json(a);
    testing::writeFile(platform::pathJoin(dir_, "w.worker.json"),
                       R"({"exec":)" + json(DROVIK_TEST_WORKER) +
                           R"(,"taskTypes":["t"],"impleMethod":"m","restartDelay":"1s","args":[)" +
                           list + "]}");
  }

  void startDaemon(std::map<std::string, std::optional<std::string>> env = {}) {
    // A fresh port on each start, so a second daemon in the same test gets its own address.
    addr_ = "127.0.0.1:" + std::to_string(testing::freePort());
    testing::RunOptions ro;
    ro.cwd = dir_;
    ro.env = {{"VELKOR_MGR_URL", devUrl_},
              {"VELKOR_MGR_TOKEN", "dev-token"},
              {"WORKER_LEGACY_DESCRIPTORS", "1"}};
    // std::map::merge inserts only keys not already present, so `env` can add variables such as
    // PATH but cannot override the three defaults.
    ro.env.merge(env);
    daemon_ = std::make_unique<Background>(
        std::vector<std::string>{testing::drovikBinary(), "daemon", "-dir", dir_, "-addr", addr_},
        ro);
    // Clients are used only after the daemon has printed this line with its own address.
    ASSERT_TRUE(daemon_->waitForOutput("设备面板 http://" + addr_, 30s)) << daemon_->err();
  }

  // The environment that gives the daemon its package host and Node.js for Windows (found through
  // DROVIK_WINDOWS_NODE, which scripts/test --windows sets); nothing without them.
  std::optional<std::map<std::string, std::optional<std::string>>> packageHost() {
    // Without DROVIK_WINDOWS_NODE, nullopt tells the package tests to skip.
    const std::string node = platform::envValue("DROVIK_WINDOWS_NODE");
    if (node.empty()) return std::nullopt;
    testing::writeFile(
        platform::pathJoin(dir_, "package-host.mjs"),
        testing::readFileOrDie(std::string(DROVIK_SOURCE_DIR) + "/host/package-host.mjs"));
    return std::map<std::string, std::optional<std::string>>{
        {"PATH", platform::pathClean(node) + ";" + platform::envValue("PATH")}};
  }

  testing::ProcessResult client(const std::string& command, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{testing::drovikBinary(), command, "-dir", dir_, "-addr", addr_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Clients get the default RunOptions, so management variables are stripped and they find the
    // daemon only through -dir and -addr.
    return testing::runProcess(argv);
  }

  base::Json status() {
    const testing::ProcessResult r = client("status");
    auto j = base::parseJson(r.out);
    // An unparsable or non-object reply becomes an empty object, so callers polling through
    // waitUntil see missing fields instead of a parse failure.
    return j && j->is_object() ? *j : base::Json::object();
  }

  std::vector<base::Json> workers() {
    std::vector<base::Json> out;
    const base::Json s = status();
    if (s.contains("workers") && s["workers"].is_array()) {
      for (const auto& w : s["workers"]) out.push_back(w);
    }
    return out;
  }

  size_t runningWorkers() {
    size_t n = 0;
    // Draining workers don't count: for example, two workers with one draining gives 1.
    for (const auto& w : workers()) n += w.value("draining", false) ? 0 : 1;
    return n;
  }

  std::vector<std::string> journals() {
    // Each .json file in .scene-runs counts as one journal. The tests compare this count with the
    // planned target.
    std::vector<std::string> out;
    if (auto entries = platform::listDir(platform::pathJoin(dir_, ".scene-runs"))) {
      for (const auto& e : *entries) {
        if (e.name.ends_with(".json")) out.push_back(e.name);
      }
    }
    return out;
  }

  testing::TempDir tmp_;
  // The space and non-ASCII characters in this name exercise argument quoting and UTF-16
  // conversion from end to end.
  const std::string dir_ = platform::pathJoin(tmp_.path(), "设备 目录");
  const std::string packages_ = tmp_ / "packages";
  std::unique_ptr<Background> dev_;
  std::string devUrl_;
  std::unique_ptr<Background> daemon_;
  std::string addr_;
};

TEST_F(WindowsDaemonTest, StartsReportsWindowsAndAnswersClients) {
  startDaemon();
  // The daemon has created these three entries in its directory by the time it prints its panel
  // line.
  EXPECT_TRUE(testing::pathExists(platform::pathJoin(dir_, ".cli-token")));
  EXPECT_TRUE(testing::pathExists(platform::pathJoin(dir_, ".scene-runs")));
  EXPECT_TRUE(testing::pathExists(platform::pathJoin(dir_, "logs")));

  ASSERT_TRUE(
      testing::waitUntil([&] { return status().value("lastSync", "").find("0001") != 0; }, 30s));
  const base::Json s = status();
  EXPECT_EQ(s.value("platform", ""), "windows-amd64");
  EXPECT_EQ(s.value("protocol", 0), 3);
  // The reported pid matches the spawned process, so the clients are talking to this daemon.
  EXPECT_EQ(s.value("pid", 0), daemon_->pid());

  EXPECT_EQ(client("reload").exitCode, 0);
  const testing::ProcessResult logs = client("logs", {"no-such-worker"});
  // Asking for the logs of an unknown worker must fail.
  EXPECT_NE(logs.exitCode, 0);

  const testing::ProcessResult down = client("shutdown");
  EXPECT_EQ(down.exitCode, 0) << down.err;
  // A clean shutdown exits with 0, and TearDown then finds the daemon stopped.
  EXPECT_EQ(daemon_->wait(30s), 0) << daemon_->err();
}

TEST_F(WindowsDaemonTest, RunsDescriptorWorkersWithTheirContractAndDrainsThem) {
  // The test expects {i} to become the slot number, since it reads slot 1's dump from dump-1.txt.
  descriptor({"--dump", platform::pathJoin(dir_, "dump-{i}.txt"), "--tick", "100"});
  writePlans("[" + plan("s1", 2, R"("programKey":"w")") + "]");
  startDaemon();
  const std::string dump = platform::pathJoin(dir_, "dump-1.txt");
  // Waits for target 2 to yield two journals and for worker 1 to have written its dump.
  ASSERT_TRUE(
      testing::waitUntil([&] { return testing::pathExists(dump) && journals().size() == 2; }, 60s))
      << daemon_->err();
  ASSERT_TRUE(testing::waitUntil([&] { return runningWorkers() == 2; }, 30s));

  const std::string seen = testing::readFileOrDie(dump);
  std::string name;
  for (const auto& w : workers()) {
    if (w.value("slot", 0) == 1) name = w.value("name", "");
  }
  ASSERT_FALSE(name.empty());
  // The dump lists the arguments in order, and --name followed by the worker's name comes after
  // the descriptor's own args.
  EXPECT_NE(seen.find("arg --name\narg " + name + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("cwd " + dir_ + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("show 0\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("env LAUNCH_TYPE=cli\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("env WORKER_NAME=" + name + "\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("env VELKOR_OWNER_PID=" + std::to_string(daemon_->pid()) + "\n"),
            std::string::npos)
      << seen;
  // Only the prefix is checked, so the drain file can be any file inside .scene-runs.
  EXPECT_NE(seen.find("env VELKOR_DRAIN_FILE=" + platform::pathJoin(dir_, ".scene-runs") + "\\"),
            std::string::npos)
      << seen;

  // The worker's output reaches its log, and the logs client shows it.
  const std::string log = platform::pathJoin(dir_, "logs\\" + name + ".log");
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto text = platform::readFile(log, 1 << 20);
        return text && text->find("tick 3") != std::string::npos;
      },
      30s));
  const testing::ProcessResult logs = client("logs", {name});
  EXPECT_EQ(logs.exitCode, 0) << logs.err;
  EXPECT_NE(logs.out.find("tick"), std::string::npos);

  // One fewer planned: the surplus worker is drained through its drain file, never killed.
  writePlans("[" + plan("s1", 1, R"("programKey":"w")") + "]");
  EXPECT_EQ(client("reload").exitCode, 0);
  // The journal count drops to 1 first. workers() may still list the draining worker until it
  // exits.
  ASSERT_TRUE(testing::waitUntil([&] { return journals().size() == 1; }, 60s));
  EXPECT_TRUE(testing::waitUntil([&] { return workers().size() == 1; }, 30s));

  // Shutdown drains the rest and waits for it.
  EXPECT_EQ(client("shutdown").exitCode, 0);
  EXPECT_EQ(daemon_->wait(60s), 0) << daemon_->err();
  // A drained shutdown leaves no journal behind.
  EXPECT_TRUE(journals().empty());
}

TEST_F(WindowsDaemonTest, NextDaemonReadoptsAndDrainsWhatAKilledOneLeft) {
  descriptor({"--tick", "100"});
  writePlans("[" + plan("s1", 1, R"("programKey":"w")") + "]");
  startDaemon();
  ASSERT_TRUE(testing::waitUntil([&] { return runningWorkers() == 1; }, 60s));
  // pid and name are read before the kill, while status can still be fetched.
  const int64_t pid = workers()[0].value("pid", 0);
  const std::string name = workers()[0].value("name", "");
  daemon_->kill();  // no chance to drain anything
  // The killed daemon leaves its worker running and its journal on disk.
  EXPECT_TRUE(platform::processAlive(pid));
  ASSERT_EQ(journals().size(), 1u);

  // The worker keeps its output going while no daemon runs.
  const std::string log = platform::pathJoin(dir_, "logs\\" + name + ".log");
  const auto logSize = [&] {
    auto info = platform::statPath(log);
    return info ? info->size : 0;
  };
  const int64_t before = logSize();
  // More than 20 new bytes within 10 s shows the worker still writing with no daemon running.
  EXPECT_TRUE(testing::waitUntil([&] { return logSize() > before + 20; }, 10s));

  // The next daemon starts with no plans, so it can reach the orphan only through the journal left
  // on disk.
  writePlans("[]");
  startDaemon();
  EXPECT_TRUE(testing::waitUntil([&] { return !platform::processAlive(pid); }, 60s));
  EXPECT_TRUE(testing::waitUntil([&] { return journals().empty(); }, 30s));
}

TEST_F(WindowsDaemonTest, InstallsVerifiesAndRunsANativePackage) {
  const std::optional<std::map<std::string, std::optional<std::string>>> env = packageHost();
  if (!env) GTEST_SKIP() << "no Node.js for Windows: run through scripts/test --windows";
  const std::string zip = testing::readFileOrDie(DROVIK_NATIVE_PACKAGE);
  testing::writeFile(platform::pathJoin(packages_, "native.zip"), zip);
  // The cache directory is named by the archive's SHA-256 in hex.
  const std::string sha = base::sha256Hex(zip);
  const std::string release =
      R"("programKey":"","release":{"packageId":"native-pkg","version":"1.0.0","platform":"windows-amd64","file":"native.zip","manifest":{"entry":"bin/worker.exe","runtime":"native","mode":"ndjson","args":["--dump","native-dump.txt"]}})";
  writePlans("[" + plan("s1", 1, release) + "]");
  startDaemon(*env);
  // The files are unpacked under .package-cache/<sha>/files, and the verified marker holds the
  // same hash.
  const std::string files = platform::pathJoin(dir_, ".package-cache\\" + sha + "\\files");
  ASSERT_TRUE(testing::waitUntil(
      [&] { return testing::pathExists(platform::pathJoin(files, "bin\\worker.exe")); }, 60s))
      << daemon_->err() << status().dump();
  EXPECT_EQ(
      testing::readFileOrDie(platform::pathJoin(dir_, ".package-cache\\" + sha + "\\verified")),
      sha);
  // The package host runs the entry in the package's directory.
  const std::string dump = platform::pathJoin(files, "native-dump.txt");
  ASSERT_TRUE(testing::waitUntil([&] { return testing::pathExists(dump); }, 60s))
      << daemon_->err() << status().dump();
  const std::string seen = testing::readFileOrDie(dump);
  EXPECT_NE(seen.find("env VELKOR_SCENE_ID=s1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("env WORKER_PACKAGE_RUNTIME=native\n"), std::string::npos) << seen;
  const base::Json s = status();
  EXPECT_NE(s["releases"].dump().find("\"ready\""), std::string::npos) << s.dump();

  // Drained through the package host like any worker.
  writePlans("[]");
  EXPECT_EQ(client("reload").exitCode, 0);
  EXPECT_TRUE(testing::waitUntil([&] { return journals().empty(); }, 60s)) << daemon_->err();
}

TEST_F(WindowsDaemonTest, RunsANodePackageUnderNodeForWindows) {
  const std::optional<std::map<std::string, std::optional<std::string>>> env = packageHost();
  if (!env) GTEST_SKIP() << "no Node.js for Windows: run through scripts/test --windows";
  testing::writeFile(platform::pathJoin(packages_, "node.zip"),
                     testing::readFileOrDie(DROVIK_NODE_PACKAGE));
  const std::string release =
      R"("programKey":"","release":{"packageId":"node-pkg","version":"1.0.0","platform":"any","file":"node.zip","manifest":{"entry":"lib/main.cjs","runtime":"node","mode":"ndjson","args":["--greet","hi"]}})";
  writePlans("[" + plan("s1", 1, release) + "]");
  startDaemon(*env);
  ASSERT_TRUE(testing::waitUntil([&] { return runningWorkers() == 1; }, 60s))
      << daemon_->err() << status().dump();
  const std::string name = workers()[0].value("name", "");
  const std::string log = platform::pathJoin(dir_, "logs\\" + name + ".log");
  const auto logText = [&] {
    base::Result<std::string> text = platform::readFile(log, 1 << 20);
    return text ? *text : "";
  };
  // The node entry logs its arguments after "ARGS ". The check below expects the manifest args
  // followed by --name and the worker's name.
  ASSERT_TRUE(testing::waitUntil([&] { return logText().find("ARGS ") != std::string::npos; }, 60s))
      << logText() << daemon_->err();
  EXPECT_NE(logText().find(R"(ARGS ["--greet","hi","--name",")" + name + R"("])"),
            std::string::npos)
      << logText();
  EXPECT_NE(logText().find(R"("WORKER_NAME":")" + name + "\""), std::string::npos) << logText();

  // The drain file reaches the worker as the host's drain line.
  writePlans("[]");
  EXPECT_EQ(client("reload").exitCode, 0);
  // The worker logs "drained" once the host passes the drain on to it.
  EXPECT_TRUE(
      testing::waitUntil([&] { return logText().find("drained") != std::string::npos; }, 60s))
      << logText();
  EXPECT_TRUE(testing::waitUntil([&] { return journals().empty(); }, 30s));
}

}  // namespace
}  // namespace drovik
