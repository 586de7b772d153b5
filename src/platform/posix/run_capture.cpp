#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/posix/sys_error.h"
#include "platform/process.h"

extern char** environ;

namespace drovik::platform {
namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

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
                                       const std::vector<std::string>& args) {
  std::vector<std::string> argv{exec};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", "", errno);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, exec.c_str(), &fa, &attr, argp.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::errorf("exec: %q: %s", exec, ::strerror(rc));
  }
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
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, 50);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got > 0) {
      result.output.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;  // end of output (or a read error)
  }
  ::close(fds[0]);
  int status = 0;
  // The output ended; the process ends now too, or is made to when the context ends.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (!killed && ctx.done()) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    ::usleep(10000);
  }
  if (killed) return ctx.err();
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace drovik::platform
