/*
 * Runs Manager against an in-process management server whose handler counts each request as a
 * heartbeat and answers with an empty plan list after delay_. SetUp points the manager URL and
 * token variables at that server and sets the name and legacy-descriptor variables to nullopt, so
 * each test controls them. The tests cover directory creation, name choice, the legacy switch,
 * stopping before or during a heartbeat, merged reloads and the descriptor report.
 */
#include "sup/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "net/http_server.h"
#include "platform/platform.h"
#include "support/harness.h"

namespace drovik::sup {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// A supervisor against a management server in this process.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ScopedEnv objects live in env_, so the overrides stay in force for the whole test.
    env_.push_back(std::make_unique<ScopedEnv>("VELKOR_MGR_URL", server_.url()));
    env_.push_back(std::make_unique<ScopedEnv>("VELKOR_MGR_TOKEN", "t"));
    env_.push_back(std::make_unique<ScopedEnv>("DROVIK_NAME", std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("WORKER_LEGACY_DESCRIPTORS", std::nullopt));
  }

  std::unique_ptr<Manager> make(const std::string& name = "") {
    auto m = Manager::New({.dir = dir_.path(), .name = name});
    EXPECT_TRUE(m) << m.error().text();
    return m ? std::move(*m) : nullptr;
  }

  testing::TempDir dir_;
  std::atomic<int> heartbeats_{0};
  std::chrono::milliseconds delay_{0};
  testing::InProcessServer server_{[this](const net::Request&) {
    ++heartbeats_;
    net::Reply r = net::jsonReply(200, R"({"plans":[]})");
    r.delay = delay_;
    return r;
  }};
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

TEST_F(ManagerTest, NewCreatesPrivateDirectoriesAndChoosesTheName) {
  auto m = make("given");
  EXPECT_EQ(m->name(), "given");
  for (const char* sub : {"logs", ".scene-runs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / sub).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    // Name precedence: an explicit name comes first, then DROVIK_NAME, then cli@ followed by the
    // host name.
    ScopedEnv name("DROVIK_NAME", "from-env");
    EXPECT_EQ(make("given")->name(), "given");
    EXPECT_EQ(make()->name(), "from-env");
  }
  EXPECT_EQ(make()->name(), "cli@" + *platform::hostName());
}

TEST_F(ManagerTest, LegacyModeOnlyForTheValueOne) {
  for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {"true", false}, {"", false}, {" 1", false}}) {
    // Only the exact string 1 turns legacy mode on; true, an empty value and a leading space all
    // leave it off.
    ScopedEnv legacy("WORKER_LEGACY_DESCRIPTORS", value);
    EXPECT_EQ(make()->Status().LegacyDescriptors, on) << value;
  }
  // The working directory's .env.local counts too.
  testing::writeFile(dir_ / ".env.local", "WORKER_LEGACY_DESCRIPTORS=1\n");
  EXPECT_TRUE(make()->Status().LegacyDescriptors);
}

TEST_F(ManagerTest, RunWithAnEndedContextSendsNothingAndReturns) {
  auto m = make();
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  m->Run(ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(heartbeats_, 0);
  EXPECT_TRUE(m->Status().Stopping);
}

TEST_F(ManagerTest, ReloadsDuringACycleCauseOneMoreCycle) {
  delay_ = 400ms;
  auto m = make();
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread loop([&, ctx = ctx] { m->Run(ctx); });
  ASSERT_TRUE(testing::waitUntil([&] { return heartbeats_ == 1; }, 5s));
  // The handler counts a heartbeat when the request arrives and then holds the reply for 400ms, so
  // these three reloads land during the first cycle. They must yield exactly one more cycle, with
  // no third heartbeat in the next 1.5s.
  m->Reload();
  m->Reload();
  m->Reload();
  ASSERT_TRUE(testing::waitUntil([&] { return heartbeats_ == 2; }, 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(heartbeats_, 2);
  const Status s = m->Status();
  EXPECT_NE(s.Plans, nullptr);
  EXPECT_NE(s.LastSync, base::kZeroTime);
  cancel();
  loop.join();
}

TEST_F(ManagerTest, StopDuringAHeartbeatStoresNothing) {
  delay_ = 20s;
  auto m = make();
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread loop([&, ctx = ctx] { m->Run(ctx); });
  ASSERT_TRUE(testing::waitUntil([&] { return heartbeats_ == 1; }, 5s));
  const auto start = std::chrono::steady_clock::now();
  // The reply is held for 20s, yet cancelling must end Run within 1s. The cycle never completed,
  // so no plans and no error are recorded.
  cancel();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const Status s = m->Status();
  EXPECT_EQ(s.Error, "");
  EXPECT_EQ(s.Plans, nullptr);
  EXPECT_TRUE(s.Stopping);
}

TEST_F(ManagerTest, ReportListsOnlyDescriptorsInLegacyMode) {
  testing::writeFile(dir_ / "b.worker.json", R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})");
  testing::writeFile(dir_ / "a.worker.json", R"({"exec":"x","taskTypes":["t"],"impleMethod":"m"})");
  testing::writeFile(dir_ / "bad.worker.json", R"({"exec":""})");
  // Legacy mode lists the two valid descriptors by key, a before b, although b was written first.
  // The file with only an empty exec becomes one warning naming it instead of a program.
  ScopedEnv legacy("WORKER_LEGACY_DESCRIPTORS", "1");
  auto m = make();
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  std::thread loop([&, ctx = ctx] { m->Run(ctx); });
  // LastSync leaving the zero time marks the end of the first cycle, so the report is complete by
  // then.
  ASSERT_TRUE(testing::waitUntil([&] { return m->Status().LastSync != base::kZeroTime; }, 5s));
  const Status s = m->Status();
  ASSERT_EQ(s.Programs.size(), 2u);
  EXPECT_EQ(s.Programs[0].Key, "a");
  EXPECT_EQ(s.Programs[1].Key, "b");
  ASSERT_TRUE(s.Warnings.has_value());
  EXPECT_EQ(*s.Warnings,
            std::vector<std::string>{"bad.worker.json: 需要 exec、taskTypes 和 impleMethod"});
  cancel();
  loop.join();
}

}  // namespace
}  // namespace drovik::sup
