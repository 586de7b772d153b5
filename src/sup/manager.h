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
#include "sup/cloud.h"
#include "sup/records.h"
#include "sup/signals.h"

namespace drovik::sup {

using SteadyTime = std::chrono::steady_clock::time_point;

// Runtime name to version ("" for the built-in native runtime).
using RuntimeVersions = std::map<std::string, std::string>;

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
  meta::Meta program;  // the program it runs, for the restart delay after an exit

  // Removes the drain file, then the journal, ignoring failures.
  void cleanup() const;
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

  // Parts that the worker and package layers fill in; each expects mu held unless noted.
  base::Error recoverProcesses();  // during construction
  void reapRecoveredLocked();
  void prepareReleases(const base::Context& ctx);
  void reconcileLocked();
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
};

}  // namespace drovik::sup
