/*
 * Starts child processes through posix_spawn. spawnProcess turns a SpawnRequest into
 * NULL-terminated argument and environment arrays, file actions for descriptors 0 to 2, and signal
 * and group attributes, then calls posix_spawnp for a bare name or posix_spawn for a path.
 * spawnPiped and startDetached both fill in a request and go through spawnProcess. spawnPiped
 * hands the child the writing end of a new pipe as its output.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/posix/spawn_process.h"
#include "platform/posix/sys_error.h"

extern char** environ;

namespace drovik::platform {
// The pointers come from std::string::data() on non-const strings, so they stay valid only while
// `strings` lives unchanged. The vectors built from them must outlive the spawn call.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

base::Result<pid_t> spawnProcess(const SpawnRequest& r) {
  // argv0 changes only the name the program sees. For example, exec "/bin/sh" with argv0 "-sh"
  // runs /bin/sh with argv {"-sh", args...}.
  std::vector<std::string> argv{r.argv0.empty() ? r.exec : r.argv0};
  argv.insert(argv.end(), r.args.begin(), r.args.end());
  std::vector<char*> argp = cStrings(argv);
  std::vector<std::string> env;
  // Copied so that envp can point into strings it may take char* from. With a null env this stays
  // empty and envp goes unused.
  if (r.env != nullptr) env = *r.env;
  std::vector<char*> envp = cStrings(env);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (r.outFd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, r.outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, r.outFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!r.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, r.dir.c_str());
  // File actions run in order, so outFd has already been duplicated onto 1 and 2 before every
  // descriptor from 3 up is closed in the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Every signal gets its default disposition, so signals ignored in this process (such as
  // SIGPIPE) are not ignored in the child.
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_USEVFORK;
  if (r.newProcessGroup) {
    // Group 0 makes the child the leader of a new group whose id is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (r.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  // Only a name without '/' is searched on PATH. A name like "bin/tool" is used as given.
  const bool search = r.exec.find('/') == std::string::npos;
  char** envArg = r.env != nullptr ? envp.data() : environ;
  const int rc = search ? ::posix_spawnp(&pid, r.exec.c_str(), &fa, &attr, argp.data(), envArg)
                        : ::posix_spawn(&pid, r.exec.c_str(), &fa, &attr, argp.data(), envArg);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  // The spawn functions return the error number itself rather than setting errno.
  if (rc == 0) return pid;
  if (search && rc == ENOENT) {
    return base::errorf("exec: %q: executable file not found in $PATH", r.exec);
  }
  return base::errorf("fork/exec %s: %s", r.exec, ::strerror(rc));
}

base::Result<PipedChild> spawnPiped(SpawnRequest r) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", "", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  // The pipe is close-on-exec, but the dup2 onto 1 and 2 gives the child copies without that flag.
  r.outFd = writeEnd.get();
  base::Result<pid_t> pid = spawnProcess(r);
  writeEnd.reset();  // the child has its own copy; the end of output is seen once it closes it
  if (!pid) return pid.error();
  return PipedChild{*pid, std::move(readEnd)};
}

base::Error startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error("exec: no command");
  SpawnRequest r;
  r.exec = argv[0];
  r.args.assign(argv.begin() + 1, argv.end());
  // A new session detaches the child from this process's group and controlling terminal.
  r.newSession = true;
  base::Result<pid_t> pid = spawnProcess(r);
  // Only the start is reported. The pid is dropped and the child is never waited for here.
  return pid ? base::Error() : pid.error();
}

}  // namespace drovik::platform
