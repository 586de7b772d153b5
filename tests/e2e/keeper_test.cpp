// Workers outlive a killed daemon for real: the output keeper holds their output pipes, so
// printing workers keep printing into their logs until the next daemon re-adopts and drains them.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "platform/output_keeper.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/harness.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::DevServerProcess;

// Returns `s` as a quoted JSON string, so a manifest or script body can be embedded as the
// "content" value of an entry in the zip description passed to makeZip.
std::string jsonString(const std::string& s) {
  std::string out;
  base::appendJsonString(out, s);
  return out;
}

// Printing entries that finish when asked: Node.js through the drain line on standard input,
// Python through the drain file.
constexpr const char* kNodeEntry = R"(
let n = 0;
setInterval(() => console.log('node tick ' + (++n)), 50);
process.stdin.on('data', (d) => { if (String(d).includes('drain')) process.exit(0); });
)";
// Unlike the Node.js entry, this loop never reads standard input; it prints and flushes a line
// every 50 ms and stops only once the file named by VELKOR_DRAIN_FILE exists.
constexpr const char* kPythonEntry = R"(
import os, sys, time
n = 0
while not os.path.exists(os.environ["VELKOR_DRAIN_FILE"]):
    n += 1
    print("python tick", n, flush=True)
    time.sleep(0.05)
)";

// Writes `<dir>/<id>.zip` with two entries: worker.json, a manifest naming the entry file and
// runtime, and the entry file holding `content`. Only the two content values are escaped, so id,
// runtime and entry must not contain quotes.
void makePackage(const std::string& dir, const std::string& id, const std::string& runtime,
                 const std::string& entry, const std::string& content) {
  const std::string manifest = R"({"packageId":")" + id +
                               R"(","version":"1.0.0","platform":"any","entry":")" + entry +
                               R"(","runtime":")" + runtime + R"(","mode":"ndjson"})";
  testing::makeZip(R"({"entries":[{"name":"worker.json","content":)" + jsonString(manifest) +
                       R"(},{"name":")" + entry + R"(","content":)" + jsonString(content) + "}]}",
                   dir + "/" + id + ".zip");
}

// Builds one dev-server plan whose release points at the zip that makePackage made for the same
// id, named id plus ".zip". Its entry and runtime must match that manifest. With maxInstances and
// target both 1, each plan asks for a single worker.
std::string packagePlan(const std::string& scene, const std::string& id, const std::string& runtime,
                        const std::string& entry) {
  return R"({"appId":"app","sceneId":")" + scene +
         R"(","taskType":"t","impleMethod":"m","programKey":"","minInstances":0,"maxInstances":1,"target":1,"release":{"packageId":")" +
         id + R"(","version":"1.0.0","platform":"any","file":")" + id +
         R"(.zip","manifest":{"entry":")" + entry + R"(","runtime":")" + runtime +
         R"(","mode":"ndjson"}}})";
}

// Process ids of the output keepers serving `runsDir`.
std::vector<int> keepers(const std::string& runsDir) {
  std::vector<int> out;
  const auto found = testing::processesMatching([&](const std::vector<std::string>& argv) {
    // A keeper is recognised by an argument vector of exactly two items, its name and the runs
    // directory, so keepers serving other test directories are not counted.
    return argv.size() == 2 && argv[0] == platform::kOutputKeeperName && argv[1] == runsDir;
  });
  for (const auto& p : found) out.push_back(p.pid);
  return out;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  // Returns -1 when stat fails, for example before the log exists, so a missing log never passes
  // the "> 0" wait below.
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Falls back to an empty object when the body does not parse. Callers that use value() with
// defaults then get those defaults; for example, a missing "workers" yields an empty array.
base::Json status(DaemonProcess& d) {
  auto j = base::parseJson(d.api("GET", "/api/status").body);
  return j ? *j : base::Json::object();
}

TEST(OutputKeeper, PrintingWorkersSurviveAKilledDaemonAndKeepTheirLogs) {
  testing::TempDir dir, packages;
  makePackage(packages.path(), "node-ticker", "node", "main.cjs", kNodeEntry);
  makePackage(packages.path(), "py-ticker", "python", "main.py", kPythonEntry);
  testing::writeFile(
      dir / "sh.worker.json",
      R"({"exec":"/bin/sh","args":["-c","while [ ! -e \"$VELKOR_DRAIN_FILE\" ]; do echo shell tick; sleep 0.05; done"],"taskTypes":["t"],"impleMethod":"m"})");
  DevServerProcess dev(
      "[" + packagePlan("node", "node-ticker", "node", "main.cjs") + "," +
          packagePlan("py", "py-ticker", "python", "main.py") +
          R"(,{"appId":"app","sceneId":"sh","taskType":"t","impleMethod":"m","programKey":"sh","minInstances":0,"maxInstances":1,"target":1}])",
      packages.path());
  DaemonProcess::Options o;
  o.dir = dir.path();
  o.env = DaemonProcess::managedBy(dev);
  o.env["WORKER_LEGACY_DESCRIPTORS"] = "1";
  o.args = {"-name", "dev-1"};
  o.packages = true;
  o.killLeftovers = true;
  const std::string runs = dir / ".scene-runs";

  std::map<std::string, int> pids;  // worker name -> pid
  {
    auto first = o;
    first.killLeftovers = false;
    DaemonProcess d(first);
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          // The map is rebuilt on every poll, so a worker restarted under a new pid replaces its
          // stale entry. Three names are expected, one per plan: node, py and sh.
          pids.clear();
          for (const auto& w : status(d).value("workers", base::Json::array())) {
            pids[w.value("name", "")] = w.value("pid", 0);
          }
          return pids.size() == 3;
        },
        30s))
        << status(d).dump() << d.process().err();
    // A single keeper serves all three workers of this runs directory.
    ASSERT_EQ(keepers(runs).size(), 1u);
    // Each has printed something before the daemon goes.
    for (const auto& [name, pid] : pids) {
      ASSERT_TRUE(
          testing::waitUntil([&] { return fileSize(dir / ("logs/" + name + ".log")) > 0; }, 10s))
          << name;
    }
    // SIGKILL gives the daemon no chance to stop its workers or their output, so from here on the
    // logs keep growing only through the keeper.
    d.process().signal(SIGKILL);
    d.process().wait(5s);
  }

  std::map<std::string, int64_t> sizeAtKill;
  for (const auto& [name, pid] : pids) sizeAtKill[name] = fileSize(dir / ("logs/" + name + ".log"));
  // At about one line per 50 ms, five seconds give roughly 100 lines of ten or more bytes each,
  // well over the 100-byte growth checked below.
  std::this_thread::sleep_for(5s);  // no daemon for five seconds
  for (const auto& [name, pid] : pids) {
    EXPECT_TRUE(platform::processAlive(pid)) << name << " died without its daemon";
    EXPECT_GT(fileSize(dir / ("logs/" + name + ".log")), sizeAtKill[name] + 100)
        << name << ": what it printed meanwhile is not in its log";
  }

  // With an empty plan list the new daemon has nothing to keep, so every re-adopted worker should
  // be listed as draining and then exit.
  dev.writePlans("[]");
  DaemonProcess d(o);
  // Status is read once, right after start. A worker that has already exited is simply not listed,
  // so the loop checks only the workers still present.
  const base::Json s = status(d);
  for (const auto& w : s.value("workers", base::Json::array())) {
    EXPECT_TRUE(w.value("draining", false)) << w.dump();
  }
  for (const auto& [name, pid] : pids) {
    EXPECT_TRUE(testing::waitUntil([&] { return !platform::processAlive(pid); }, 15s))
        << name << " was not drained";
  }
  d.process().signal(SIGTERM);
  EXPECT_EQ(d.process().wait(15s), 0) << d.process().err();
  // The keeper must exit on its own within 5 seconds once its last worker and the daemon are gone.
  EXPECT_TRUE(testing::waitUntil([&] { return keepers(runs).empty(); }, 5s))
      << "a keeper outlived the last worker and the last daemon";
}

TEST(OutputKeeper, AKilledKeeperIsReplacedByTheNextDaemon) {
  testing::TempDir dir;
  // restartDelay of 1s lets the slot restart soon after the worker dies, well inside the 20-second
  // wait below.
  testing::writeFile(
      dir / "w.worker.json",
      R"({"exec":")" + std::string(DROVIK_TEST_WORKER) +
          R"(","args":["--tick","50"],"taskTypes":["t"],"impleMethod":"m","restartDelay":"1s"})");
  DevServerProcess dev(
      R"([{"appId":"app","sceneId":"s","taskType":"t","impleMethod":"m","programKey":"w","minInstances":0,"maxInstances":1,"target":1}])");
  DaemonProcess::Options o;
  o.dir = dir.path();
  o.env = DaemonProcess::managedBy(dev);
  o.env["WORKER_LEGACY_DESCRIPTORS"] = "1";
  o.args = {"-name", "dev-1"};
  const std::string runs = dir / ".scene-runs";
  DaemonProcess d(o);
  ASSERT_TRUE(testing::waitUntil([&] { return status(d)["workers"].size() == 1; }, 15s));
  const auto first = keepers(runs);
  ASSERT_EQ(first.size(), 1u);
  // Killing the keeper breaks the worker's output: the worker dies of it, its slot restarts,
  // and the restart gets a new keeper.
  ::kill(first[0], SIGKILL);
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        const auto now = keepers(runs);
        // Success needs exactly one keeper whose pid differs from the killed one.
        return now.size() == 1 && now[0] != first[0];
      },
      20s))
      << d.process().err();
  // After the keeper is replaced, the restarted worker should be listed again.
  EXPECT_TRUE(testing::waitUntil([&] { return status(d)["workers"].size() == 1; }, 15s));
}

}  // namespace
}  // namespace drovik
