#include "sup/wake_signal.h"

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

}  // namespace drovik::sup
