// The two install slots: a fixed number of threads fed by a queue.
#include "sup/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace drovik::sup {
namespace {

using namespace std::chrono_literals;

// Waits until `flag` is set or two seconds pass.
bool waitFor(const std::atomic<bool>& flag) {
  for (auto until = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(1ms)) {
    if (flag) return true;
  }
  return flag;
}

TEST(JobQueue, TwoJobsPostedTogetherRunTogetherAlsoOnceAThreadIsIdle) {
  JobQueue q(2, "test");
  std::atomic<bool> warmedUp{false};
  q.post([&] { warmedUp = true; });
  ASSERT_TRUE(waitFor(warmedUp));
  std::this_thread::sleep_for(20ms);  // its thread is idle now
  // Each of the two jobs finishes only once the other has started: one slot would deadlock.
  std::atomic<int> running{0};
  std::atomic<bool> bothRan{false}, firstSawSecond{false}, secondSawFirst{false};
  const auto job = [&](std::atomic<bool>& sawOther) {
    ++running;
    for (auto until = std::chrono::steady_clock::now() + 2s;
         running < 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    sawOther = running == 2;
    if (firstSawSecond && secondSawFirst) bothRan = true;
  };
  q.post([&] { job(firstSawSecond); });
  q.post([&] { job(secondSawFirst); });
  EXPECT_TRUE(waitFor(bothRan) || (firstSawSecond && secondSawFirst));
}

TEST(JobQueue, NeverMoreThreadsThanSlots) {
  JobQueue q(2, "test");
  std::atomic<int> running{0}, most{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 50; ++i) {
    q.post([&] {
      const int now = ++running;
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(2ms);
      --running;
      ++done;
    });
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       done < 50 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(done, 50);
  EXPECT_EQ(most, 2);
}

}  // namespace
}  // namespace drovik::sup
