#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace drovik::sup {

// A fixed number of threads fed by a queue: jobs run in the order they were posted, at most
// `slots` at a time, however many are posted. Threads start with the first jobs that need them.
class JobQueue {
 public:
  // `name` names its threads; it is kept, not copied.
  JobQueue(int slots, const char* name) : slots_(slots), name_(name) {}
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  // Drops the jobs that have not started and waits for the running ones; later posts are
  // dropped too. Not from a job.
  void stop() EXCLUDES(mu_);
  ~JobQueue() { stop(); }

  void post(std::function<void()> job) EXCLUDES(mu_);

 private:
  void serve() EXCLUDES(mu_);

  const int slots_;
  const char* const name_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
  int idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

}  // namespace drovik::sup
