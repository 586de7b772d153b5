#pragma once

// How the daemon starts any process on Windows: CreateProcessW with an explicit list of the
// handles the child inherits (none but its standard streams), a UTF-16 environment block and a
// command line quoted so that CommandLineToArgvW gives back exactly our arguments.

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"
#include "platform/windows/win_util.h"

namespace drovik::platform::win {

struct SpawnRequest {
  std::string exec;               // the program's name for itself: the first command-line element
  std::string path;               // the program file to run (already looked up)
  std::vector<std::string> args;  // after the program name
  const std::vector<std::string>* env = nullptr;  // "NAME=value"; null: this process's own
  std::string dir;                                // working directory; empty: this process's own
  HANDLE output = nullptr;  // standard output and error; null: the null device
  bool detached = false;    // no console and no standard streams at all
  DWORD flags = 0;          // further creation flags, e.g. CREATE_SUSPENDED
  // Out of any job this process runs in, where that job allows it, so that the process outlives
  // this one even under a job that kills its processes when it closes.
  bool breakaway = false;
  bool hideWindow = false;  // SW_HIDE for a program that opens a window
};

struct Spawned {
  UniqueFd process;
  UniqueFd thread;
  DWORD pid = 0;
};

// Starts the process. Errors read `fork/exec PATH: reason`.
base::Result<Spawned> createProcess(const SpawnRequest& r);

// A pipe for a child's joined output: the reading end (opened for overlapped I/O, not inherited)
// and the writing end (inheritable, for the child's standard output and error).
struct OutputPipe {
  UniqueFd read;
  UniqueFd write;
};
base::Result<OutputPipe> makeOutputPipe();

// The executable `name` resolves to: a name with a directory part (or a drive) is checked there,
// relative ones against `dir` when given; a bare name is searched on PATH. A name without one of
// PATHEXT's extensions gets each of them tried.
base::Result<std::string> findProgram(const std::string& name, const std::string& dir);

}  // namespace drovik::platform::win
