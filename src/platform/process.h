#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace drovik::platform {

// A process to start.
struct SpawnSpec {
  // A bare name is looked up on the search path; a relative path with a directory part is taken
  // relative to `dir`. It is also the first element of the argument list.
  std::string exec;
  std::vector<std::string> args;  // after the program name
  std::string dir;                // working directory
  // "NAME=value" entries; when a name occurs more than once the last entry wins.
  std::vector<std::string> env;
};

// This process's environment as "NAME=value" entries.
std::vector<std::string> environment();

// The start stamp of process `pid`, or "" when it cannot be read. The same process always gives
// the same text, also across daemon restarts and steps of the wall clock; a new process under a
// reused id gives another.
std::string processStart(int64_t pid);

// Whether a process with id `pid` exists and has not ended (a zombie has ended). A process that
// exists but may not be signalled counts as alive.
bool processAlive(int64_t pid);

// Starts processes and watches them until they have ended and their output has been read to the
// end, on one thread for all of them: an idle child costs its descriptors and no thread.
class ChildWatcher {
 public:
  // Receives each piece of the child's output, in order. An error stops the copying and closes
  // the reading end, so the child's further writes fail.
  using OutputFn = std::function<base::Error(std::string_view)>;
  // Called once, after the child has exited and its output has ended (a descendant that keeps the
  // output open delays this until it closes it). The argument is empty for exit status 0 with
  // complete output; otherwise "exit status N", "signal: NAME", or the copying error.
  using DoneFn = std::function<void(base::Error)>;

  ChildWatcher();
  // Stops watching; children keep running. Callbacks are not called after this returns.
  ~ChildWatcher();
  ChildWatcher(const ChildWatcher&) = delete;
  ChildWatcher& operator=(const ChildWatcher&) = delete;

  // Starts `spec` with standard input from the null device, standard output and error joined into
  // one pipe, default signal dispositions, no inherited descriptors, as the leader of a new
  // process group. Returns its process id. The callbacks run on the watcher's thread; they may
  // take locks that callers of start() hold, since start() never waits for that thread.
  base::Result<int64_t> start(const SpawnSpec& spec, OutputFn onOutput, DoneFn onDone);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Resolves an executable: a name with a directory part is checked at that path; a bare name is
// searched on PATH. Returns the path found, or an error.
base::Result<std::string> lookPath(const std::string& name);

struct CaptureResult {
  int exitCode = -1;   // -1 when killed by a signal
  std::string output;  // standard output and error together
};

// Runs `exec` (a bare name is searched on PATH) with `args` in this process's directory and
// environment, capturing both output streams together, and waits for it. When `ctx` ends first
// the process is killed and the context's error returned.
base::Result<CaptureResult> runCapture(const base::Context& ctx, const std::string& exec,
                                       const std::vector<std::string>& args);

// Raises this process's open-file limit to its hard limit, so that many workers (three
// descriptors each) fit.
void raiseFileLimit();

}  // namespace drovik::platform
