// The supervisor's promises under stress: no worker lost, duplicated or killed when the daemon is
// killed at random moments; a worker whose log cannot be written keeps running; the daemon keeps
// serving when it runs out of descriptors and answers while a worker start waits for the disk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "base/json_read.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "sup/records.h"
#include "support/harness.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::DevServerProcess;

// A live process of the test worker started by this test (its arguments carry `tag`).
struct WorkerProcess {
  int pid;
  std::string name;  // the value after --name
};

// Every live process whose command line holds `tag` as an argument.
std::vector<WorkerProcess> liveWorkers(const std::string& tag) {
  std::vector<WorkerProcess> out;
  const auto found = testing::processesMatching([&](const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), tag) != argv.end();
  });
  for (const auto& p : found) {
    WorkerProcess w{p.pid, ""};
    for (size_t i = 0; i + 1 < p.argv.size(); ++i) {
      if (p.argv[i] == "--name") w.name = p.argv[i + 1];
    }
    out.push_back(w);
  }
  return out;
}

// Worker names held by more than one live process.
std::set<std::string> duplicates(const std::vector<WorkerProcess>& live) {
  std::map<std::string, int> count;
  std::set<std::string> dup;
  for (const auto& w : live) {
    if (++count[w.name] > 1) dup.insert(w.name);
  }
  return dup;
}

// Process ids named by the journals in `runs`.
std::set<int> journalledPids(const std::string& runs) {
  std::set<int> pids;
  auto entries = platform::listDir(runs);
  if (!entries) return pids;
  for (const auto& e : *entries) {
    if (!e.name.ends_with(".json")) continue;
    auto text = platform::readFile(runs + "/" + e.name, 1 << 20);
    if (!text) continue;
    auto j = base::parseJson(*text);
    if (j && j->contains("pid") && (*j)["pid"].is_number_integer()) {
      pids.insert((*j)["pid"].get<int>());
    }
  }
  return pids;
}

size_t countFiles(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  auto entries = platform::listDir(dir);
  if (!entries) return 0;
  for (const auto& e : *entries) n += e.name.ends_with(suffix) ? 1 : 0;
  return n;
}

base::Json status(DaemonProcess& d) {
  auto j = base::parseJson(d.api("GET", "/api/status").body);
  return j ? *j : base::Json::object();
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeDir(records_, 0755);
    tag_ = "lifecycle-" + std::to_string(::getpid()) + "-" + std::to_string(rand());
  }

  void TearDown() override {
    for (const auto& w : liveWorkers(tag_)) ::kill(w.pid, SIGKILL);
  }

  // A descriptor program of the test worker with `args` after the tag.
  void descriptor(const std::vector<std::string>& args) {
    std::string list = R"("--tag",")" + tag_ + R"(","--record",")" + records_ + "\"";
    for (const auto& a : args) list += ",\"" + a + "\"";
    testing::writeFile(dir_ / "w.worker.json", R"({"exec":")" + std::string(DROVIK_TEST_WORKER) +
                                                   R"(","args":[)" + list +
                                                   R"(],"taskTypes":["t"],"impleMethod":"m"})");
  }

  static std::string plan(const std::string& scene, int target) {
    return R"({"appId":"app","sceneId":")" + scene +
           R"(","taskType":"t","impleMethod":"m","programKey":"w","minInstances":0,"maxInstances":8,"target":)" +
           std::to_string(target) + "}";
  }

  DaemonProcess::Options options() {
    DaemonProcess::Options o;
    o.dir = dir_.path();
    o.env = DaemonProcess::managedBy(dev_);
    o.env["WORKER_LEGACY_DESCRIPTORS"] = "1";
    o.args = {"-name", "dev-1"};
    o.killLeftovers = false;  // the test accounts for every worker itself
    return o;
  }

  std::string runs() const { return dir_ / ".scene-runs"; }

  testing::TempDir dir_;
  std::string records_ = dir_ / "records";
  std::string tag_;
  DevServerProcess dev_;
};

TEST_F(LifecycleTest, KillNineLoopLeavesNoOrphanNoDuplicateAndKillsNoWorker) {
  const char* cyclesEnv = std::getenv("DROVIK_KILL_LOOP_CYCLES");
  const int cycles = cyclesEnv ? std::atoi(cyclesEnv) : 20;
  const char* seedEnv = std::getenv("DROVIK_KILL_LOOP_SEED");
  const unsigned seed = seedEnv ? static_cast<unsigned>(std::atoi(seedEnv)) : 20261215u;
  std::mt19937 rng(seed);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  std::set<int> orphans;             // workers seen running without a journal
  std::set<std::string> duplicated;  // names seen held by two live workers at once
  int notReadopted = 0;
  std::vector<WorkerProcess> leftBehind;  // live when the last daemon was killed
  const auto newPlan = [&] {
    // Printing workers: with the output keeper their pipes outlive every killed daemon.
    descriptor(
        {"--tick", "25", "--variant", pick(0, 1) ? "a" : "b"});  // a new variant: a new signature
    dev_.writePlans("[" + plan("s1", pick(0, 8)) + "," + plan("s2", pick(4, 8)) + "]");
  };
  newPlan();

  for (int cycle = 0; cycle < cycles; ++cycle) {
    DaemonProcess d(options());
    ASSERT_TRUE(d.process().running()) << d.process().err();

    // What the killed daemon left running is re-adopted and draining (or has already gone).
    const base::Json s = status(d);
    std::map<int, bool> draining;
    for (const auto& w : s.value("workers", base::Json::array())) {
      draining[w.value("pid", 0)] = w.value("draining", false);
    }
    for (const auto& w : leftBehind) {
      const bool listedDraining = draining.count(w.pid) && draining[w.pid];
      if (!listedDraining && platform::processAlive(w.pid)) {
        ++notReadopted;
        ADD_FAILURE() << "cycle " << cycle << ": worker " << w.pid << " was not re-adopted";
      }
    }

    // Kill it at a random moment: in the middle of a burst of starts (right after the first
    // new worker of the burst is seen running), or at any moment after a plan change, while
    // workers drain and their successors start.
    const size_t startedBefore = countFiles(records_, ".start");
    if (pick(0, 2) > 0) {
      newPlan();
      d.api("POST", "/api/reload");
    }
    if (pick(0, 2) > 0) {
      testing::waitUntil([&] { return countFiles(records_, ".start") > startedBefore; }, 3s, 1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 20)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 700)));
    }
    d.process().signal(SIGKILL);
    d.process().wait(10s);

    leftBehind = liveWorkers(tag_);
    const std::set<int> journalled = journalledPids(runs());
    for (const auto& w : leftBehind) {
      if (!journalled.count(w.pid) && orphans.insert(w.pid).second) {
        ADD_FAILURE() << "cycle " << cycle << ": worker " << w.pid << " runs without a journal";
      }
    }
    for (const auto& name : duplicates(leftBehind)) {
      if (duplicated.insert(name).second) {
        ADD_FAILURE() << "cycle " << cycle << ": " << name << " runs twice";
      }
    }
  }

  // A last daemon takes over, is asked for nothing, and stops gracefully.
  dev_.writePlans("[]");
  {
    DaemonProcess d(options());
    ASSERT_TRUE(testing::waitUntil([&] { return liveWorkers(tag_).empty(); }, 20s))
        << liveWorkers(tag_).size() << " workers still run";
    d.process().signal(SIGTERM);
    EXPECT_EQ(d.process().wait(20s), 0) << d.process().err();
  }
  const size_t started = countFiles(records_, ".start");
  const size_t ended = countFiles(records_, ".end");
  EXPECT_EQ(countFiles(runs(), ".json"), 0u) << "journals left behind";
  EXPECT_EQ(ended, started) << "workers that ended without being drained";
  std::printf(
      "kill -9 loop: seed %u, %d cycles, %zu workers started, orphans %zu, duplicates %zu, "
      "not re-adopted %d, killed %zu\n",
      seed, cycles, started, orphans.size(), duplicated.size(), notReadopted, started - ended);
  EXPECT_GT(started, 0u);
}

TEST_F(LifecycleTest, WorkerWhoseLogCannotBeWrittenKeepsRunningUntilDrained) {
  // Every write into this log fails (ENOSPC), from the first byte on.
  sup::Plan p;
  p.AppID = "app";
  p.SceneID = "s1";
  const std::string name = p.workerSlot("dev-1", 1).Name;
  testing::makeDir(dir_ / "logs", 0700);
  std::filesystem::create_symlink("/dev/full", dir_ / ("logs/" + name + ".log"));
  descriptor({"--output", "300000", "--tick", "10"});  // more than a pipe holds, then more
  dev_.writePlans("[" + plan("s1", 1) + "]");

  DaemonProcess d(options());
  int pid = 0;
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        for (const auto& w : status(d).value("workers", base::Json::array())) {
          pid = w.value("pid", 0);
        }
        return pid > 0;
      },
      10s));
  // Long enough for hundreds of failed writes and for a broken pipe to have shown.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(platform::processAlive(pid)) << d.process().err();
  EXPECT_EQ(d.process().err().find("已退出"), std::string::npos) << d.process().err();

  dev_.writePlans("[" + plan("s1", 0) + "]");
  d.api("POST", "/api/reload");
  ASSERT_TRUE(testing::waitUntil([&] { return !platform::processAlive(pid); }, 10s));
  EXPECT_TRUE(testing::pathExists(records_ + "/" + std::to_string(pid) + ".end"))
      << "the worker did not exit through its drain file";
  EXPECT_EQ(d.process().err().find("已退出"), std::string::npos) << d.process().err();
}

TEST_F(LifecycleTest, DaemonOutOfDescriptorsKeepsServingOnceConnectionsClose) {
  dev_.writePlans("[]");
  auto o = options();
  o.launcher = {"/usr/bin/prlimit", "--nofile=64:64", "--"};
  DaemonProcess d(o);
  ASSERT_EQ(d.api("GET", "/api/status").status, 200);

  const int port = std::stoi(d.addr().substr(d.addr().rfind(':') + 1));
  std::vector<int> socks;
  for (int i = 0; i < 100; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socks.push_back(s);
  }
  ASSERT_TRUE(d.process().waitForOutput("retrying", 10s)) << "descriptors never ran out";
  std::this_thread::sleep_for(1500ms);  // a full backoff period with no descriptor free
  EXPECT_TRUE(d.process().running()) << d.process().err();

  for (int s : socks) ::close(s);
  EXPECT_TRUE(testing::waitUntil([&] { return d.api("GET", "/api/status").status == 200; }, 10s));
  EXPECT_TRUE(d.process().running());
}

TEST_F(LifecycleTest, StatusAndShutdownAreAnsweredWhileAStartWaitsForItsJournal) {
  const std::string hold = dir_ / "hold";
  testing::writeFile(hold, "");
  descriptor({});
  dev_.writePlans("[" + plan("s1", 1) + "]");
  auto o = options();
  o.env["DROVIK_TEST_HOLD_JOURNAL"] = hold;
  o.killLeftovers = true;
  DaemonProcess d(o);
  ASSERT_TRUE(testing::waitUntil([&] { return testing::pathExists(hold + ".held"); }, 10s));

  const testing::HttpResult st = d.api("GET", "/api/status");
  EXPECT_EQ(st.status, 200) << st.body;
  const testing::HttpResult down = d.api("POST", "/api/shutdown");
  EXPECT_EQ(down.status, 200) << down.body;
  EXPECT_TRUE(testing::pathExists(hold)) << "answered only after the hold was released";

  // Released, the start completes, and the shutdown drains it.
  std::filesystem::remove(hold);
  EXPECT_EQ(d.process().wait(20s), 0) << d.process().err();
  EXPECT_TRUE(liveWorkers(tag_).empty());
  EXPECT_EQ(countFiles(runs(), ".json"), 0u);
}

}  // namespace
}  // namespace drovik
