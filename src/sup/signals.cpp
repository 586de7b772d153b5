#include "sup/signals.h"

namespace drovik::sup {

void WakeSignal::notify() {
  {
    std::lock_guard lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notify_all();
}

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point until, const base::Context& ctx) {
  bool ended = false;  // guarded by mu_
  // Declared before the lock, so the lock is released before the subscription ends.
  const auto sub = ctx.onDone([&] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return pending_ || ended; });
  if (!pending_) return false;
  pending_ = false;
  return true;
}

bool Semaphore::acquire(const base::Context& ctx) {
  bool ended = false;  // guarded by mu_
  const auto sub = ctx.onDone([&] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return free_ > 0 || ended; });
  if (ended) return false;
  --free_;
  return true;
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
