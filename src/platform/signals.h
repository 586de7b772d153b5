#pragma once

#include <functional>
#include <memory>

#include "base/error.h"

namespace drovik::platform {

// A subscription to the interrupt and termination notifications (SIGINT, SIGTERM and SIGHUP, the
// terminal closed, on POSIX).
// While it exists, each notification calls `onSignal` on a thread of the watcher instead of
// ending the process. Create it before starting other threads: they inherit the subscription.
class InterruptWatcher {
 public:
  static base::Result<std::unique_ptr<InterruptWatcher>> start(std::function<void()> onSignal);
  ~InterruptWatcher();
  InterruptWatcher(const InterruptWatcher&) = delete;
  InterruptWatcher& operator=(const InterruptWatcher&) = delete;

  // Ends the subscription: from now on a notification has its default effect on the process
  // (ends it at once), including one that arrived but was not yet handled. Idempotent.
  void stop();

  struct Impl;

 private:
  explicit InterruptWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Writes to a closed pipe or socket fail with an error instead of ending the process (a daemon
// whose standard error went away must keep supervising). Started programs get the default back.
void ignoreBrokenPipes();

}  // namespace drovik::platform
