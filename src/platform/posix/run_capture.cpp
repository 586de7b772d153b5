/*
 * Finds executables along PATH and runs a program to completion, collecting its output up to a
 * limit. runCapture polls the pipe every 50 ms so that a finished context is noticed, kills the
 * child with SIGKILL then, and polls waitpid every 10 ms until the child is reaped.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/posix/spawn_process.h"
#include "platform/posix/sys_error.h"
#include "platform/process.h"

namespace drovik::platform {
namespace {

// A regular file that access() lets the real user execute; directories and missing paths fail.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// A name with a slash is checked as given. Empty PATH entries stand for the current directory:
// "/bin::/usr/bin" tries "/bin", "." and "/usr/bin"; a trailing colon, or an empty PATH, yields a
// final ".".
base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return base::errorf("exec: %q: no executable file at that path", name);
  }
  const std::string path = envValue("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view dir =
        end > start ? std::string_view(path).substr(start, end - start) : std::string_view(".");
    const std::string candidate = pathJoin(dir, name);
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return base::errorf("exec: %q: executable file not found in $PATH", name);
}

base::Result<CaptureResult> runCapture(const base::Context& ctx, const std::string& exec,
                                       const std::vector<std::string>& args, size_t keepAtMost) {
  SpawnRequest request;
  request.exec = exec;
  request.args = args;
  base::Result<PipedChild> spawned = spawnPiped(request);
  if (!spawned) return spawned.error();
  const pid_t pid = spawned->pid;
  const int outFd = spawned->out.get();
  CaptureResult result;
  bool killed = false;
  char buf[4096];
  for (;;) {
    if (ctx.done()) {
      // Killed: whatever still holds the output is not waited for.
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{outFd, POLLIN, 0};
    // The 50 ms timeout bounds how late a finished context is noticed.
    const int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t got = ::read(outFd, buf, sizeof buf);
    if (got > 0) {
      // Reading goes on past the limit so the child never blocks on a full pipe: with keepAtMost
      // 10, 8 bytes kept and 5 read, only 2 are appended.
      result.output.append(buf, std::min(static_cast<size_t>(got),
                                         keepAtMost - std::min(keepAtMost, result.output.size())));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // end of output (or a read error)
  }
  // The read end closes before waiting, so a child still writing gets a broken pipe instead of
  // hanging.
  spawned->out.reset();
  int status = 0;
  // The output ended; the process ends now too, or is made to when the context ends.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (!killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    ::usleep(10000);
  }
  // A killed run returns the context's error and drops the output.
  if (killed) return ctx.err();
  // A child ended by a signal reports -1.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace drovik::platform
