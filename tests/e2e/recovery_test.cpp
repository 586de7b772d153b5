// A restarted daemon re-adopts and drains what its predecessor left running, and refuses to start
// over journals it cannot trust.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/json_writer.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/harness.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::DevServerProcess;

// Writes descriptor w for the test worker, plans two instances of it, and creates the .scene-runs
// journal directory at 0700 before any daemon starts.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::writeFile(dir_ / "w.worker.json", R"({"exec":")" + std::string(DROVIK_TEST_WORKER) +
                                                   R"(","taskTypes":["t"],"impleMethod":"m"})");
    dev_.writePlans(
        R"([{"appId":"app","sceneId":"s1","taskType":"t","impleMethod":"m","programKey":"w","minInstances":0,"maxInstances":2,"target":2}])");
    testing::makeDir(runs(), 0700);
  }

  std::string runs() const { return dir_ / ".scene-runs"; }

  // Environment from managedBy ties the daemon to dev_; WORKER_LEGACY_DESCRIPTORS is also set to
  // "1".
  DaemonProcess::Options options(const std::string& device = "dev-1") {
    DaemonProcess::Options o;
    o.dir = dir_.path();
    o.env = DaemonProcess::managedBy(dev_);
    o.env["WORKER_LEGACY_DESCRIPTORS"] = "1";
    o.args = {"-name", device};
    return o;
  }

  // Runs the daemon binary to completion on a free local port and returns its exit code and
  // output, for start-ups that must refuse.
  testing::ProcessResult startFails(const std::string& device = "dev-1") {
    return testing::runProcess(
        {testing::drovikBinary(), "daemon", "-dir", dir_.path(), "-addr",
         "127.0.0.1:" + std::to_string(testing::freePort()), "-name", device},
        testing::RunOptions{});
  }

  // A journal for process `pid`.
  void journal(const std::string& file, const std::string& name, int64_t pid,
               const std::string& device = "dev-1", const std::string& drainFile = "",
               int64_t owner = 999999, const std::string& processStart = "") {
    base::JsonWriter w;
    w.beginObject();
    w.key("name").string(name).key("appId").string("app").key("sceneId").string("s1");
    w.key("slot").integer(1).key("running").boolean(true).key("pid").integer(pid);
    w.key("drainFile").string(drainFile.empty() ? runs() + "/" + file + ".drain" : drainFile);
    w.key("device").string(device).key("ownerPid").integer(owner);
    if (!processStart.empty()) w.key("processStart").string(processStart);
    w.endObject();
    testing::writeFile(runs() + "/" + file + ".json", w.str(), 0600);
  }

  static base::Json status(DaemonProcess& d) {
    auto j = base::parseJson(d.api("GET", "/api/status").body);
    return j ? *j : base::Json::object();
  }

  testing::TempDir dir_;
  DevServerProcess dev_;
};

// The first daemon is SIGKILLed with its workers left running; they ignore drain and exit on their
// own later. The second daemon, whose plans are delayed 30s, adopts both workers, marks them
// draining and writes "drain\n" to each drain file. On SIGTERM it waits for them and leaves
// .scene-runs empty.
TEST_F(RecoveryTest, KilledDaemonsWorkersAreReadoptedDrainedAndCleanedUp) {
  // Workers that take a while to go, so that the new daemon is seen holding them.
  testing::writeFile(
      dir_ / "w.worker.json",
      R"({"exec":")" + std::string(DROVIK_TEST_WORKER) +
          R"(","args":["--ignore-drain","--exit-after","4000"],"taskTypes":["t"],"impleMethod":"m"})");
  std::vector<int> pids;
  {
    auto o = options();
    o.killLeftovers = false;  // its workers are left to the next daemon
    DaemonProcess first(o);
    ASSERT_TRUE(testing::waitUntil([&] { return status(first)["workers"].size() == 2; }, 20s));
    const base::Json ws = status(first)["workers"];
    // Each JSON pid converts to int on push_back.
    for (const auto& w : ws) pids.push_back(w["pid"]);
    // SIGKILL gives the first daemon no shutdown pass, so its journals remain.
    first.process().signal(SIGKILL);
    first.process().wait(5s);
  }
  for (int pid : pids) ASSERT_TRUE(platform::processAlive(pid));

  dev_.setMode(R"({"delay":"30s"})");  // keep the new daemon from planning anything meanwhile
  DaemonProcess second(options());
  const base::Json ws = status(second)["workers"];
  ASSERT_EQ(ws.size(), 2u);
  for (const auto& w : ws) {
    EXPECT_EQ(w["draining"], true);
    EXPECT_NE(std::find(pids.begin(), pids.end(), w["pid"].get<int>()), pids.end());
  }
  size_t drainFiles = 0;
  const auto entries = platform::listDir(runs());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    // Counts names ending in ".drain", which must be 6 or more characters long.
    if (e.name.size() > 6 && e.name.substr(e.name.size() - 6) == ".drain") {
      EXPECT_EQ(testing::readFileOrDie(runs() + "/" + e.name), "drain\n");
      ++drainFiles;
    }
  }
  EXPECT_EQ(drainFiles, 2u);
  // Once they have exited, the shutdown passes forget them and their files.
  second.process().signal(SIGTERM);
  EXPECT_EQ(second.process().wait(15s), 0);
  for (int pid : pids) EXPECT_FALSE(platform::processAlive(pid));
  // Nothing is left, the output keeper's files included once it has ended by itself.
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        auto left = platform::listDir(runs());
        return left && left->empty();
      },
      5s));
}

// While the first daemon is alive, a second one for dev-1 exits 1. Its stderr names the device and
// the first daemon's pid, and stdout stays empty.
TEST_F(RecoveryTest, LiveOwnerRefusesStartUp) {
  DaemonProcess first(options());
  ASSERT_TRUE(testing::waitUntil([&] { return status(first)["workers"].size() == 2; }, 20s));
  const testing::ProcessResult second = startFails();
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.err,
            "设备 dev-1 已由守护进程 PID " + std::to_string(first.process().pid()) + " 管理\n");
  EXPECT_EQ(second.out, "");
  // The first daemon and its workers are untouched.
  EXPECT_EQ(status(first)["workers"].size(), 2u);
  const base::Json ws = status(first)["workers"];
  // Untouched here means no "draining" key at all on the first daemon's workers.
  for (const auto& w : ws) EXPECT_FALSE(w.contains("draining"));
}

// Each case clears the runs directory and writes one bad journal, and start-up must then exit 1
// with a one-line error starting with the expected prefix. `alive` supplies a live pid, so
// failures stem from the journal's content and not from a dead process.
TEST_F(RecoveryTest, JournalsThatCannotBeTrustedRefuseStartUp) {
  testing::Background alive({"/bin/sleep", "60"});
  struct Case {
    std::string what;
    std::function<void()> write;
    std::string error;
  } cases[] = {
      {"malformed", [&] { testing::writeFile(runs() + "/a.json", "{not json", 0600); },
       "读取运行记录 a.json: "},
      {"pid 0", [&] { journal("b", "scene-x-1", 0); }, "无效运行记录 b.json"},
      {"no name", [&] { journal("c", "", alive.pid()); }, "无效运行记录 c.json"},
      {"drain file elsewhere",
       [&] { journal("d", "scene-x-1", alive.pid(), "dev-1", dir_ / "d.drain"); },
       "无效运行记录 d.json"},
      {"wrong extension",
       [&] { journal("e", "scene-x-1", alive.pid(), "dev-1", runs() + "/e.drained"); },
       "无效运行记录 e.json"},
  };
  for (const auto& c : cases) {
    const auto entries = platform::listDir(runs());
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) (void)platform::removeFile(runs() + "/" + e.name);
    c.write();
    const testing::ProcessResult r = startFails();
    EXPECT_EQ(r.exitCode, 1) << c.what;
    EXPECT_EQ(r.err.rfind(c.error, 0), 0u) << c.what << ": " << r.err;
    // The only newline must be the final character.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.what;
  }
}

// Journals for a dead pid, or for a live pid whose processStart stamp does not match, are removed
// along with their drain files. Another device's journal is kept and gets no drain file. Unrelated
// files like stray.tmp stay, and nothing is adopted.
TEST_F(RecoveryTest, GoneWorkersAreCleanedUpAndOtherDevicesLeftAlone) {
  testing::Background alive({"/bin/sleep", "60"});
  const int64_t dead = 999999;  // no such process
  journal("gone", "scene-gone-1", dead);
  testing::writeFile(runs() + "/gone.drain", "drain\n");
  journal("other", "scene-other-1", alive.pid(), "dev-2");
  journal("reused", "scene-reused-1", alive.pid(), "dev-1", "", 999999, "123@not-this-boot");
  testing::writeFile(runs() + "/stray.tmp", "partial");
  dev_.setMode(R"({"delay":"30s"})");
  DaemonProcess d(options());
  EXPECT_FALSE(testing::pathExists(runs() + "/gone.json"));
  EXPECT_FALSE(testing::pathExists(runs() + "/gone.drain"));
  EXPECT_TRUE(testing::pathExists(runs() + "/other.json"));  // another device's: untouched
  EXPECT_FALSE(testing::pathExists(runs() + "/other.drain"));
  EXPECT_FALSE(testing::pathExists(runs() + "/reused.json"));  // same id, another process
  EXPECT_TRUE(testing::pathExists(runs() + "/stray.tmp"));
  EXPECT_TRUE(status(d)["workers"].empty());
}

// A journal without processStart for a live sleep is adopted and drained. SIGTERM alone cannot
// finish, because sleep ignores the drain file; the daemon still runs 700ms later. Once the
// sleeper ends, the daemon exits 0 and removes both files.
TEST_F(RecoveryTest, AdoptedProcessWithoutStampIsDrainedAndReapedWhenItEnds) {
  auto sleeper =
      std::make_unique<testing::Background>(std::vector<std::string>{"/bin/sleep", "60"});
  const int pid = sleeper->pid();
  journal("s", "scene-s-1", pid);
  dev_.setMode(R"({"delay":"30s"})");
  DaemonProcess d(options());
  base::Json ws = status(d)["workers"];
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0]["pid"], pid);
  EXPECT_EQ(ws[0]["draining"], true);
  EXPECT_EQ(testing::readFileOrDie(runs() + "/s.drain"), "drain\n");
  // sleep ignores the drain file; ending it from outside lets the shutdown finish.
  d.process().signal(SIGTERM);
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(d.process().running());
  sleeper.reset();  // kills and reaps it
  EXPECT_EQ(d.process().wait(5s), 0);
  EXPECT_FALSE(testing::pathExists(runs() + "/s.json"));
  EXPECT_FALSE(testing::pathExists(runs() + "/s.drain"));
}

TEST_F(RecoveryTest, DrainFileIsNamedAfterTheJournalNotAfterWhatTheJournalSays) {
  // A link inside the runs directory makes "runs/link/../victim.drain" pass the directory check
  // as text while pointing elsewhere on disk.
  testing::makeDir(dir_ / "elsewhere/deep", 0755);
  // runs/link points at elsewhere/deep, so runs/link/../victim.drain resolves on disk to
  // elsewhere/victim.drain.
  std::filesystem::create_symlink(dir_ / "elsewhere/deep", runs() + "/link");
  auto sleeper =
      std::make_unique<testing::Background>(std::vector<std::string>{"/bin/sleep", "60"});
  journal("j", "scene-j-1", sleeper->pid(), "dev-1", runs() + "/link/../victim.drain");
  dev_.setMode(R"({"delay":"30s"})");
  DaemonProcess d(options());
  // The drain goes to runs/j.drain, named after the journal, and nothing is written to
  // elsewhere/victim.drain.
  EXPECT_EQ(testing::readFileOrDie(runs() + "/j.drain"), "drain\n");
  EXPECT_FALSE(testing::pathExists(dir_ / "elsewhere/victim.drain"));
  sleeper.reset();
  d.process().signal(SIGTERM);
  EXPECT_EQ(d.process().wait(5s), 0);
  EXPECT_FALSE(testing::pathExists(runs() + "/j.drain"));
}

}  // namespace
}  // namespace drovik
