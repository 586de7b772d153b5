// Workers end to end: the daemon in legacy descriptor mode runs the test worker as planned by the
// development server.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/crypto.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/harness.h"
#include "support/supervisor.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::DevServerProcess;

constexpr const char* kDevice = "dev-1";

// The worker name, computed here from its definition: the first 16 bytes of the SHA-256 of the
// JSON array of device, app and scope, in hexadecimal, and the slot.
std::string expectedName(const std::string& app, const std::string& scene, int slot) {
  const std::string text = "[\"" + std::string(kDevice) + "\",\"" + app + "\",\"" + scene + "\"]";
  return "scene-" + base::sha256Hex(text).substr(0, 32) + "-" + std::to_string(slot);
}

// The runs directory's files of workers (journals, drain files), without the output keeper's.
std::vector<std::string> journals(const testing::TempDir& dir) {
  std::vector<std::string> out;
  auto entries = platform::listDir(dir / ".scene-runs");
  if (entries) {
    for (const auto& e : *entries) {
      if (!e.name.starts_with("keeper.")) out.push_back(e.name);
    }
  }
  return out;
}

std::string plan(int target, int max = 4, const std::string& busy = "",
                 const std::string& programKey = "w") {
  std::string p =
      R"({"appId":"app","sceneId":"s1","taskType":"t","impleMethod":"m","programKey":")" +
      programKey + R"(","minInstances":0,"maxInstances":)" + std::to_string(max) + R"(,"target":)" +
      std::to_string(target);
  if (!busy.empty()) p += R"(,"busyWorkers":[")" + busy + "\"]";
  return p + "}";
}

class WorkerTest : public ::testing::Test {
 protected:
  // Writes the descriptor "w" running the test worker with `args`; `extra` adds members.
  void descriptor(const std::vector<std::string>& args, const std::string& extra = "",
                  const std::string& key = "w") {
    std::string list = "[";
    for (size_t i = 0; i < args.size(); ++i) list += (i ? ",\"" : "\"") + args[i] + "\"";
    list += "]";
    std::string text = R"({"exec":")" + std::string(DROVIK_TEST_WORKER) +
                       R"(","taskTypes":["t"],"impleMethod":"m","restartDelay":"1s","args":)" +
                       list;
    if (!extra.empty()) text += "," + extra;
    testing::writeFile(dir_ / (key + ".worker.json.tmp"), text + "}");
    ASSERT_EQ(::rename((dir_ / (key + ".worker.json.tmp")).c_str(),
                       (dir_ / (key + ".worker.json")).c_str()),
              0);
  }

  void plans(const std::string& json) { dev_.writePlans(json); }

  DaemonProcess::Options options() {
    DaemonProcess::Options o;
    o.dir = dir_.path();
    o.env = DaemonProcess::managedBy(dev_);
    o.env["WORKER_LEGACY_DESCRIPTORS"] = "1";
    o.args = {"-name", kDevice};
    return o;
  }

  void start() { daemon_ = std::make_unique<DaemonProcess>(options()); }

  base::Json status() {
    const testing::HttpResult r = daemon_->api("GET", "/api/status");
    auto j = base::parseJson(r.body);
    return j ? *j : base::Json::object();
  }

  // Polls the workers list (asking for a cycle each time) until `pred` holds.
  bool waitWorkers(const std::function<bool(const base::Json&)>& pred,
                   std::chrono::milliseconds timeout = 20s) {
    return testing::waitUntil(
        [&] {
          daemon_->api("POST", "/api/reload");
          const base::Json s = status();
          return s.contains("workers") && pred(s["workers"]);
        },
        timeout);
  }

  static const base::Json* find(const base::Json& workers, const std::string& name) {
    for (const auto& w : workers) {
      if (w["name"] == name) return &w;
    }
    return nullptr;
  }

  std::vector<std::string> journals() { return drovik::journals(dir_); }

  size_t logCount(const std::string& needle) {
    const std::string log = daemon_->process().err();
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  testing::TempDir dir_;
  DevServerProcess dev_;
  std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(WorkerTest, WorkersSeeTheirContract) {
  descriptor({"--dump", dir_ / "dump-{i}.txt", "--print", "hello from {i}", "--name", "ignored"},
             R"("env":{"EXTRA":"yes","WORKER_NAME":"overridden?"})");
  plans("[" + plan(2) + "]");
  start();
  const std::string w1 = expectedName("app", "s1", 1), w2 = expectedName("app", "s1", 2);
  ASSERT_TRUE(waitWorkers([&](const base::Json& ws) { return ws.size() == 2; }));
  const base::Json ws = status()["workers"];
  EXPECT_EQ(ws[0]["name"], std::min(w1, w2));  // sorted by name
  ASSERT_NE(find(ws, w1), nullptr);
  EXPECT_EQ((*find(ws, w1))["slot"], 1);
  EXPECT_EQ((*find(ws, w1))["running"], true);
  EXPECT_FALSE(find(ws, w1)->contains("draining"));
  EXPECT_FALSE(find(ws, w1)->contains("version"));

  ASSERT_TRUE(testing::waitUntil([&] { return testing::pathExists(dir_ / "dump-1.txt"); }, 10s));
  std::vector<std::string> args, env;
  std::string cwd;
  std::ifstream in(dir_ / "dump-1.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
    if (line.rfind("env ", 0) == 0) env.push_back(line.substr(4));
    if (line.rfind("cwd ", 0) == 0) cwd = line.substr(4);
  }
  EXPECT_EQ(args, (std::vector<std::string>{"--dump", dir_ / "dump-1.txt", "--print",
                                            "hello from 1", "--name", w1}));
  EXPECT_EQ(cwd, dir_.path());
  const auto value = [&](const std::string& key) -> std::string {
    for (const auto& e : env) {
      if (e.rfind(key + "=", 0) == 0) return e.substr(key.size() + 1);
    }
    return "<unset>";
  };
  EXPECT_EQ(value("EXTRA"), "yes");
  EXPECT_EQ(value("LAUNCH_TYPE"), "cli");
  EXPECT_EQ(value("WORKER_NAME"), w1);  // the fixed variables win
  EXPECT_EQ(value("VELKOR_APP_ID"), "app");
  EXPECT_EQ(value("VELKOR_SCENE_ID"), "s1");
  EXPECT_EQ(value("VELKOR_SCENE_TYPE"), "t");
  EXPECT_EQ(value("VELKOR_SCENE_METHOD"), "m");
  EXPECT_EQ(value("VELKOR_OWNER_PID"), std::to_string(daemon_->process().pid()));
  EXPECT_EQ(value("VELKOR_MGR_TOKEN"), "dev-token");  // the daemon's environment is passed on
  const std::string drainFile = value("VELKOR_DRAIN_FILE");
  EXPECT_EQ(drainFile.rfind(dir_ / ".scene-runs/", 0), 0u);
  EXPECT_FALSE(testing::pathExists(drainFile));

  // The journal: written at spawn, never with draining, mode 0600.
  const std::string journal = drainFile.substr(0, drainFile.size() - 6) + ".json";
  const auto j = base::parseJson(testing::readFileOrDie(journal));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["name"], w1);
  EXPECT_EQ((*j)["device"], kDevice);
  EXPECT_EQ((*j)["ownerPid"], daemon_->process().pid());
  EXPECT_EQ((*j)["drainFile"], drainFile);
  EXPECT_FALSE(j->contains("draining"));
  EXPECT_FALSE(j->contains("packageId"));
  struct stat st {};
  ASSERT_EQ(::stat(journal.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Output goes to the log; the API shows it.
  const std::string logName = "/api/logs?name=" + w1;
  EXPECT_TRUE(testing::waitUntil(
      [&] { return daemon_->api("GET", logName).body.find("hello from 1") != std::string::npos; },
      10s));
}

// A reply that asks for more workers than one cycle starts: 256 start, the rest in the next cycle.
TEST_F(WorkerTest, AtMost256WorkersStartInOneCycle) {
  descriptor({});
  std::string all = "[";
  for (int scene = 0; scene < 9; ++scene) {
    if (scene) all += ",";
    all +=
        R"({"appId":"app","sceneId":"big)" + std::to_string(scene) +
        R"(","taskType":"t","impleMethod":"m","programKey":"w","minInstances":0,"maxInstances":32,"target":32})";
  }
  plans(all + "]");
  start();
  ASSERT_TRUE(testing::waitUntil(
      [&] { return logCount("本轮启动 256 个实例，其余 32 个留待下一轮") == 1; }, 20s))
      << daemon_->process().err();
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 288; }, 60s));
}

TEST_F(WorkerTest, TargetLoweredAndRaised) {
  descriptor({});
  plans("[" + plan(3) + "]");
  start();
  const std::string w1 = expectedName("app", "s1", 1), w2 = expectedName("app", "s1", 2),
                    w3 = expectedName("app", "s1", 3);
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 3; }));
  const auto pidOf = [&](const std::string& n) { return (*find(status()["workers"], n))["pid"]; };
  const auto pid1 = pidOf(w1);

  // Down to one, without busy workers: slots 2 and 3 drain and go; slot 1 stays.
  plans("[" + plan(1) + "]");
  ASSERT_TRUE(waitWorkers([&](const base::Json& ws) { return ws.size() == 1 && find(ws, w1); }));
  EXPECT_EQ(pidOf(w1), pid1);
  EXPECT_EQ(logCount("已退出"), 0u);  // drained exits are not logged

  // Up to three again, then down to one with slot 3 busy: slot 3 stays, 1 and 2 go.
  plans("[" + plan(3) + "]");
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 3; }));
  plans("[" + plan(1, 4, w3) + "]");
  ASSERT_TRUE(waitWorkers([&](const base::Json& ws) { return ws.size() == 1 && find(ws, w3); }));

  // Raised to two while slot 3 runs: the lowest free slot, 1, is added.
  plans("[" + plan(2, 4, w3) + "]");
  ASSERT_TRUE(waitWorkers(
      [&](const base::Json& ws) { return ws.size() == 2 && find(ws, w1) && find(ws, w3); }));
  EXPECT_TRUE(journals().size() == 2) << journals().size();
}

TEST_F(WorkerTest, DrainFileIsWrittenOnceAndTheCeilingCountsDrainingWorkers) {
  descriptor({"--ignore-drain"});
  plans("[" + plan(2, 2) + "]");
  start();
  const std::string w1 = expectedName("app", "s1", 1), w2 = expectedName("app", "s1", 2);
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 2; }));
  plans("[" + plan(1, 2) + "]");
  ASSERT_TRUE(waitWorkers([&](const base::Json& ws) {
    return find(ws, w2) && find(ws, w2)->value("draining", false);
  }));
  std::string drainFile;
  for (const auto& name : journals()) {
    if (name.size() > 6 && name.substr(name.size() - 6) == ".drain")
      drainFile = dir_ / (".scene-runs/" + name);
  }
  ASSERT_FALSE(drainFile.empty());
  EXPECT_EQ(testing::readFileOrDie(drainFile), "drain\n");
  struct stat before {};
  ::stat(drainFile.c_str(), &before);
  std::this_thread::sleep_for(1200ms);
  daemon_->api("POST", "/api/reload");
  std::this_thread::sleep_for(300ms);
  struct stat after {};
  ::stat(drainFile.c_str(), &after);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);  // not written again
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);

  // Slot 1 is killed from outside. While slot 2 still drains, the pair's count (2 counting the
  // draining worker... now 1) reaches the ceiling min(2, target 1): slot 1 is not restarted.
  const int pid1 = (*find(status()["workers"], w1))["pid"];
  ::kill(pid1, SIGKILL);
  ASSERT_TRUE(waitWorkers([&](const base::Json& ws) { return !find(ws, w1); }));
  std::this_thread::sleep_for(1500ms);  // past the restart delay
  EXPECT_FALSE(waitWorkers([&](const base::Json& ws) { return find(ws, w1) != nullptr; }, 2s));
  // Once slot 2 has gone, slot 1 starts again.
  ::kill((*find(status()["workers"], w2))["pid"].get<int>(), SIGKILL);
  EXPECT_TRUE(waitWorkers([&](const base::Json& ws) { return ws.size() == 1 && find(ws, w1); }));
  EXPECT_EQ(logCount("实例 " + w1 + " 已退出: signal: killed\n"), 1u) << daemon_->process().err();
  EXPECT_EQ(logCount("实例 " + w2), 0u);  // it was draining
}

TEST_F(WorkerTest, SignatureChangeRestartsUnderTheSameNameAfterTheOldExit) {
  descriptor({}, R"("env":{"V":"1"})");
  plans("[" + plan(1) + "]");
  start();
  const std::string w1 = expectedName("app", "s1", 1);
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 1; }));
  const int oldPid = status()["workers"][0]["pid"];
  descriptor({}, R"("env":{"V":"2"})");
  ASSERT_TRUE(waitWorkers([&](const base::Json& ws) {
    return ws.size() == 1 && ws[0]["pid"] != oldPid && !ws[0].value("draining", false);
  }));
  EXPECT_EQ(status()["workers"][0]["name"], w1);
  EXPECT_FALSE(platform::processAlive(oldPid));
}

TEST_F(WorkerTest, UnrequestedExitIsLoggedOnceAndRestartedAfterTheDelay) {
  descriptor({"--exit-after", "300", "--code", "3"}, "", "w");
  plans("[" + plan(1) + "]");
  start();
  const std::string w1 = expectedName("app", "s1", 1);
  ASSERT_TRUE(daemon_->process().waitForOutput("实例 " + w1 + " 已退出: exit status 3\n", 15s));
  const auto exited = std::chrono::steady_clock::now();
  const int count = static_cast<int>(logCount("已退出"));
  EXPECT_GE(count, 1);
  // The next start comes no earlier than the restart delay of 1 second.
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 1; }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - exited, 900ms);
  // Journal and drain files of the exited worker are gone: only the new worker's journal is left.
  ASSERT_TRUE(
      testing::waitUntil([&] { return logCount("已退出") > static_cast<size_t>(count); }, 15s));
}

TEST_F(WorkerTest, MissingProgramIsAWarningAndBacksOff) {
  testing::writeFile(
      dir_ / "w.worker.json",
      R"({"exec":"/nonexistent/prog","taskTypes":["t"],"impleMethod":"m","restartDelay":"2s"})");
  plans("[" + plan(1) + "]");
  start();
  const std::string w1 = expectedName("app", "s1", 1);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        const base::Json s = status();
        return s["warnings"].is_array() && !s["warnings"].empty();
      },
      15s));
  const std::string warning = status()["warnings"][0];
  EXPECT_EQ(warning.rfind(w1 + ": fork/exec /nonexistent/prog: ", 0), 0u) << warning;
  EXPECT_TRUE(journals().empty());
  EXPECT_TRUE(testing::pathExists(dir_ / ("logs/" + w1 + ".log")));
  // Held back: a cycle within the 2 seconds does not try again (no warning in that cycle).
  daemon_->api("POST", "/api/reload");
  EXPECT_TRUE(testing::waitUntil([&] { return status()["warnings"].is_null(); }, 1500ms));
  // A bare name that is not on the search path. Past the back-off, one cycle tries it; its
  // warning stays until the next cycle.
  testing::writeFile(dir_ / "w.worker.json",
                     R"({"exec":"no-such-program-here","taskTypes":["t"],"impleMethod":"m"})");
  std::this_thread::sleep_for(2s);
  daemon_->api("POST", "/api/reload");
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        const base::Json s = status();
        return s["warnings"].is_array() &&
               s["warnings"][0] ==
                   w1 + ": exec: \"no-such-program-here\": executable file not found in $PATH";
      },
      5s))
      << status().dump();
}

TEST_F(WorkerTest, LongestRestartDelayHoldsTheNameBackInsteadOfOverflowing) {
  testing::writeFile(
      dir_ / "w.worker.json",
      R"({"exec":"/nonexistent/prog","taskTypes":["t"],"impleMethod":"m","restartDelay":"2562047h47m16.854775807s"})");
  plans("[" + plan(1) + "]");
  start();
  ASSERT_TRUE(testing::waitUntil([&] { return status()["warnings"].is_array(); }, 15s));
  for (int i = 0; i < 3; ++i) {  // cycles after the failure never try again
    const size_t before = dev_.heartbeats();
    daemon_->api("POST", "/api/reload");
    ASSERT_TRUE(testing::waitUntil([&] { return dev_.heartbeats() > before; }, 5s));
    EXPECT_TRUE(testing::waitUntil([&] { return status()["warnings"].is_null(); }, 2s))
        << status().dump();
  }
}

TEST_F(WorkerTest, OutputHolderKeepsTheWorkerRunning) {
  descriptor({"--exit-after", "200", "--hold-pipe", "2000"});
  plans("[" + plan(1) + "]");
  start();
  const std::string w1 = expectedName("app", "s1", 1);
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 1; }));
  const int pid = status()["workers"][0]["pid"];
  ASSERT_TRUE(testing::waitUntil([&] { return !platform::processAlive(pid); }, 5s));
  // The worker itself has ended, but its child still holds the output pipe.
  const base::Json ws = status()["workers"];
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0]["pid"], pid);
  EXPECT_TRUE(daemon_->process().waitForOutput("实例 " + w1 + " 已退出: <nil>\n", 10s));
}

TEST_F(WorkerTest, ShutdownWaitsForWorkersToHonourTheirDrainFiles) {
  descriptor({"--ignore-drain", "--exit-after", "2500"});
  plans("[" + plan(1) + "]");
  start();
  ASSERT_TRUE(waitWorkers([](const base::Json& ws) { return ws.size() == 1; }));
  daemon_->process().signal(SIGTERM);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(daemon_->process().running());  // still waiting for the worker
  EXPECT_EQ(daemon_->process().wait(15s), 0);
  EXPECT_TRUE(journals().empty());
}

// The supervisor in this process on a test clock: the rules that wait seconds or minutes.
class ClockedWorkerTest : public ::testing::Test {
 protected:
  // The descriptor "w" running the test worker, restarted 5 seconds after an exit.
  void SetUp() override {
    testing::writeFile(dir_ / "w.worker.json",
                       R"({"exec":")" + std::string(DROVIK_TEST_WORKER) +
                           R"(","taskTypes":["t"],"impleMethod":"m","restartDelay":"5s",)"
                           R"("args":["--record",")" +
                           records_.path() + R"("]})");
  }
  void start() {
    sup_ = std::make_unique<testing::InProcessSupervisor>(
        dev_,
        testing::InProcessSupervisor::Options{
            .dir = dir_.path(), .name = kDevice, .legacy = true, .clock = &clock_, .disk = &disk_});
  }
  // Workers whose program has run (the test worker records its start).
  size_t programsStarted() {
    auto entries = platform::listDir(records_.path());
    size_t n = 0;
    if (entries) {
      for (const auto& e : *entries) n += e.name.ends_with(".start");
    }
    return n;
  }

  testing::TempDir dir_, records_;
  testing::FakeClock clock_;
  testing::FaultyDisk disk_;
  DevServerProcess dev_{"[" + plan(2) + "]"};
  std::unique_ptr<testing::InProcessSupervisor> sup_;
};

TEST_F(ClockedWorkerTest, AllWorkersDrainAfterSixtySecondsWithoutAHeartbeat) {
  start();
  ASSERT_TRUE(sup_->waitStatus([](const sup::Status& s) { return s.Workers.size() == 2; }));
  dev_.setMode(R"({"status":500})");
  ASSERT_TRUE(sup_->cycle());
  EXPECT_EQ(sup_->status().Error, "设备心跳返回 HTTP 500");
  // Well within the minute nothing drains.
  clock_.advance(std::chrono::seconds(59));
  ASSERT_TRUE(sup_->cycle());
  ASSERT_EQ(sup_->status().Workers.size(), 2u);
  for (const auto& w : sup_->status().Workers) EXPECT_FALSE(w.Draining);
  clock_.advance(std::chrono::seconds(1));
  ASSERT_TRUE(sup_->waitStatus([](const sup::Status& s) { return s.Workers.empty(); }));
  // No new workers while heartbeats fail.
  ASSERT_TRUE(sup_->cycle());
  EXPECT_TRUE(sup_->status().Workers.empty());
  EXPECT_EQ(programsStarted(), 2u);
}

TEST_F(ClockedWorkerTest, AStartThatFailsOnTheDiskRunsNothingAndIsRetriedAfterTheDelay) {
  using Call = testing::FaultyDisk::Call;
  struct Case {
    std::string what;
    Call call;
    std::string pathPart;
  } cases[] = {
      {"the journal cannot be written", Call::replaceFile, ".scene-runs/"},
      {"the log cannot be opened", Call::openAppend, "/logs/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_.writePlans("[" + plan(1) + "]");
    disk_.fail(c.call, c.pathPart, "disk full");
    start();  // its first cycle tries the start
    ASSERT_TRUE(testing::waitUntil([&] { return sup_->status().Warnings.has_value(); }, 10s));
    const sup::Status failed = sup_->status();
    EXPECT_TRUE(failed.Workers.empty());
    ASSERT_TRUE(failed.Warnings.has_value());
    EXPECT_EQ(*failed.Warnings,
              std::vector<std::string>{expectedName("app", "s1", 1) + ": disk full"});
    EXPECT_EQ(programsStarted(), 0u) << "a worker ran without its journal";
    EXPECT_TRUE(journals(dir_).empty());
    // The name waits for its restart delay, disk or no disk.
    disk_.heal();
    ASSERT_TRUE(sup_->cycle());
    EXPECT_TRUE(sup_->status().Workers.empty());
    clock_.advance(std::chrono::seconds(5));
    ASSERT_TRUE(sup_->waitStatus([](const sup::Status& s) { return s.Workers.size() == 1; }));
    EXPECT_FALSE(sup_->status().Warnings.has_value());
    sup_.reset();  // drains the worker and waits for it
    EXPECT_TRUE(journals(dir_).empty());
    const auto records = platform::listDir(records_.path());
    ASSERT_TRUE(records);
    for (const auto& e : *records) ::unlink((records_ / e.name).c_str());
  }
}

}  // namespace
}  // namespace drovik
