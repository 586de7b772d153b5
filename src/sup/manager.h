#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/time.h"
#include "meta/meta.h"
#include "platform/output_keeper.h"
#include "platform/process.h"
#include "sup/clock.h"
#include "sup/cloud.h"
#include "sup/disk.h"
#include "sup/install_table.h"
#include "sup/launch.h"
#include "sup/planner.h"
#include "sup/records.h"
#include "sup/wake_signal.h"
#include "sup/worker_registry.h"

namespace drovik::sup {

// The supervisor: one per daemon. Runs the sync cycle: a heartbeat, then the plans it brings back
// turned into installs (the install table), drains and starts (the planner, carried out on the
// worker registry); and publishes the state as a snapshot for the local API.
//
// Threads: the main loop (Run), the child watcher's output and exit threads, the install table's
// two install slots, and API handlers (Status, StatusJson, Reload). `mu` guards the registry, the
// install table and the cycle's state; nobody holds it while waiting for the network, the disk
// or a process: worker starts are prepared outside it and only registered under it. Status()
// never takes `mu`: it returns the snapshot that every change of the state publishes before `mu`
// is released.
class Manager {
 public:
  struct Options {
    std::string dir;   // the working directory
    std::string name;  // the device name; empty: DROVIK_NAME, else "cli@" and the host name
    // Workers' output goes through the output keeper of the working directory (started when none
    // runs), so that it outlives this daemon; without, or while no keeper can be had, the daemon
    // copies it itself.
    bool keepOutput = false;
    const Clock* clock = nullptr;  // the system clock when null; must outlive the supervisor
    const Disk* disk = nullptr;    // the real disk when null; must outlive the supervisor
  };

  // Builds the supervisor: creates `logs` and `.scene-runs` in the working directory, reads the
  // device settings, probes runtimes and re-adopts journalled workers.
  static base::Result<std::unique_ptr<Manager>> New(const Options& options);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Runs cycles (at once, every 10 seconds, on every wake-up) until `ctx` ends; then drains every
  // worker and returns when none is left. Workers are never killed.
  void Run(const base::Context& ctx) EXCLUDES(mu);

  // A consistent snapshot for the local API; never waits for the supervisor lock.
  sup::Status Status() const;
  // The same snapshot as the local API sends it: its JSON and a line feed. Encoded once per
  // change of the state and shared by every reader after that; never waits for the supervisor
  // lock.
  std::shared_ptr<const std::string> StatusJson() const;
  // Requests an immediate cycle; never blocks.
  void Reload();

  const std::string& dir() const { return site_.dir; }
  const std::string& name() const { return site_.device; }

 private:
  Manager() = default;

  // Holds `mu` and publishes the status snapshot before releasing it, so that Status() always
  // shows the state as of the last release.
  class SCOPED_CAPABILITY StateLock {
   public:
    explicit StateLock(Manager& m) ACQUIRE(m.mu);
    ~StateLock() RELEASE();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

   private:
    Manager& m_;
  };

  void sync(const base::Context& ctx) EXCLUDES(mu);
  // Carries out the planner's decisions for the current plans: drains under the lock, and
  // returns the workers to start once it is released.
  std::vector<Desired> reconcileLocked() REQUIRES(mu);
  Report reportLocked() const REQUIRES(mu);
  void publishLocked() REQUIRES(mu) EXCLUDES(publishedMu_);
  // The plans of the last successful heartbeat; none before the first.
  const std::vector<Plan>& plansLocked() const REQUIRES(mu);
  void addWarningLocked(std::string text) REQUIRES(mu);
  // Records an install's outcome (install slot) and wakes the loop when it changed the table.
  void installEnded(InstallTable::Outcome outcome) EXCLUDES(mu);
  // Starts the chosen workers one after the other until `ctx` ends; a failed start becomes a
  // warning of the cycle and holds its name back by the restart delay.
  void startWorkers(const base::Context& ctx, const std::vector<Desired>& starts) EXCLUDES(mu);
  base::Error spawn(const Desired& d) EXCLUDES(mu);
  // The bookkeeping once a spawned worker has ended and its output is copied (exit thread).
  void workerEnded(const std::shared_ptr<Process>& p, const base::Error& result) EXCLUDES(mu);
  // The output keeper's connection, made anew when the keeper has gone; null when output is
  // kept by the daemon itself. Main loop only.
  platform::KeeperClient* keeper();

  base::Mutex mu;

  // Set once by New and read without the lock.
  LaunchSite site_;  // the working directory, the device and host names, this daemon's identity
  Cloud cloud_;
  bool legacyDescriptors_ = false;
  RuntimeVersions runtimes_;
  std::string python_;
  std::string hostScript_;
  const Clock* clock_ = nullptr;
  WakeSignal wake_;
  bool keepOutput_ = false;

  std::optional<WorkerRegistry> registry_ GUARDED_BY(mu);  // made by New
  std::optional<std::map<std::string, meta::Meta>> programs_ GUARDED_BY(mu);
  PlanList plans_ GUARDED_BY(mu);
  std::optional<std::vector<std::string>> warnings_ GUARDED_BY(mu);
  base::WallTime lastSync_ GUARDED_BY(mu) = base::kZeroTime;
  // The same moment on the steady clock, for the 60-second rule.
  SteadyTime lastSyncSteady_ GUARDED_BY(mu){};
  std::string lastError_ GUARDED_BY(mu);
  bool stopping_ GUARDED_BY(mu) = false;

  // The state as of the last release of `mu`. A new one is published only when the state
  // differs from it (its generation is one more); its JSON is encoded by the first reader.
  struct Published {
    sup::Status status;
    uint64_t generation = 0;
    mutable std::once_flag encoded;
    mutable std::shared_ptr<const std::string> json;
  };
  // Held only to copy or replace the pointer, never while building or encoding a snapshot. (Not
  // std::atomic<std::shared_ptr>: libstdc++ 12 releases its internal lock after a load with
  // relaxed ordering, so a load does not happen before the next store.)
  mutable base::Mutex publishedMu_;
  std::shared_ptr<const Published> published_ GUARDED_BY(publishedMu_);
  std::shared_ptr<const Published> snapshot() const EXCLUDES(publishedMu_);

  // Destroyed in reverse order: the watcher's threads end before the state their callbacks touch
  // goes away (the install slots end earlier still: ~Manager stops them).
  std::optional<InstallTable> installs_ GUARDED_BY(mu);  // made by New
  std::unique_ptr<platform::ChildWatcher> watcher_;
  std::unique_ptr<platform::KeeperClient> keeper_;  // used by New and the main loop only
};

}  // namespace drovik::sup
