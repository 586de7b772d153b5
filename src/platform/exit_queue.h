#pragma once

// Runs the exit callbacks of watched children in order, on a thread of its own, so that a callback
// that waits for a lock never holds up the copying of anybody's output (process.h, ChildWatcher).

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"

namespace drovik::platform {

class ExitQueue {
 public:
  using DoneFn = std::function<void(base::Error)>;

  ExitQueue() = default;
  ~ExitQueue() { stop(); }
  ExitQueue(const ExitQueue&) = delete;
  ExitQueue& operator=(const ExitQueue&) = delete;

  // Calls `done(result)` after the callbacks pushed before it; the thread starts with the first.
  void push(DoneFn done, base::Error result);
  // Callbacks not yet run are dropped, and none runs once this returns. Idempotent.
  void stop();

 private:
  struct Exit {
    DoneFn done;
    base::Error result;
  };
  void run();

  base::Mutex mu_;
  std::deque<Exit> exits_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  base::CondVar changed_;
  std::once_flag started_;
  std::thread thread_;
};

}  // namespace drovik::platform
