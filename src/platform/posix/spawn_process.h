#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace drovik::platform {

// A NULL-terminated array of C strings pointing into `strings`, for exec.
std::vector<char*> cStrings(std::vector<std::string>& strings);

// How the daemon starts any process.
struct SpawnRequest {
  std::string exec;               // a bare name is searched on PATH; also the first argument
  std::string argv0;              // the program's name for itself; empty: `exec`
  std::vector<std::string> args;  // after the program name
  const std::vector<std::string>* env = nullptr;  // "NAME=value"; null: this process's own
  std::string dir;                                // working directory; empty: this process's own
  int outFd = -1;                                 // standard output and error; -1: the null device
  bool newProcessGroup = false;
  bool newSession = false;
};

// Starts a process with standard input from the null device, no inherited descriptors besides the
// three standard ones, default signal dispositions and an empty signal mask. Errors read
// `exec: "NAME": executable file not found in $PATH` or `fork/exec PATH: reason`.
base::Result<pid_t> spawnProcess(const SpawnRequest& r);

struct PipedChild {
  pid_t pid;
  UniqueFd out;  // the reading end of the child's joined output
};
// spawnProcess with standard output and error joined into a new pipe (r.outFd is ignored).
base::Result<PipedChild> spawnPiped(SpawnRequest r);

}  // namespace drovik::platform
