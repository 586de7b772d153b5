/*
 * Runs posted jobs on at most slots_ worker threads, started lazily when queued jobs outnumber
 * idle threads. stop() discards queued jobs, wakes all workers and joins them after their current
 * jobs.
 */
#include "sup/job_queue.h"

#include "platform/platform.h"

namespace drovik::sup {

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
  platform::nameThisThread(name_);
  for (;;) {
    std::function<void()> job;
    {
      base::MutexLock lock(mu_);
      ++idle_;
      while (!stopping_ && jobs_.empty()) cv_.wait(lock);
      --idle_;
      // A stopping worker returns even if jobs remain; stop() has already cleared them.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void JobQueue::stop() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    jobs_.clear();
    threads.swap(threads_);
  }
  cv_.notifyAll();
  // Joined outside the lock, so a running job that calls post() does not deadlock.
  for (auto& t : threads) t.join();
}

}  // namespace drovik::sup
