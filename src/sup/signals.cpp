#include "sup/signals.h"

namespace drovik::sup {

void WakeSignal::notify() {
  {
    base::MutexLock lock(mu_);
    if (pending_) return;
    pending_ = true;
  }
  cv_.notifyAll();
}

bool WakeSignal::waitUntil(std::chrono::steady_clock::time_point until, const base::Context& ctx) {
  // Only the main loop waits, so one flag for "its context ended" is enough. The subscription
  // outlives the lock below: its callback may still need the mutex while it is being removed.
  {
    base::MutexLock lock(mu_);
    ended_ = false;
  }
  const auto sub = ctx.onDone([this] {
    {
      base::MutexLock lock(mu_);
      ended_ = true;
    }
    cv_.notifyAll();
  });
  base::MutexLock lock(mu_);
  while (!pending_ && !ended_ && cv_.waitUntil(lock, until)) {
  }
  const bool taken = pending_;
  pending_ = false;
  return taken;
}

void JobQueue::post(std::function<void()> job) {
  base::MutexLock lock(mu_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  // A thread for every job no idle thread will take, up to the number of slots.
  if (static_cast<int>(jobs_.size()) > idle_ && static_cast<int>(threads_.size()) < slots_) {
    threads_.emplace_back([this] { serve(); });
  } else {
    cv_.notifyOne();
  }
}

void JobQueue::serve() {
  for (;;) {
    std::function<void()> job;
    {
      base::MutexLock lock(mu_);
      ++idle_;
      while (!stopping_ && jobs_.empty()) cv_.wait(lock);
      --idle_;
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

JobQueue::~JobQueue() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  cv_.notifyAll();
  for (auto& t : threads) t.join();
}

}  // namespace drovik::sup
