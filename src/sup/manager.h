#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "meta/meta.h"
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
// Thread safety: Status() and Reload() may be called from any thread while Run() runs.
class Manager {
 public:
  // Builds the supervisor for the working directory `dir` and device name `name` (empty: the
  // DROVIK_NAME variable, else "cli@" and the host name). Creates `logs` and `.scene-runs`,
  // reads the device settings, probes runtimes and re-adopts journalled workers.
  static base::Result<std::unique_ptr<Manager>> New(const std::string& dir,
                                                    const std::string& name);

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Runs cycles (at once, every 10 seconds, on every wake-up) until `ctx` ends; then drains every
  // worker and returns when none is left. Workers are never killed.
  void Run(const base::Context& ctx);

  // A consistent snapshot for the local API.
  sup::Status Status();
  // Requests an immediate cycle; never blocks.
  void Reload();

  const std::string& dir() const { return dir_; }
  const std::string& name() const { return name_; }

 private:
  Manager() = default;

  void sync(const base::Context& ctx);
  Report reportLocked() const;  // REQUIRES: mu held
  // The plans of the last successful heartbeat; none before the first. REQUIRES: mu held.
  const std::vector<Plan>& plansLocked() const;

  // Re-adopts the live workers journalled for this device and drains them; cleans up after
  // dead ones. Runs during construction, before other threads exist.
  base::Error recoverProcesses();
  // Forgets re-adopted workers whose process has gone. REQUIRES: mu held.
  void reapRecoveredLocked();
  // Starts installs for the releases of the plans and cancels the others. REQUIRES: mu held.
  void prepareReleases(const base::Context& ctx);
  // One background install: waits for a download slot, installs, records the outcome unless the
  // record was replaced or removed meanwhile, and wakes the loop.
  void installRelease(const base::Context& ctx, const Release& r, const std::string& key,
                      const std::shared_ptr<Installation>& record);
  // Drains unwanted workers and starts missing ones. REQUIRES: mu held.
  void reconcileLocked();
  // The slots a plan keeps or adds, busy ones first. REQUIRES: mu held.
  std::vector<int64_t> selectSlots(const Plan& plan) const;
  // The program that runs a plan's workers, and whether the plan can run now. REQUIRES: mu held.
  std::pair<meta::Meta, bool> planProgram(const Plan& plan) const;
  // Starts one worker, journals it and watches it. REQUIRES: mu held.
  base::Error spawnLocked(const Desired& d);
  // The exit watcher's bookkeeping once a spawned worker has ended and its output is copied.
  void onWorkerExit(const std::shared_ptr<Process>& p, const base::Error& result);
  // Asks a worker to stop through its drain file, once. REQUIRES: mu held (or construction).
  void drain(Process& p);
  void drainAllLocked();

  std::mutex mu;

  // Set once by New and read without the lock.
  std::string dir_;
  std::string name_;
  std::string host_;
  Cloud cloud_;
  bool legacyDescriptors_ = false;
  RuntimeVersions runtimes_;
  std::string python_;
  Semaphore downloads_{2};
  WakeSignal wake_;

  // Guarded by mu.
  std::optional<std::map<std::string, meta::Meta>> programs_;
  std::map<std::string, std::shared_ptr<Installation>> installed_;
  std::optional<std::vector<Plan>> plans_;
  std::map<std::string, std::shared_ptr<Process>> workers_;
  std::map<std::string, SteadyTime> retry_;
  std::optional<std::vector<std::string>> warnings_;
  base::WallTime lastSync_ = base::kZeroTime;
  SteadyTime lastSyncSteady_{};  // the same moment on the steady clock, for the 60-second rule
  std::string lastError_;
  bool stopping_ = false;

  // Set once by New.
  std::string ownStart_;  // this daemon's process start stamp
  ThreadGroup installs_;  // install threads; joined before the state they touch goes away
  // Declared last so that it is destroyed first: its thread, which runs the exit bookkeeping,
  // has ended before the state that bookkeeping touches goes away.
  std::unique_ptr<platform::ChildWatcher> watcher_;
};

}  // namespace drovik::sup
