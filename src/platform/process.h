#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/unique_fd.h"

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

// A worker process that exists but has not run its program yet: it waits at a gate until open()
// is called. Its process id and start stamp are final from the start (running the program does
// not change them), so the caller can record both durably before the program runs. If this
// object goes before open() was called (or the whole daemon dies first), the gate closes, the
// child exits without ever running the program, and it is reaped: nothing is left behind.
class GatedChild {
 public:
  // Creates the child of `spec` with standard input from the null device, standard output and
  // error joined into one pipe, default signal dispositions, no inherited descriptors, as the
  // leader of a new process group. A program that cannot be found is reported here; nothing is
  // left running then.
  static base::Result<GatedChild> start(const SpawnSpec& spec);

  GatedChild(GatedChild&&) noexcept;
  GatedChild& operator=(GatedChild&&) noexcept;
  ~GatedChild();

  int64_t pid() const;
  // The reading end of the child's joined output.
  const UniqueFd& output() const;
  // Closes this process's copy of the output's reading end, for a child whose output another
  // process copies (the output keeper): the watcher then waits for its exit alone.
  void dropOutput();
  // Lets the child run its program and waits until it does. On an error (the program could not
  // be executed) the child has exited and been reaped.
  base::Error open();

  struct Impl;

 private:
  explicit GatedChild(std::unique_ptr<Impl> impl);
  friend class ChildWatcher;
  std::unique_ptr<Impl> impl_;
};

// Watches started children until they have ended and their output has been read to the end: one
// thread copies every child's output, and another runs the exit callbacks, so a callback that
// waits for a lock never holds up anybody's output.
class ChildWatcher {
 public:
  // Receives each piece of the child's output, in order. After it returns an error the rest of
  // the output is read and dropped, so the child never sees a broken pipe; the first error is
  // reported at the end.
  using OutputFn = std::function<base::Error(std::string_view)>;
  // Called once, after the child has exited and its output has ended (a descendant that keeps the
  // output open delays this until it closes it). The argument is empty for exit status 0 with
  // complete output; otherwise "exit status N", "signal: NAME", or the copying error.
  using DoneFn = std::function<void(base::Error)>;

  static base::Result<std::unique_ptr<ChildWatcher>> create();
  // Stops watching; children keep running. Callbacks are not called after this returns.
  ~ChildWatcher();
  ChildWatcher(const ChildWatcher&) = delete;
  ChildWatcher& operator=(const ChildWatcher&) = delete;

  // Watches `child`, whose gate has been opened. `onOutput` may be empty when the child's output
  // went elsewhere (GatedChild::dropOutput). Never waits for the watcher's threads, so it may
  // be called with locks held that the callbacks take.
  void watch(GatedChild child, OutputFn onOutput, DoneFn onDone);

  struct Impl;

 private:
  explicit ChildWatcher(std::unique_ptr<Impl> impl);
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
// the process is killed and the context's error returned. At most `keepAtMost` bytes of output are
// kept; the rest is read and dropped, so the process never blocks on a full pipe.
base::Result<CaptureResult> runCapture(const base::Context& ctx, const std::string& exec,
                                       const std::vector<std::string>& args, size_t keepAtMost);

// Raises this process's open-file limit to its hard limit, so that many workers (three
// descriptors each) fit.
void raiseFileLimit();

}  // namespace drovik::platform
