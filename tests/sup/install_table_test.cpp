/*
 * Tests InstallTable with the fixture as its installer: each install call records its version and
 * blocks until the test queues an answer, the fixture closes, or the call's context is done. The
 * table's completion callback queues an outcome, and answer() passes it back through finish at the
 * test's chosen now_. Tests feed plan lists through track then prepare with cycle(), advance now_
 * to cross the retry delay, and read statuses. mu_ guards all shared queues, and cv_ wakes both
 * the test and the blocked installs.
 */
#include "sup/install_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "support/test_support.h"

namespace drovik::sup {
namespace {

using namespace std::chrono_literals;

// Long enough for an install that should not start to show that it did.
constexpr auto kSettle = 100ms;

// An install table whose installer is the test: each install waits until the test answers it.
class InstallTableTest : public ::testing::Test {
 protected:
  struct Call {
    std::string version;
    bool cancelled = false;
  };

  // Setting closing_ under the lock and waking every waiter lets installs blocked in install()
  // return before the table is destroyed, instead of waiting for an answer that never comes.
  ~InstallTableTest() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    table_.reset();
  }

  // Gives the release a 64-character hash and the runtime "node", which the table is built to
  // support.
  static std::shared_ptr<Release> release(const std::string& version) {
    auto r = std::make_shared<Release>();
    r->PackageID = "pkg";
    r->Version = version;
    r->Platform = "any";
    r->SHA256 = std::string(64, 'a');
    r->Size = 10;
    r->manifest.Entry = "main.js";
    r->manifest.Runtime = "node";
    r->manifest.Mode = "ndjson";
    return r;
  }
  // The scene id comes from the version, so each release gets a plan of its own.
  static Plan plan(std::shared_ptr<Release> r) {
    Plan p;
    p.AppID = "app";
    p.SceneID = "s-" + r->Version;
    p.release = std::move(r);
    return p;
  }

  // One cycle's part: the plans, then prepare() at `now`.
  void cycle(std::vector<Plan> plans) {
    const auto list = std::make_shared<const std::vector<Plan>>(std::move(plans));
    const bool changed = table_->track(list);
    table_->prepare(ctx_, *list, changed, now_);
  }

  // Waits until `n` installs have started (for at most `timeout`: a short one where fewer are
  // expected); returns the versions started so far, in order.
  std::vector<std::string> started(size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    // wait_for also returns on timeout, so callers check the size they get back.
    cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
    std::vector<std::string> out;
    for (const Call& c : calls_) out.push_back(c.version);
    return out;
  }
  // Lets the oldest unanswered install end with `result`, then records its outcome as the owner
  // would, at `now_`.
  bool answer(base::Result<std::string> result) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      answers_.push_back(std::move(result));
    }
    cv_.notify_all();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return !outcomes_.empty(); });
    if (outcomes_.empty()) return false;
    InstallTable::Outcome o = std::move(outcomes_.front());
    outcomes_.pop_front();
    lock.unlock();
    return table_->finish(o, now_);
  }
  const InstallStatus& status(size_t i = 0) {
    // The copy is kept in a member, so the returned reference stays valid until the next call.
    statuses_ = table_->statuses();
    return statuses_.at(i);
  }

  base::Result<std::string> install(const base::Context& ctx, const Release& r) {
    // The empty locked block orders the notify after any waiter has either checked its predicate
    // or begun waiting, so a cancellation cannot be missed.
    const auto sub = ctx.onDone([this] {
      { std::lock_guard<std::mutex> lock(mu_); }
      cv_.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu_);
    calls_.push_back({r.Version, false});
    cv_.notify_all();
    cv_.wait(lock, [&] { return closing_ || !answers_.empty() || ctx.done(); });
    // Closing or cancellation takes priority over an answer already queued.
    if (closing_ || ctx.done()) return base::Error("cancelled");
    base::Result<std::string> result = std::move(answers_.front());
    answers_.pop_front();
    return result;
  }
  void done(InstallTable::Outcome o) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      outcomes_.push_back(std::move(o));
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<base::Result<std::string>> answers_;
  std::deque<InstallTable::Outcome> outcomes_;
  bool closing_ = false;

  base::Context ctx_ = base::Context::background();
  // A fixed time that tests move forward by hand, so retry delays need no real waiting.
  SteadyTime now_ = std::chrono::steady_clock::now();
  std::vector<InstallStatus> statuses_;
  // Held in an optional so the destructor can destroy it after setting closing_, while the mutex
  // and queues it calls into still exist. The only runtime offered is node 20.0.0.
  std::optional<InstallTable> table_{
      std::in_place, [this](const base::Context& ctx, const Release& r) { return install(ctx, r); },
      [this](InstallTable::Outcome o) { done(std::move(o)); }, RuntimeVersions{{"node", "20.0.0"}}};
};

TEST_F(InstallTableTest, InstallsOnceAndThenRunsFromItsDirectory) {
  const auto r = release("1.0.0");
  cycle({plan(r)});
  EXPECT_EQ(started(1), std::vector<std::string>{"1.0.0"});
  EXPECT_EQ(status().Status, InstallState::installing);
  // While installing, the release has no package directory.
  EXPECT_EQ(table_->packageDir(*r), nullptr);
  cycle({plan(r)});  // the same release again: no second install
  ASSERT_TRUE(answer(std::string("/cache/files")));
  EXPECT_EQ(status().Status, InstallState::ready);
  ASSERT_NE(table_->packageDir(*r), nullptr);
  EXPECT_EQ(*table_->packageDir(*r), "/cache/files");
  cycle({plan(r)});
  // After "ready", a further cycle starts no second install.
  EXPECT_EQ(started(2, kSettle).size(), 1u);
}

// A change is judged by release identity: a new list holding the same release object is no change,
// but a copy with equal fields is one.
TEST_F(InstallTableTest, TrackTellsWhetherTheReleasesChanged) {
  const auto a = release("1.0.0"), b = release("2.0.0");
  const auto list = [](std::vector<Plan> plans) {
    return std::make_shared<const std::vector<Plan>>(std::move(plans));
  };
  const PlanList first = list({plan(a)});
  EXPECT_TRUE(table_->track(first));
  EXPECT_FALSE(table_->track(first)) << "the very same list";
  EXPECT_FALSE(table_->track(list({plan(a)}))) << "another list, the same release";
  EXPECT_TRUE(table_->track(list({plan(a), plan(b)}))) << "one release more";
  EXPECT_TRUE(table_->track(list({plan(b)}))) << "one release fewer";
  // A release read anew is another release, even with equal fields.
  EXPECT_TRUE(table_->track(list({plan(std::make_shared<Release>(*b))})));
}

TEST_F(InstallTableTest, AFailedInstallIsTriedAgainThirtySecondsLater) {
  const auto r = release("1.0.0");
  cycle({plan(r)});
  started(1);
  ASSERT_TRUE(answer(base::Error("下载返回 HTTP 500")));
  EXPECT_EQ(status().Status, InstallState::failed);
  EXPECT_EQ(status().Error, "下载返回 HTTP 500");
  EXPECT_EQ(table_->packageDir(*r), nullptr);
  // One millisecond short of the retry delay, neither the same release nor a fresh copy of it
  // starts a new install.
  now_ += kInstallRetry - 1ms;
  cycle({plan(r)});
  cycle({plan(std::make_shared<Release>(*r))});  // the same release read from a new reply
  EXPECT_EQ(started(2, kSettle).size(), 1u);
  now_ += 1ms;
  cycle({plan(r)});
  EXPECT_EQ(started(2).size(), 2u);
  // The retry moves the release back to installing and clears the old error.
  EXPECT_EQ(status().Status, InstallState::installing);
  EXPECT_EQ(status().Error, "");
  ASSERT_TRUE(answer(std::string("/cache/files")));
  EXPECT_EQ(status().Status, InstallState::ready);
}

TEST_F(InstallTableTest, AReleaseThisDeviceCannotRunFailsWithoutAnInstall) {
  auto r = release("1.0.0");
  r->manifest.Runtime = "python";
  cycle({plan(r)});
  EXPECT_EQ(status().Status, InstallState::failed);
  // The runtime is not among the offered ones, so the release fails without calling the installer,
  // and stays failed after the retry delay.
  EXPECT_EQ(status().Error, "缺少运行时 python");
  now_ += kInstallRetry;
  cycle({plan(r)});
  EXPECT_EQ(status().Status, InstallState::failed);
  EXPECT_TRUE(started(1, kSettle).empty());
  EXPECT_EQ(table_->packageDir(*r), nullptr);
}

TEST_F(InstallTableTest, TwoInstallsAtATimeInPlanOrder) {
  cycle({plan(release("1.0.0")), plan(release("2.0.0")), plan(release("3.0.0"))});
  // The first two run side by side, so either may begin first.
  std::vector<std::string> first = started(2);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::string>{"1.0.0", "2.0.0"}));
  // With two installs running, the third waits.
  EXPECT_EQ(started(3, kSettle).size(), 2u) << "a third install ran beside the two slots";
  ASSERT_TRUE(answer(std::string("/a")));
  const std::vector<std::string> all = started(3);
  ASSERT_EQ(all.size(), 3u);
  // The third starts only after one of the first two is answered.
  EXPECT_EQ(all[2], "3.0.0");
}

TEST_F(InstallTableTest, ReleasesNoPlanNamesAreCancelledAndTheirOutcomeIgnored) {
  const auto a = release("1.0.0"), b = release("2.0.0");
  cycle({plan(a), plan(b)});
  started(2);
  // Dropping release "a" from the plans removes its status and cancels its running install.
  cycle({plan(b)});  // a is gone: its running install is cancelled
  ASSERT_EQ(table_->statuses().size(), 1u);
  EXPECT_EQ(status().Version, "2.0.0");
  {
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 5s, [&] { return !outcomes_.empty(); }));
    InstallTable::Outcome o = std::move(outcomes_.front());
    outcomes_.pop_front();
    lock.unlock();
    EXPECT_TRUE(o.cancelled);
    // finish returns false for the cancelled outcome, so it is ignored.
    EXPECT_FALSE(table_->finish(o, now_));
  }
  // A plan whose program is marked missing installs nothing.
  Plan missing = plan(release("3.0.0"));
  // A plan marked as missing its program adds no status and starts no install.
  missing.MissingProgram = true;
  cycle({plan(b), missing});
  EXPECT_EQ(table_->statuses().size(), 1u);
}

TEST_F(InstallTableTest, StatusesAreSortedByPackageThenVersion) {
  auto z = release("1.0.0");
  z->PackageID = "zeta";
  cycle({plan(release("2.0.0")), plan(z), plan(release("10.0.0"))});
  std::vector<std::string> order;
  for (const InstallStatus& s : table_->statuses()) order.push_back(s.PackageID + "@" + s.Version);
  // Versions are compared as text, so "10.0.0" sorts before "2.0.0".
  EXPECT_EQ(order, (std::vector<std::string>{"pkg@10.0.0", "pkg@2.0.0", "zeta@1.0.0"}));
}

}  // namespace
}  // namespace drovik::sup
