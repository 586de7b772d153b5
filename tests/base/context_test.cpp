#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace drovik::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildren) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_FALSE(child.done());
  EXPECT_TRUE(child.err().ok());
  cancelParent();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err().is(ErrorKind::kCancelled));
  EXPECT_EQ(child.err().text(), "context canceled");
  cancelParent();  // idempotent
  cancelChild();
}

TEST(Context, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  cancelChild();
  EXPECT_TRUE(child.done());
  EXPECT_FALSE(parent.done());
}

TEST(Context, ChildOfAnEndedParentStartsEnded) {
  auto [parent, cancel] = Context::withCancel(Context::background());
  cancel();
  auto [child, unused] = Context::withCancel(parent);
  EXPECT_TRUE(child.done());
}

TEST(Context, DeadlineEndsTheContextAndWaitsReturnAtIt) {
  // Read before the deadline is set: read after, a slow thread would see less than 50 ms pass.
  const auto start = Context::Clock::now();
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
  EXPECT_TRUE(ctx.waitFor(10s));
  EXPECT_GE(Context::Clock::now() - start, 50ms);
  EXPECT_TRUE(ctx.err().is(ErrorKind::kDeadlineExceeded));
  EXPECT_EQ(ctx.err().text(), "context deadline exceeded");
  // A child inherits the earlier deadline.
  auto [later, cancelLater] = Context::withTimeout(ctx, 1h);
  EXPECT_TRUE(later.done());
}

TEST(Context, WaitForTimesOutWhileTheContextRuns) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  EXPECT_FALSE(ctx.waitFor(20ms));
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_TRUE(ctx.waitFor(10s));
  t.join();
}

TEST(Context, SubscriptionsRunOnceAndNotAfterUnsubscribing) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<int> kept{0}, dropped{0};
  auto keep = ctx.onDone([&] { ++kept; });
  {
    auto drop = ctx.onDone([&] { ++dropped; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto afterEnd = ctx.onDone([&] { ++late; });  // runs at once on an ended context
  EXPECT_EQ(late, 1);
}

TEST(Context, UnsubscribingWhileAnotherCallbackRunsDropsItWithoutWaiting) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::atomic<bool> firstStarted{false}, released{false}, firstDone{false}, secondRan{false};
  auto first = ctx.onDone([&] {
    firstStarted = true;
    const auto until = Context::Clock::now() + 5s;
    while (!released && Context::Clock::now() < until) std::this_thread::sleep_for(1ms);
    firstDone = true;
  });
  auto second = std::make_unique<Context::Subscription>(ctx.onDone([&] { secondRan = true; }));
  std::thread canceller([cancel = cancel] { cancel(); });
  while (!firstStarted) std::this_thread::sleep_for(1ms);
  second.reset();  // must neither wait for the first callback nor let the second run later
  const bool returnedEarly = !firstDone;
  released = true;
  canceller.join();
  EXPECT_TRUE(returnedEarly);
  EXPECT_FALSE(secondRan);
}

TEST(Context, CallbackNeverRunsAfterItsSubscriptionIsGone) {
  // The callback writes into an object that dies right after the subscription: under the
  // sanitizers a late or still running callback shows as a use after free.
  for (int i = 0; i < 2000; ++i) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto target = std::make_unique<std::atomic<int>>(0);
    auto sub = std::make_unique<Context::Subscription>(ctx.onDone([t = target.get()] { ++*t; }));
    std::thread canceller([cancel = cancel] { cancel(); });
    sub.reset();
    target.reset();
    canceller.join();
  }
}

}  // namespace
}  // namespace drovik::base
