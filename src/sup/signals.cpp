#include "sup/signals.h"

#include <optional>

namespace drovik::sup {

void WakeSignal::notify() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

namespace {

// Waits on `cv` until `ready()` holds, `until` (if any) passes or `ctx` ends, then returns
// `take(ended)` computed under `mu`. The lock is taken after the subscription, so it is released
// before the subscription ends: a callback running on another thread can still take `mu`.
template <class Ready, class Take>
auto waitOrEnd(std::mutex& mu, std::condition_variable& cv, const base::Context& ctx,
               std::optional<std::chrono::steady_clock::time_point> until, Ready ready, Take take) {
  bool ended = false;  // guarded by mu
  const auto sub = ctx.onDone([&] {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  const auto done = [&] { return ready() || ended; };
  if (until) {
    cv.wait_until(lock, *until, done);
  } else {
    cv.wait(lock, done);
  }
  return take(ended);
}

}  // namespace

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point until, const base::Context& ctx) {
  return waitOrEnd(
      mu_, cv_, ctx, until, [&] { return pending_; },
      [&](bool) {
        const bool taken = pending_;
        pending_ = false;
        return taken;
      });
}

bool Semaphore::acquire(const base::Context& ctx) {
  return waitOrEnd(
      mu_, cv_, ctx, std::nullopt, [&] { return free_ > 0; },
      [&](bool ended) {
        if (ended) return false;
        --free_;
        return true;
      });
}

void Semaphore::release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

void ThreadGroup::start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Join the members that have finished, so the group does not grow with every start.
  for (auto it = members_.begin(); it != members_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = members_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  members_.push_back(Member{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

ThreadGroup::~ThreadGroup() {
  std::vector<Member> members;
  {
    std::lock_guard lock(mu_);
    members.swap(members_);
  }
  for (auto& m : members) m.thread.join();
}

}  // namespace drovik::sup
