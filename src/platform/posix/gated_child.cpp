// Worker processes started behind a gate: fork, then the child waits (in async-signal-safe code
// only) until the parent opens the gate, and only then executes the program. The parent learns
// the process id at once and can journal it before anything of the worker runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "base/format.h"
#include "platform/posix/child_impl.h"
#include "platform/posix/spawn_process.h"
#include "platform/posix/sys_error.h"
#include "platform/process.h"

namespace drovik::platform {
namespace {

// What the child reports through its close-on-exec report pipe when it cannot run the program.
enum Stage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

// Everything the child needs, prepared by the parent: between fork and exec the child may not
// allocate or take locks.
struct ChildPlan {
  const char* path;  // as handed to execve
  char* const* argv;
  char* const* envp;
  const char* dir;  // null: stay
  int outWrite;
  int gateRead;
  int reportWrite;
  int maxFd;  // for closing descriptors where close_range is missing
};

[[noreturn]] void reportAndExit(int fd, int stage) {
  const int msg[2] = {stage, errno};
  (void)!::write(fd, msg, sizeof msg);
  ::_exit(127);
}

// The child's side. Only async-signal-safe calls from here on.
[[noreturn]] void childMain(const ChildPlan& p) {
  ::setpgid(0, 0);
  // Copies above the standard descriptors, then into their places: 0 null device, 1 and 2 the
  // output pipe, 3 the gate, 4 the report pipe (close-on-exec). Everything else is closed before
  // waiting, so that this child never holds another child's gate or pipe open.
  const int out = ::fcntl(p.outWrite, F_DUPFD, 10);
  const int gate = ::fcntl(p.gateRead, F_DUPFD, 10);
  const int report = ::fcntl(p.reportWrite, F_DUPFD, 10);
  if (out < 0 || gate < 0 || report < 0) reportAndExit(p.reportWrite, kStageSetup);
  const int null = ::open("/dev/null", O_RDONLY);
  if (null < 0) reportAndExit(report, kStageSetup);
  if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0 || ::dup2(gate, 3) < 0 ||
      ::dup2(report, 4) < 0 || ::fcntl(4, F_SETFD, FD_CLOEXEC) < 0) {
    reportAndExit(report, kStageSetup);
  }
  if (::close_range(5, ~0U, 0) != 0) {
    for (int fd = 5; fd < p.maxFd; ++fd) ::close(fd);
  }

  char go = 0;
  ssize_t n;
  do {
    n = ::read(3, &go, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) ::_exit(127);  // the gate closed: the parent gave up on us or died
  ::close(3);

  if (p.dir != nullptr && ::chdir(p.dir) != 0) reportAndExit(4, kStageChdir);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  reportAndExit(4, kStageExec);
}

// The environment with only the last entry of each name.
std::vector<std::string> lastEntryWins(const std::vector<std::string>& entries) {
  std::vector<std::string> env;
  std::map<std::string, size_t> seen;
  for (const std::string& entry : entries) {
    const std::string name = entry.substr(0, entry.find('='));
    if (auto it = seen.find(name); it != seen.end()) {
      env[it->second] = entry;
    } else {
      seen[name] = env.size();
      env.push_back(entry);
    }
  }
  return env;
}

base::Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sysError("pipe", "", errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

void GatedChild::Impl::reapNow() {
  if (pid <= 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  pid = -1;
}

GatedChild::Impl::~Impl() {
  if (!opened && pid > 0) {
    gate.reset();  // the child reads the end of the gate and exits without running anything
    reapNow();
  }
}

GatedChild::GatedChild(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GatedChild::GatedChild(GatedChild&&) noexcept = default;
GatedChild& GatedChild::operator=(GatedChild&&) noexcept = default;
GatedChild::~GatedChild() = default;

int64_t GatedChild::pid() const { return impl_ ? impl_->pid : -1; }

const UniqueFd& GatedChild::output() const { return impl_->out; }

void GatedChild::dropOutput() { impl_->out.reset(); }

base::Result<GatedChild> GatedChild::start(const SpawnSpec& spec) {
  std::string path = spec.exec;
  if (spec.exec.find('/') == std::string::npos) {
    base::Result<std::string> found = lookPath(spec.exec);
    if (!found) return found.error();
    path = *found;
  }
  std::vector<std::string> argv{spec.exec};
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env = lastEntryWins(spec.env);
  std::vector<char*> argp = cStrings(argv);
  std::vector<char*> envp = cStrings(env);

  auto out = makePipe();
  if (!out) return out.error();
  auto gate = makePipe();
  if (!gate) return gate.error();
  auto report = makePipe();
  if (!report) return report.error();

  const ChildPlan plan{
      path.c_str(),         argp.data(),
      envp.data(),          spec.dir.empty() ? nullptr : spec.dir.c_str(),
      out->second.get(),    gate->first.get(),
      report->second.get(), static_cast<int>(std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 20))};
  const pid_t pid = ::fork();
  if (pid < 0) return base::errorf("fork/exec %s: %s", spec.exec, ::strerror(errno));
  if (pid == 0) childMain(plan);

  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->exec = spec.exec;
  impl->dir = spec.dir;
  impl->gate = std::move(gate->second);
  impl->report = std::move(report->first);
  impl->out = std::move(out->first);
  // The child's ends close here (with the pipes' other halves going out of scope), so the end of
  // output is seen once the child and its descendants have closed theirs.
  impl->pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!impl->pidfd) {
    // Without a pidfd the exit cannot be watched: give the child up before it ever runs.
    return sysError("pidfd_open", std::to_string(pid), errno);  // ~Impl closes the gate, reaps
  }
  return GatedChild(std::move(impl));
}

base::Error GatedChild::open() {
  Impl& c = *impl_;
  if (c.opened) return {};
  c.opened = true;
  const char go = 'g';
  ssize_t n;
  do {
    n = ::write(c.gate.get(), &go, 1);
  } while (n < 0 && errno == EINTR);
  c.gate.reset();
  // The report pipe closes on a successful exec; a failing child writes its stage and errno.
  int msg[2] = {0, 0};
  size_t got = 0;
  while (got < sizeof msg) {
    const ssize_t r = ::read(c.report.get(), reinterpret_cast<char*>(msg) + got, sizeof msg - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  c.report.reset();
  if (got < sizeof msg) return {};  // running (or gone by itself: the watcher sees its exit)
  c.reapNow();
  c.out.reset();
  c.pidfd.reset();
  const char* reason = ::strerror(msg[1]);
  switch (msg[0]) {
    case kStageChdir:
      return base::errorf("chdir %s: %s", c.dir, reason);
    case kStageExec:
      return base::errorf("fork/exec %s: %s", c.exec, reason);
    default:
      return base::errorf("fork/exec %s: %s", c.exec, reason);
  }
}

}  // namespace drovik::platform
