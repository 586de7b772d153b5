#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/posix/sys_error.h"

extern char** environ;

namespace drovik::platform {

base::Error startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error("exec: no command");
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0].c_str(), &fa, &attr, argp.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc == ENOENT) {
    return base::errorf("exec: %q: executable file not found in $PATH", args[0]);
  }
  if (rc != 0) return base::errorf("exec: %q: %s", args[0], ::strerror(rc));
  return {};
}

}  // namespace drovik::platform
