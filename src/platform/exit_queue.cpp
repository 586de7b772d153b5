/*
 * Runs queued exit callbacks in order on one worker thread, which the first push starts through
 * the once flag. push appends under the mutex and wakes the thread; stop sets the flag, wakes the
 * thread and joins it.
 */
#include "platform/exit_queue.h"

#include "platform/platform.h"

namespace drovik::platform {

void ExitQueue::push(DoneFn done, base::Error result) {
  std::call_once(started_, [this] {
    thread_ = std::thread([this] {
      nameThisThread("exits");
      run();
    });
  });
  {
    base::MutexLock lock(mu_);
    if (stopping_) return;
    exits_.push_back({std::move(done), std::move(result)});
  }
  changed_.notifyOne();
}

void ExitQueue::stop() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  changed_.notifyAll();
  // Once started, the thread is joined exactly once: by the first stop() after it exists.
  std::call_once(started_, [] {});
  if (thread_.joinable()) thread_.join();
}

void ExitQueue::run() {
  for (;;) {
    Exit e;
    {
      base::MutexLock lock(mu_);
      while (!stopping_ && exits_.empty()) changed_.wait(lock);
      // Stopping takes priority over queued entries: whatever is still in the deque is dropped
      // rather than run.
      if (stopping_) return;
      e = std::move(exits_.front());
      exits_.pop_front();
    }
    // The lock is released first, so a callback may itself push without deadlocking.
    e.done(e.result);
  }
}

}  // namespace drovik::platform
