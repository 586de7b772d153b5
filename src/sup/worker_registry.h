#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "sup/clock.h"
#include "sup/disk.h"
#include "sup/journal.h"
#include "sup/records.h"

namespace drovik::sup {

// Tracked workers by name.
using WorkerMap = std::map<std::string, std::shared_ptr<Process>>;

// Whether process `pid` is alive and, when both stamps are known, started at `started`.
bool sameProcess(int64_t pid, const std::string& started);

// The workers one daemon tracks, by name: those it started and those it re-adopted from an
// earlier daemon's journals, with their drain files, and the names held back from starting
// (after an unrequested exit or a failed start, for the program's restart delay). It keeps the
// files of the runs directory in step: a drain file per drained worker, and journal and drain
// file gone once a worker is. Not thread-safe: the supervisor guards it with its lock.
class WorkerRegistry {
 public:
  // `runsDir`: the runs directory; `device`: this device's name (journals of other devices are
  // left alone); `disk` writes the drain files and must outlive the registry.
  WorkerRegistry(std::string runsDir, std::string device, const Disk& disk);

  // Re-adopts the live workers journalled for this device and drains them; cleans up after dead
  // ones. Refuses (an error) a journal it cannot read or trust, and a live one owned by another
  // live daemon than `self`.
  base::Error recover(int64_t self);
  // Forgets re-adopted workers whose process has gone.
  void reapRecovered();

  const WorkerMap& workers() const { return workers_; }
  // Registers a started worker under its name.
  void add(std::shared_ptr<Process> p);
  // Asks a worker to stop through its drain file, once. A drain file that cannot be written is
  // logged, and the worker is asked again next time.
  void drain(Process& p);
  void drainAll();
  // The bookkeeping once a worker has ended: forgets it, unless another worker has taken its name
  // meanwhile, and holds its name back for its restart delay from `now` unless it was drained.
  // Returns whether the exit was unrequested (not drained).
  bool exited(const std::shared_ptr<Process>& p, SteadyTime now);

  // Names held back from starting, until the time given.
  const std::map<std::string, SteadyTime>& heldBack() const { return heldBack_; }
  void holdBack(const std::string& name, SteadyTime until) { heldBack_[name] = until; }
  // Forgets the holds of `names`.
  void release(const std::vector<std::string>& names);

  // Notes which re-adopted workers' output the output keeper still holds, by run id.
  void markKept(const std::set<std::string>& runIds);
  // The workers as reported, by name.
  std::vector<Worker> statuses() const;

 private:
  const std::string runs_;
  const std::string device_;
  const Disk& disk_;
  WorkerMap workers_;
  std::map<std::string, SteadyTime> heldBack_;
};

}  // namespace drovik::sup
