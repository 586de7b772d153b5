// Draining and cleaning up workers, and the worker-layer steps of the cycle.
#include "base/format.h"
#include "base/log.h"
#include "platform/platform.h"
#include "sup/manager.h"

namespace drovik::sup {

void Process::cleanup() const {
  (void)platform::removeFile(DrainFile);
  (void)platform::removeFile(journal);
}

void Manager::drain(Process& p) {
  if (p.Draining) return;
  if (base::Error err = platform::writeFile(p.DrainFile, "drain\n", 0600)) {
    base::logLine(base::format("无法排空 %s: %v", p.Name, err));
    return;
  }
  p.Draining = true;
}

// This build starts no workers and keeps no journals: nothing to re-adopt, reap or reconcile.
base::Error Manager::recoverProcesses() { return {}; }
void Manager::reapRecoveredLocked() {}
void Manager::reconcileLocked() {}
void Manager::prepareReleases(const base::Context&) {}

}  // namespace drovik::sup
