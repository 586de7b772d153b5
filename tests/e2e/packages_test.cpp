// Release packages from the development server: download checks, the cache, install scheduling,
// and packaged workers run by the real Node.js through the package host.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "platform/platform.h"
#include "sup/cache.h"
#include "sup/cloud.h"
#include "sup/download.h"
#include "support/harness.h"
#include "support/supervisor.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::DevServerProcess;

// An ndjson package: worker.json and a Node.js entry that prints its environment and waits for
// the drain line.
constexpr const char* kEntry = R"(
const readline = require('node:readline');
const pick = Object.fromEntries(Object.entries(process.env).filter(([k]) => k.startsWith('WORKER_') || k.startsWith('VELKOR_')));
console.log('ENV ' + JSON.stringify(pick));
console.log('ARGS ' + JSON.stringify(process.argv.slice(2)) + ' CWD ' + process.cwd());
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (JSON.parse(line).type === 'drain') { console.log('drained'); process.exit(0); }
});)";

// Quotes `s` as a JSON string literal by appending it to an empty buffer, so the manifest text and
// the entry script, with their quotes and newlines, can be embedded as "content" values in the zip
// description.
std::string jsonString(const std::string& s) {
  std::string out;
  base::appendJsonString(out, s);
  return out;
}

// Writes `file` into `dir`: a package with id `id` whose worker.json matches the release below.
void makePackage(const std::string& dir, const std::string& file, const std::string& id,
                 const std::string& args = R"(["--greet","hi"])") {
  // The manifest is built as raw text and `args` is spliced in unquoted, so it must already be
  // JSON, such as an array or null; the default yields "args":["--greet","hi"].
  const std::string manifest =
      R"({"packageId":")" + id +
      R"(","version":"1.0.0","platform":"any","entry":"lib/main.cjs","runtime":"node","mode":"ndjson","args":)" +
      args + "}";
  // makeZip is given a JSON description of the archive's two entries, worker.json and
  // lib/main.cjs, and writes the archive to dir/file.
  testing::makeZip(R"({"entries":[{"name":"worker.json","content":)" + jsonString(manifest) +
                       R"(},{"name":"lib/main.cjs","content":)" + jsonString(kEntry) + "}]}",
                   dir + "/" + file);
}

// Release record in the form the dev server's plans carry. Its manifest mirrors makePackage's
// worker.json, with the same default args, so a package and a release built with the same id and
// args agree. Tests that use other args pass them to both.
std::string releaseJson(const std::string& id, const std::string& file,
                        const std::string& args = R"(["--greet","hi"])") {
  return R"({"packageId":")" + id + R"(","version":"1.0.0","platform":"any","file":")" + file +
         R"(","manifest":{"entry":"lib/main.cjs","runtime":"node","mode":"ndjson","args":)" + args +
         "}}";
}

// One plan for `scene`, with min 0 and max 4 instances and an empty programKey. `target` sets the
// wanted instance count; 0 drains the scene's workers. The release object is embedded as raw JSON.
std::string planJson(const std::string& scene, const std::string& release, int target = 1) {
  return R"({"appId":"app","sceneId":")" + scene +
         R"(","taskType":"t","impleMethod":"m","programKey":"","minInstances":0,"maxInstances":4,"target":)" +
         std::to_string(target) + R"(,"release":)" + release + "}";
}

// Builds the in-process release for a zip already written to packagesDir. Digest and size are
// computed from that file, so a download passes both checks unless the server's package mode
// alters the body.
sup::Release releaseFor(const std::string& packagesDir, const std::string& id,
                        const std::string& file) {
  sup::Release r;
  r.PackageID = id;
  r.Version = "1.0.0";
  r.Platform = "any";
  const std::string content = testing::readFileOrDie(packagesDir + "/" + file);
  r.SHA256 = base::sha256Hex(content);
  r.Size = static_cast<int64_t>(content.size());
  // The download path is relative to the dev server's URL held in the Cloud.
  r.DownloadPath = "/api/packages/" + file;
  r.manifest.Entry = "lib/main.cjs";
  r.manifest.Runtime = "node";
  r.manifest.Mode = "ndjson";
  // These must equal makePackage's default args. FailuresLeaveNothingBehind changes them on a copy
  // to provoke a manifest mismatch.
  r.manifest.Args = std::vector<std::string>{"--greet", "hi"};
  return r;
}

// Runtime versions handed to sup::install by InstallTest; the node entry lets the node-runtime
// releases here install.
const sup::RuntimeVersions kCaps{{"node", "22.24.0"}, {"native", ""}};

// Runs sup::install directly, with no daemon, against a dev server that has no plans and serves
// packages_, which holds p.zip for package "pkg"; dir_ is the install root.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    makePackage(packages_.path(), "p.zip", "pkg");
    dev_ = std::make_unique<DevServerProcess>("[]", packages_.path());
    cloud_ = sup::Cloud{dev_->url(), dev_->token()};
  }
  // The context defaults to background; the lock test passes a cancellable one.
  base::Result<std::string> install(const sup::Release& r,
                                    const base::Context& ctx = base::Context::background()) {
    return sup::install(ctx, cloud_, dir_.path(), r, kCaps);
  }
  // Names in the cache root, or an empty vector when listDir fails, for example before any install
  // has created the root.
  std::vector<std::string> cacheEntries() {
    std::vector<std::string> out;
    if (auto e = platform::listDir(sup::cacheRoot(dir_.path()))) {
      for (const auto& x : *e) out.push_back(x.name);
    }
    return out;
  }
  testing::TempDir packages_, dir_;
  std::unique_ptr<DevServerProcess> dev_;
  sup::Cloud cloud_;
};

// Each case sets the server's package mode, downloads into a fresh 0600 file and expects the
// result's error text, where an empty string means success. The 302 and 404 cases fail on status,
// wrong-length fails the size check, and extra-byte and flip-byte fail the digest check. The
// no-length mode and the default mode both succeed.
TEST_F(InstallTest, DownloadChecks) {
  const sup::Release r = releaseFor(packages_.path(), "pkg", "p.zip");
  struct Case {
    std::string mode, error;
  } cases[] = {
      {R"({"status":302,"location":"/api/packages/p.zip"})", "下载返回 HTTP 302"},
      {R"({"status":404})", "下载返回 HTTP 404"},
      {R"({"body":"wrong-length"})", "下载大小与发布记录不符"},
      {R"({"body":"extra-byte"})", "下载完整性校验失败"},
      {R"({"body":"flip-byte"})", "下载完整性校验失败"},
      {R"({"body":"no-length"})", ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    dev_->setPackageMode(c.mode);
    testing::TempDir tmp;
    auto file = platform::File::create(tmp / "archive", 0600, true);
    ASSERT_TRUE(file);
    // The server counts requests. Exactly one more per call shows the 302's location is never
    // requested.
    const int before = dev_->downloads();
    EXPECT_EQ(sup::download(base::Context::background(), cloud_, r, *file).text(), c.error)
        << c.mode;
    EXPECT_EQ(dev_->downloads(), before + 1) << "a redirect is not followed";
  }
}

// Checks the layout cacheRoot/<sha256>/files, with a "verified" marker holding exactly the digest
// and no newline. The root and the entry are 0700 and files is 0755. A second install returns the
// same path without a second download.
TEST_F(InstallTest, InstallsOnceAndThenHitsTheCache) {
  const sup::Release r = releaseFor(packages_.path(), "pkg", "p.zip");
  const auto files = install(r);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ(*files, sup::cacheRoot(dir_.path()) + "/" + r.SHA256 + "/files");
  EXPECT_TRUE(testing::pathExists(*files + "/lib/main.cjs"));
  EXPECT_EQ(testing::readFileOrDie(sup::cacheRoot(dir_.path()) + "/" + r.SHA256 + "/verified"),
            r.SHA256);
  // Only the permission bits are compared, masked with 0777.
  struct stat st {};
  ::stat(sup::cacheRoot(dir_.path()).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((sup::cacheRoot(dir_.path()) + "/" + r.SHA256).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat((*files).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(dev_->downloads(), 1);
  EXPECT_EQ(*install(r), *files);
  EXPECT_EQ(dev_->downloads(), 1);
  // Only the entry, its marker and its lock file: no archive, no temporary directory.
  EXPECT_EQ(cacheEntries(), (std::vector<std::string>{r.SHA256, r.SHA256 + ".lock"}));
  // The entry directory holds exactly two names: files and the verified marker.
  auto inside = platform::listDir(sup::cacheRoot(dir_.path()) + "/" + r.SHA256);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->size(), 2u);
}

// A 500ms server delay keeps the first download in flight while the other installer waits on the
// digest's lock.
TEST_F(InstallTest, TwoInstallersOfOneDigestDownloadOnce) {
  const sup::Release r = releaseFor(packages_.path(), "pkg", "p.zip");
  dev_->setPackageMode(R"({"delay":"500ms"})");
  // Both results start as errors, so an assignment that never happens fails the asserts instead of
  // passing.
  base::Result<std::string> first = base::Error("unset"), second = base::Error("unset");
  // The thread writes `first` and the main thread writes `second`; join comes before either is
  // read.
  std::thread t([&] { first = install(r); });
  second = install(r);
  t.join();
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(dev_->downloads(), 1);  // the one that waited for the lock found the entry
}

// The test takes the digest's lock file itself, after creating the cache root at 0700, so any
// install of this release must wait.
TEST_F(InstallTest, WaitsForTheLockAndGivesUpWhenCancelled) {
  const sup::Release r = releaseFor(packages_.path(), "pkg", "p.zip");
  ASSERT_TRUE(platform::makeDirs(sup::cacheRoot(dir_.path()), 0700).ok());
  auto held = platform::tryLock(sup::cacheRoot(dir_.path()) + "/" + r.SHA256 + ".lock");
  // `held` must be a successful result that actually holds the lock; resetting it later releases
  // the lock.
  ASSERT_TRUE(held && *held);
  // Cancelled while waiting: the context's error at once, nothing changed.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  // Cancels after 300ms. The blocked install must return "context canceled" well within 1s and
  // must not download.
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(300ms);
    c();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto cancelled = install(r, ctx);
  canceller.join();
  EXPECT_EQ(cancelled.error().text(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(dev_->downloads(), 0);
  // Released later: the waiting install goes on.
  std::atomic<bool> done{false};
  base::Result<std::string> result = base::Error("unset");
  // A second waiter with a background context. After 400ms it has still not finished, which shows
  // it is blocked on the lock. Releasing `held` lets it download and succeed.
  std::thread waiter([&] {
    result = install(r);
    done = true;
  });
  std::this_thread::sleep_for(400ms);
  EXPECT_FALSE(done);
  held->reset();
  waiter.join();
  EXPECT_TRUE(result) << result.error().text();
}

// Appending a newline to the marker makes it differ from the digest. The next install downloads
// again, for a total of 2, and then fails to enable the entry, with a fixed error prefix. It
// neither rewrites the marker nor leaves a temporary directory behind.
TEST_F(InstallTest, DamagedEntryIsNeitherUsedNorRepaired) {
  const sup::Release r = releaseFor(packages_.path(), "pkg", "p.zip");
  ASSERT_TRUE(install(r));
  const std::string marker = sup::cacheRoot(dir_.path()) + "/" + r.SHA256 + "/verified";
  testing::writeFile(marker, r.SHA256 + "\n");
  const auto again = install(r);
  ASSERT_FALSE(again);
  // rfind(prefix, 0) == 0 is a starts-with test.
  EXPECT_EQ(again.error().text().rfind("启用缓存失败: ", 0), 0u) << again.error().text();
  EXPECT_EQ(dev_->downloads(), 2);
  EXPECT_EQ(testing::readFileOrDie(marker), r.SHA256 + "\n");  // left as it was
  // Temporary install directories carry the ".install-" prefix; none may remain.
  for (const auto& name : cacheEntries()) EXPECT_NE(name.rfind(".install-", 0), 0u) << name;
}

// Three failures, each checked for leftovers. A flipped byte fails the digest check. Args of
// {"--greet"} differ from worker.json's ["--greet","hi"] and fail the manifest comparison after
// unpacking. An unsupported platform fails on a fresh root.
TEST_F(InstallTest, FailuresLeaveNothingBehind) {
  sup::Release r = releaseFor(packages_.path(), "pkg", "p.zip");
  dev_->setPackageMode(R"({"body":"flip-byte"})");
  EXPECT_EQ(install(r).error().text(), "下载完整性校验失败");
  // Only the lock file remains; both releases share one digest, so they share this lock name.
  EXPECT_EQ(cacheEntries(), (std::vector<std::string>{r.SHA256 + ".lock"}));
  // A manifest that disagrees with the release: unpacked, compared, discarded.
  dev_->setPackageMode("{}");
  sup::Release other = r;
  other.manifest.Args = std::vector<std::string>{"--greet"};
  EXPECT_EQ(install(other).error().text(), "包内 worker.json 与云端发布清单不匹配");
  EXPECT_EQ(cacheEntries(), (std::vector<std::string>{r.SHA256 + ".lock"}));
  // A release this device cannot run touches nothing, not even the cache root.
  testing::TempDir fresh;
  sup::Release bad = r;
  bad.Platform = "windows-amd64";
  EXPECT_EQ(
      sup::install(base::Context::background(), cloud_, fresh.path(), bad, kCaps).error().text(),
      "不支持平台 windows-amd64");
  // The platform check comes before any filesystem work, so not even .package-cache exists under
  // the fresh root.
  EXPECT_FALSE(testing::pathExists(fresh / ".package-cache"));
}

// Runs real daemon processes with packages enabled. Each test creates dev_ itself, and must do so
// before options() dereferences it.
class PackagedWorkerTest : public ::testing::Test {
 protected:
  // Environment from managedBy ties the daemon to dev_; `name` is passed as -name, so two daemons
  // can share one directory under different device names.
  DaemonProcess::Options options(const std::string& name = "dev-1") {
    DaemonProcess::Options o;
    o.dir = dir_.path();
    o.env = DaemonProcess::managedBy(*dev_);
    o.args = {"-name", name};
    o.packages = true;
    return o;
  }
  // An unparseable status body becomes an empty object, so predicates see no fields and simply
  // keep waiting.
  static base::Json status(DaemonProcess& d) {
    auto j = base::parseJson(d.api("GET", "/api/status").body);
    return j ? *j : base::Json::object();
  }
  // Polls a fresh status until the predicate holds or the timeout passes, 30s by default.
  static bool waitStatus(DaemonProcess& d, const std::function<bool(const base::Json&)>& pred,
                         std::chrono::milliseconds timeout = 30s) {
    return testing::waitUntil([&] { return pred(status(d)); }, timeout);
  }
  testing::TempDir packages_, dir_;
  std::unique_ptr<DevServerProcess> dev_;
};

// A real Node.js entry runs through the host. The test checks its arguments, working directory and
// environment from its own printed lines, then drains it by lowering the target.
TEST_F(PackagedWorkerTest, RunsThroughTheHostWithThePackageEnvironmentAndDrains) {
  makePackage(packages_.path(), "p.zip", "pkg");
  dev_ = std::make_unique<DevServerProcess>("[" + planJson("s1", releaseJson("pkg", "p.zip")) + "]",
                                            packages_.path());
  DaemonProcess d(options());
  const base::Json first = status(d);
  EXPECT_EQ(first["runtimes"][0], "native");  // then node, and python where one is installed
  EXPECT_EQ(first["runtimes"][1], "node");
  EXPECT_EQ(first["runtimeVersions"]["node"], "22.24.0");
  ASSERT_TRUE(waitStatus(d, [](const base::Json& s) { return s["workers"].size() == 1; }))
      << status(d).dump();
  const base::Json s = status(d);
  EXPECT_EQ(s["releases"][0]["status"], "ready");
  const base::Json w = s["workers"][0];
  EXPECT_EQ(w["packageId"], "pkg");
  EXPECT_EQ(w["version"], "1.0.0");
  // The worker's name selects its log in /api/logs.
  const std::string name = w["name"];

  // The entry's output, through the host, in the worker's log.
  std::string log;
  // The log arrives as the "text" field, and is treated as empty when the field is absent; polling
  // stops once the entry's ARGS line appears.
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto j = base::parseJson(d.api("GET", "/api/logs?name=" + name).body);
        log = j && j->contains("text") ? (*j)["text"].get<std::string>() : "";
        return log.find("ARGS ") != std::string::npos;
      },
      20s))
      << log;
  // The worker's directory is .package-cache/<sha256 of p.zip>/files; the CWD and
  // WORKER_PACKAGE_DIR must both equal it.
  const std::string files = dir_.path() + "/.package-cache/" +
                            base::sha256Hex(testing::readFileOrDie(packages_ / "p.zip")) + "/files";
  // The host appends --name and the worker's name after the manifest's args.
  EXPECT_NE(log.find("ARGS [\"--greet\",\"hi\",\"--name\",\"" + name + "\"] CWD " + files),
            std::string::npos)
      << log;
  // The JSON after "ENV " runs to the end of its line. For example, with "ENV " at 10 and the
  // newline at 40, the substring takes 26 characters from 14.
  const size_t envAt = log.find("ENV ");
  ASSERT_NE(envAt, std::string::npos);
  auto env = base::parseJson(log.substr(envAt + 4, log.find('\n', envAt) - envAt - 4));
  ASSERT_TRUE(env) << log;
  EXPECT_EQ((*env)["WORKER_PACKAGE_ID"], "pkg");
  EXPECT_EQ((*env)["WORKER_PACKAGE_VERSION"], "1.0.0");
  EXPECT_EQ((*env)["WORKER_PACKAGE_DIR"], files);
  EXPECT_EQ((*env)["WORKER_PACKAGE_ENTRY"], "lib/main.cjs");
  EXPECT_EQ((*env)["WORKER_PACKAGE_RUNTIME"], "node");
  EXPECT_EQ((*env)["WORKER_PACKAGE_MODE"], "ndjson");
  // Args arrive as JSON text, not as a split list.
  EXPECT_EQ((*env)["WORKER_PACKAGE_ARGS"], R"(["--greet","hi"])");
  // The entry prints every WORKER_ variable, so a node-runtime worker must get no WORKER_PYTHON.
  EXPECT_FALSE(env->contains("WORKER_PYTHON"));
  EXPECT_EQ((*env)["WORKER_NAME"], name);

  // Lowering the target drains it: the host passes the request on and the worker exits.
  dev_->writePlans("[" + planJson("s1", releaseJson("pkg", "p.zip"), 0) + "]");
  d.api("POST", "/api/reload");
  ASSERT_TRUE(waitStatus(
      d, [](const base::Json& s) { return s["workers"].empty(); }, 20s));
  EXPECT_NE(d.api("GET", "/api/logs?name=" + name).body.find("drained"), std::string::npos);
  // The daemon's stderr must not contain the given text after this drain.
  EXPECT_EQ(d.process().err().find("已退出"), std::string::npos);
}

// For "null" and "[]" args, each case gets its own directories, server and daemon.
// WORKER_PACKAGE_ARGS must then be exactly the string "null" or "[]".
TEST_F(PackagedWorkerTest, ArgumentListsNullEmptyAndGiven) {
  for (const std::string args : {"null", "[]"}) {
    testing::TempDir pk, wd;
    makePackage(pk.path(), "p.zip", "pkg", args);
    DevServerProcess dev("[" + planJson("s1", releaseJson("pkg", "p.zip", args)) + "]", pk.path());
    DaemonProcess::Options o;
    o.dir = wd.path();
    o.env = DaemonProcess::managedBy(dev);
    o.packages = true;
    DaemonProcess d(o);
    ASSERT_TRUE(waitStatus(d, [](const base::Json& s) { return s["workers"].size() == 1; }));
    const std::string name = status(d)["workers"][0]["name"];
    std::string log;
    ASSERT_TRUE(testing::waitUntil(
        [&] {
          auto j = base::parseJson(d.api("GET", "/api/logs?name=" + name).body);
          log = j && j->contains("text") ? (*j)["text"].get<std::string>() : "";
          return log.find("ENV ") != std::string::npos;
        },
        20s));
    // Matched in the raw log text, where the value appears as a quoted JSON string.
    EXPECT_NE(log.find(R"("WORKER_PACKAGE_ARGS":")" +
                       (args == "null" ? std::string("null") : std::string("[]")) + "\""),
              std::string::npos)
        << log;
  }
}

// a and b are delayed 6s and hold both install slots. c asks for windows-amd64 and must fail
// within 4s, that is, before a slot frees, and it must never be downloaded.
TEST_F(PackagedWorkerTest, ReleaseTheDeviceCannotRunFailsAtOnceWithoutASlot) {
  for (const char* id : {"a", "b", "c"})
    makePackage(packages_.path(), std::string(id) + ".zip", id);
  dev_ = std::make_unique<DevServerProcess>("[]", packages_.path());
  dev_->setPackageMode(R"({"delay":"6s"})");  // a and b hold both install slots meanwhile
  std::string windowsOnly = releaseJson("c", "c.zip");
  // 16 is the length of "platform":"any", the text replaced.
  windowsOnly.replace(windowsOnly.find(R"("platform":"any")"), 16, R"("platform":"windows-amd64")");
  dev_->writePlans("[" + planJson("sa", releaseJson("a", "a.zip")) + "," +
                   planJson("sb", releaseJson("b", "b.zip")) + "," + planJson("sc", windowsOnly) +
                   "]");
  DaemonProcess d(options());
  ASSERT_TRUE(waitStatus(
      d,
      [](const base::Json& s) {
        // The third release in status is plan sc's, which the next lines confirm by packageId.
        return s["releases"].size() == 3 && s["releases"][2]["status"] == "failed";
      },
      4s))
      << status(d).dump();
  const base::Json s = status(d);
  EXPECT_EQ(s["releases"][2]["packageId"], "c");
  EXPECT_EQ(s["releases"][2]["error"], "不支持平台 windows-amd64");
  EXPECT_EQ(s["releases"][0]["status"], "installing");
  EXPECT_EQ(s["releases"][1]["status"], "installing");
  // The two slot downloads can start in either order, so the file names are sorted before
  // comparing.
  ASSERT_TRUE(testing::waitUntil([&] { return dev_->downloads() >= 2; }, 10s));
  std::vector<std::string> files = dev_->downloadedFiles();
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a.zip", "b.zip"}));  // never c
}

// Three releases with a 6s delay. Two downloads start, and a second later there are still two, so
// the third waits for a slot. Once a slot frees, the third download starts, its plan is removed,
// and the install is cancelled and leaves no cache entry.
TEST_F(PackagedWorkerTest, TwoInstallsAtATimeAndRemovedReleasesAreCancelled) {
  for (const char* id : {"a", "b", "c"})
    makePackage(packages_.path(), std::string(id) + ".zip", id);
  dev_ = std::make_unique<DevServerProcess>("[]", packages_.path());
  dev_->setPackageMode(R"({"delay":"6s"})");  // long enough to remove c while it downloads
  dev_->writePlans("[" + planJson("sa", releaseJson("a", "a.zip")) + "," +
                   planJson("sb", releaseJson("b", "b.zip")) + "," +
                   planJson("sc", releaseJson("c", "c.zip")) + "]");
  DaemonProcess d(options());
  ASSERT_TRUE(testing::waitUntil([&] { return dev_->downloads() >= 2; }, 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(dev_->downloads(), 2);  // the third waits for a slot
  const base::Json s = status(d);
  ASSERT_EQ(s["releases"].size(), 3u);
  for (const auto& r : s["releases"]) EXPECT_EQ(r["status"], "installing");
  ASSERT_TRUE(testing::waitUntil([&] { return dev_->downloads() == 3; }, 15s)) << d.process().err();

  // The one that waited for a slot (which one is not fixed) is dropped from the plans while it
  // downloads: cancelled, forgotten, nothing cached.
  const std::string late = dev_->downloadedFiles().back().substr(0, 1);
  std::string kept;
  // Rebuilds the plans without the late release, keeping scene "s"+id for the others.
  for (const std::string id : {"a", "b", "c"}) {
    if (id == late) continue;
    kept += (kept.empty() ? "" : ",") + planJson("s" + id, releaseJson(id, id + ".zip"));
  }
  dev_->writePlans("[" + kept + "]");
  d.api("POST", "/api/reload");
  // Waits until status lists only the two kept releases.
  ASSERT_TRUE(waitStatus(
      d,
      [&](const base::Json& s) {
        for (const auto& r : s["releases"]) {
          if (r["packageId"] == late) return false;
        }
        return s["releases"].size() == 2;
      },
      10s));
  // Once no ".install-" directory remains, the cancelled install has finished cleaning up, and its
  // digest must have no cache entry.
  const std::string lateDigest =
      base::sha256Hex(testing::readFileOrDie(packages_ / (late + ".zip")));
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        auto entries = platform::listDir(dir_ / ".package-cache");
        if (!entries) return false;
        for (const auto& e : *entries) {
          if (e.name.rfind(".install-", 0) == 0) return false;
        }
        return true;
      },
      10s));
  EXPECT_FALSE(testing::pathExists(dir_ / (".package-cache/" + lateDigest))) << late;
  // The two kept releases still install to ready.
  ASSERT_TRUE(waitStatus(d, [](const base::Json& s) {
    return s["releases"].size() == 2 && s["releases"][0]["status"] == "ready" &&
           s["releases"][1]["status"] == "ready";
  }));
}

// The names of process `pid`'s threads, each with how many threads carry it.
std::map<std::string, int> threadNames(int pid) {
  // Each entry under /proc/<pid>/task is one thread id; its comm file holds the thread name
  // followed by a newline. The map stays empty if the directory cannot be listed.
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::map<std::string, int> names;
  const auto entries = platform::listDir(tasks);
  if (!entries) return names;
  for (const auto& e : *entries) {
    // A thread that ends meanwhile has no name to read.
    const auto comm = platform::readFile(tasks + "/" + e.name + "/comm", 64);
    // When comm has no newline, find returns npos and substr keeps the whole text.
    if (comm) ++names[comm->substr(0, comm->find('\n'))];
  }
  return names;
}

// Sum of all counts, which is the number of threads read.
int total(const std::map<std::string, int>& names) {
  int n = 0;
  for (const auto& [name, count] : names) n += count;
  return n;
}

// Renders the map as "name xN " pairs for failure messages.
std::string describe(const std::map<std::string, int>& names) {
  std::string text;
  for (const auto& [name, n] : names) text += name + " x" + std::to_string(n) + " ";
  return text;
}

// 300 releases with distinct ids share one archive, a.zip, delayed 3s. Exactly two threads are
// named "install" and only two downloads start, so releases wait without getting a thread each.
TEST_F(PackagedWorkerTest, HundredsOfReleasesWaitForTheTwoInstallSlots) {
  makePackage(packages_.path(), "a.zip", "a");
  dev_ = std::make_unique<DevServerProcess>("[]", packages_.path());
  dev_->setPackageMode(R"({"delay":"3s"})");
  DaemonProcess d(options());
  // One heartbeat means the daemon is running, so the thread count taken next serves as its idle
  // baseline.
  ASSERT_TRUE(testing::waitUntil([&] { return dev_->heartbeats() >= 1; }, 10s));
  const int idle = total(threadNames(d.process().pid()));

  std::string plans;
  for (int i = 0; i < 300; ++i) {
    plans += (plans.empty() ? "" : ",") +
             planJson("s" + std::to_string(i), releaseJson("p" + std::to_string(i), "a.zip"));
  }
  dev_->writePlans("[" + plans + "]");
  d.api("POST", "/api/reload");
  ASSERT_TRUE(waitStatus(d, [](const base::Json& s) { return s["releases"].size() == 300; }));
  ASSERT_TRUE(testing::waitUntil([&] { return dev_->downloads() >= 2; }, 10s));
  // The releases share one archive, so the installs take turns on its cache lock, and an install
  // that got its turn unpacks on a second thread for a moment: count the slots by their name.
  const std::map<std::string, int> names = threadNames(d.process().pid());
  EXPECT_EQ(names.count("install") ? names.at("install") : 0, 2) << describe(names);
  // The allowance of 3 covers the two install threads plus the one that briefly unpacks.
  EXPECT_LE(total(names), idle + 3) << "no thread per release: " << describe(names);
  EXPECT_EQ(dev_->downloads(), 2);
}

// A server 500 fails the install. After the server recovers, cycles at 29s on the fake clock do
// not retry; at 30s the retry downloads, the worker starts, and the error clears.
TEST_F(PackagedWorkerTest, FailedInstallIsRetriedAfterThirtySeconds) {
  // The supervisor in this process, on a clock the test moves.
  makePackage(packages_.path(), "p.zip", "pkg");
  dev_ = std::make_unique<DevServerProcess>("[" + planJson("s1", releaseJson("pkg", "p.zip")) + "]",
                                            packages_.path());
  dev_->setPackageMode(R"({"status":500})");
  testing::FakeClock clock;
  testing::InProcessSupervisor sup(*dev_, {.dir = dir_.path(), .packages = true, .clock = &clock});
  // Status of the first release, or a default-constructed one while none is listed.
  const auto release = [&] {
    const sup::Status s = sup.status();
    return s.Releases.empty() ? sup::InstallStatus{} : s.Releases[0];
  };
  ASSERT_TRUE(sup.waitStatus([](const sup::Status& s) {
    return !s.Releases.empty() && s.Releases[0].Status == sup::InstallState::failed;
  }));
  EXPECT_EQ(release().Error, "下载返回 HTTP 500");
  dev_->setPackageMode("{}");
  // Cycles before the 30 seconds do not try again.
  clock.advance(29s);
  // Three cycles at 29s all succeed but leave the download count at 1, so the retry waits on the
  // clock and not on the number of cycles.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sup.cycle());
  EXPECT_EQ(dev_->downloads(), 1);
  EXPECT_EQ(release().Status, sup::InstallState::failed);
  clock.advance(1s);
  ASSERT_TRUE(sup.waitStatus([](const sup::Status& s) { return s.Workers.size() == 1; }));
  EXPECT_EQ(dev_->downloads(), 2);
  EXPECT_EQ(release().Status, sup::InstallState::ready);
  EXPECT_EQ(release().Error, "");
}

// Daemon b starts on a's directory while a's delayed download is in flight. b waits on the cache
// lock and reaches ready without a second download, and each daemon then runs one worker.
TEST_F(PackagedWorkerTest, SecondDaemonOnTheSameDirectoryWaitsThenHitsTheCache) {
  makePackage(packages_.path(), "p.zip", "pkg");
  dev_ = std::make_unique<DevServerProcess>("[" + planJson("s1", releaseJson("pkg", "p.zip")) + "]",
                                            packages_.path());
  dev_->setPackageMode(R"({"delay":"2s"})");
  DaemonProcess a(options("dev-a"));
  ASSERT_TRUE(testing::waitUntil([&] { return dev_->downloads() == 1; }, 10s));
  DaemonProcess b(options("dev-b"));
  ASSERT_TRUE(waitStatus(b, [](const base::Json& s) {
    return !s["releases"].empty() && s["releases"][0]["status"] == "ready";
  }));
  EXPECT_EQ(dev_->downloads(), 1);
  EXPECT_TRUE(waitStatus(a, [](const base::Json& s) { return s["workers"].size() == 1; }));
  EXPECT_TRUE(waitStatus(b, [](const base::Json& s) { return s["workers"].size() == 1; }));
}

}  // namespace
}  // namespace drovik
