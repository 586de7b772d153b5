#pragma once

#include <chrono>

#include "base/context.h"
#include "base/mutex.h"

namespace drovik::sup {

// A one-slot wake-up signal: notify() never waits, and a notification sent while one is pending is
// dropped, so any number of notifications during a cycle cause exactly one further cycle.
class WakeSignal {
 public:
  void notify() EXCLUDES(mu_);
  // Waits until a notification is pending (and takes it), `until` passes, or `ctx` ends.
  // Returns true when a notification was taken.
  bool waitUntil(std::chrono::steady_clock::time_point until, const base::Context& ctx)
      EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool pending_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;  // set by the waiting call's context subscription
};

}  // namespace drovik::sup
