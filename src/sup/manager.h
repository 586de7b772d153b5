#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "sup/cloud.h"
#include "sup/records.h"
#include "sup/signals.h"

namespace drovik::sup {

using SteadyTime = std::chrono::steady_clock::time_point;

// A spawned or re-adopted worker; also the content of its run journal. Guarded by Manager::mu.
struct Process : Worker {
  std::string DrainFile;
  std::string Device;
  int64_t OwnerPID = 0;
  std::string OwnerStart;
  std::string ProcessStart;
  // Not journalled:
  std::string journal;    // path of the journal file
  std::string signature;  // program signature it was started with; empty when re-adopted
  bool recovered = false;
  bool outputKept = false;  // re-adopted, and the output keeper still holds its output
  std::chrono::nanoseconds restartDelay{};  // of the program it runs, applied after an exit

  // Removes the drain file, then the journal, ignoring failures.
  void cleanup() const;
};

// A worker that should run in this cycle.
struct Desired {
  Worker worker;
  Plan plan;
  meta::Meta program;
  std::string signature;
};

// One release install. Guarded by Manager::mu.
struct Installation : InstallStatus {
  std::string dir;       // package directory once ready
  SteadyTime retryAt{};  // earliest next attempt after a failure
  base::Context::CancelFunc cancel;
};

// The supervisor: one per daemon. Owns the plans of the last heartbeat, the tracked workers, the
// release installs, restart times, warnings and sync status, and runs the sync cycle.
//
// Workers started in one cycle at most; the rest of the plans' wish starts in the next cycles.
inline constexpr size_t kMaxStartsPerCycle = 256;

// Threads: the main loop (Run), the child watcher's output and exit threads, the two install
// slots, and API handlers (Status, Reload). `mu` guards the changing state; nobody holds it while
// waiting for the network, the disk or a process: worker starts are prepared outside it and only
// published under it. Status() never takes `mu`: it returns the snapshot that every change of
// the state publishes before `mu` is released.
class Manager {
 public:
  // Builds the supervisor for the working directory `dir` and device name `name` (empty: the
  // DROVIK_NAME variable, else "cli@" and the host name). Creates `logs` and `.scene-runs`,
  // reads the device settings, probes runtimes and re-adopts journalled workers.
  // With `keepOutput`, workers' output goes through the output keeper of the working directory
  // (started when none runs), so that it outlives this daemon; without, or while no keeper can
  // be had, the daemon copies it itself.
  static base::Result<std::unique_ptr<Manager>> New(const std::string& dir, const std::string& name,
                                                    bool keepOutput = false);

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

  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }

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
  Report reportLocked() const REQUIRES(mu);
  void publishLocked() REQUIRES(mu) EXCLUDES(publishedMu_);
  // The plans of the last successful heartbeat; none before the first.
  const std::vector<Plan>& plansLocked() const REQUIRES(mu);
  void addWarningLocked(std::string text) REQUIRES(mu);

  // Re-adopts the live workers journalled for this device and drains them; cleans up after
  // dead ones. Runs during construction, before other threads exist.
  base::Error recoverProcesses() REQUIRES(mu);
  // Forgets re-adopted workers whose process has gone.
  void reapRecoveredLocked() REQUIRES(mu);
  // What the cycle needs of one release of the plans, worked out once for as long as the plans
  // hold it: its install key, and why this device cannot run it (validation).
  struct ReleaseFacts {
    std::shared_ptr<const Release> release;  // keeps the address of the key below in use
    std::string key;
    base::Error invalid;
  };
  // Brings releaseFacts_ up to the current plans: keeps what is known, adds new releases, drops
  // the others. Returns whether the plans' releases changed.
  bool updateReleaseFactsLocked() REQUIRES(mu);
  const ReleaseFacts& releaseFacts(const Release& r) const REQUIRES(mu);
  // Queues installs for the releases of the plans and cancels the others. A release this device
  // cannot run fails at once, without taking an install slot. Does nothing while the releases
  // stay the same and no failed install is due again.
  void prepareReleases(const base::Context& ctx, bool releasesChanged) REQUIRES(mu);
  // One install on an install slot: installs, records the outcome unless the record was
  // replaced or removed meanwhile, and wakes the loop.
  void installRelease(const base::Context& ctx, const Release& r, const std::string& key,
                      const std::shared_ptr<Installation>& record) EXCLUDES(mu);
  // Drains unwanted workers and decides which missing ones to start now; returns those, for
  // startWorkers() to start once the lock is released.
  std::vector<Desired> reconcileLocked() REQUIRES(mu);
  // The slots a plan keeps or adds, busy ones first.
  std::vector<int64_t> selectSlots(const Plan& plan) const REQUIRES(mu);
  // The program that runs a plan's workers, and whether the plan can run now.
  std::pair<meta::Meta, bool> planProgram(const Plan& plan) const REQUIRES(mu);
  // Starts the workers reconciliation chose, one after the other, until `ctx` ends; a failed
  // start becomes a warning of the cycle and postpones its name by the restart delay.
  void startWorkers(const base::Context& ctx, const std::vector<Desired>& starts) EXCLUDES(mu);
  // Starts one worker: creates it at its start gate, journals it durably, lets it run, then
  // registers and watches it. No worker program runs before its journal is on disk; on any
  // error nothing is left running or registered.
  base::Error spawn(const Desired& d) EXCLUDES(mu);
  // The bookkeeping once a spawned worker has ended and its output is copied (exit thread).
  void onWorkerExit(const std::shared_ptr<Process>& p, const base::Error& result) EXCLUDES(mu);
  // The output keeper's connection, made anew when the keeper has gone; null when output is
  // kept by the daemon itself. Main loop only.
  platform::KeeperClient* keeper();
  // Asks a worker to stop through its drain file, once.
  void drain(Process& p) REQUIRES(mu);
  void drainAllLocked() REQUIRES(mu);

  base::Mutex mu;

  // Set once by New and read without the lock.
  std::string dir_;
  std::string name_;
  std::string host_;
  Cloud cloud_;
  bool legacyDescriptors_ = false;
  RuntimeVersions runtimes_;
  std::string python_;
  WakeSignal wake_;
  std::string ownStart_;     // this daemon's process start stamp
  std::string holdJournal_;  // tests only: while this file exists, journal syncs wait
  bool keepOutput_ = false;

  std::optional<std::map<std::string, meta::Meta>> programs_ GUARDED_BY(mu);
  std::map<std::string, std::shared_ptr<Installation>> installed_ GUARDED_BY(mu);
  std::optional<std::vector<Plan>> plans_ GUARDED_BY(mu);
  std::map<const Release*, ReleaseFacts> releaseFacts_ GUARDED_BY(mu);
  SteadyTime nextRetry_ GUARDED_BY(mu) = SteadyTime::max();  // earliest retry of a failed install
  std::map<std::string, std::shared_ptr<Process>> workers_ GUARDED_BY(mu);
  std::map<std::string, SteadyTime> retry_ GUARDED_BY(mu);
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

  // Destroyed in reverse order: the install slots and then the watcher's threads have ended
  // before the state their callbacks touch goes away.
  std::unique_ptr<platform::ChildWatcher> watcher_;
  std::unique_ptr<platform::KeeperClient> keeper_;  // used by New and the main loop only
  JobQueue installs_{2};
};

}  // namespace drovik::sup
