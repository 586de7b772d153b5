#pragma once

// Starting a worker with its contract: arguments, environment, log, journal, and the hand-over of
// its output to the output keeper or to the daemon's own copy.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/output_keeper.h"
#include "platform/process.h"
#include "sup/disk.h"
#include "sup/journal.h"
#include "sup/log_writer.h"
#include "sup/planner.h"

namespace drovik::sup {

// A worker's arguments: `args` with every "--name X" pair and "--name=..." argument removed and
// "{i}" and "{host}" replaced, then "--name" and the worker name.
std::vector<std::string> launchArgs(const std::optional<std::vector<std::string>>& args,
                                    const std::string& name, const std::string& host, int64_t slot);

// Where and for whom workers start.
struct LaunchSite {
  std::string dir;     // the working directory, with logs/ and .scene-runs/
  std::string device;  // this device's name
  std::string host;    // this machine's host name
  int64_t ownerPid = 0;
  std::string ownerStart;   // the daemon's process start stamp
  std::string holdJournal;  // tests only: see writeJournal()
  const Disk* disk = &realDisk();
};

class BothEnds;

// A worker started, journalled and running, still to be registered and watched.
struct Launched {
  std::shared_ptr<Process> process;
  platform::GatedChild child;
  std::shared_ptr<RotatingWriter> log;  // null when the output keeper writes the log
  std::shared_ptr<BothEnds> ends;
};

// Called once a worker has exited and its output is all copied, with the exit's result (or else
// the copy's error); on a watcher or keeper thread.
using EndedFn = std::function<void(const std::shared_ptr<Process>&, base::Error)>;

// Starts one worker: creates it at its start gate, hands its output to `keeper` (when given and
// it accepts) or else to its log, journals it durably, then lets it run. No worker program runs
// before its journal is on disk; on any error nothing is left running.
base::Result<Launched> launchWorker(const LaunchSite& site, const Desired& d,
                                    platform::KeeperClient* keeper, EndedFn ended);

// Hands a launched worker to `watcher`, which reports its exit and, unless the keeper holds its
// output, copies the output into the log.
void watchWorker(platform::ChildWatcher& watcher, Launched launched);

}  // namespace drovik::sup
