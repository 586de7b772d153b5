#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace drovik::sup {

// A one-slot wake-up signal: notify() never waits, and a notification sent while one is pending is
// dropped, so any number of notifications during a cycle cause exactly one further cycle.
class WakeSignal {
 public:
  void notify();
  // Waits until a notification is pending (and takes it), `until` passes, or `ctx` ends.
  // Returns true when a notification was taken.
  bool waitUntil(std::chrono::steady_clock::time_point until, const base::Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A counting semaphore whose acquire gives up when a context ends.
class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}
  // Takes a slot; returns false (without a slot) when `ctx` ended first.
  bool acquire(const base::Context& ctx);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Threads that run to completion on their own and are joined, at the latest, when the group is
// destroyed.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  void start(std::function<void()> fn);

 private:
  struct Member {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Member> members_;
};

}  // namespace drovik::sup
