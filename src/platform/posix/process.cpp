// Process identity from /proc, and the child watcher: posix_spawn plus one epoll thread over every
// child's output pipe and pidfd.
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/posix/spawn_process.h"
#include "platform/posix/sys_error.h"

extern char** environ;

namespace drovik::platform {
namespace {

// The boot id tells stamps of two boots apart, since start times count from the boot.
const std::string& bootId() {
  static const std::string id = [] {
    base::Result<std::string> text = readFile("/proc/sys/kernel/random/boot_id");
    std::string s = text ? *text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }();
  return id;
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses):
// [0] is the state (field 3), [19] the start time in clock ticks since boot (field 22).
std::vector<std::string> statFields(int64_t pid) {
  base::Result<std::string> text = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return {};
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < text->size()) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    size_t j = i;
    while (j < text->size() && (*text)[j] != ' ' && (*text)[j] != '\n') ++j;
    if (j > i) fields.push_back(text->substr(i, j - i));
    i = j + 1;
  }
  return fields;
}

std::string signalName(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  const char* desc = sigdescr_np(sig);
  if (desc != nullptr) {
    std::string s = desc;
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
  }
  return abbrev != nullptr ? abbrev : std::to_string(sig);
}

base::Error waitResult(int status) {
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return base::errorf("exit status %d", code);
  }
  if (WIFSIGNALED(status)) return base::Error("signal: " + signalName(WTERMSIG(status)));
  return base::errorf("wait status %d", status);
}

}  // namespace

std::vector<std::string> environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string processStart(int64_t pid) {
  if (pid <= 0) return "";
  const std::vector<std::string> fields = statFields(pid);
  if (fields.size() < 20) return "";
  static const long hz = ::sysconf(_SC_CLK_TCK);
  try {
    const unsigned long long ticks = std::stoull(fields[19]);
    const unsigned long long nanos =
        ticks * (1'000'000'000ULL / static_cast<unsigned long long>(hz));
    return std::to_string(nanos) + "@" + bootId();
  } catch (...) {
    return "";
  }
}

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::vector<std::string> fields = statFields(pid);
  return fields.empty() || (fields[0] != "Z" && fields[0] != "X");
}

void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

struct ChildWatcher::Impl {
  struct Child {
    int64_t pid = 0;
    int pidfd = -1;
    int outfd = -1;
    OutputFn onOutput;
    DoneFn onDone;
    bool exited = false;
    base::Error exitResult;
    base::Error copyError;
  };

  std::mutex mu;  // guards pending and stopping
  std::vector<std::unique_ptr<Child>> pending;
  bool stopping = false;
  int epfd = -1;
  int wakefd = -1;
  std::once_flag started;
  std::thread thread;

  // Owned by the watcher thread.
  std::map<int, Child*> byFd;
  std::set<std::unique_ptr<Child>> children;

  Impl() {
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakefd;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, wakefd, &ev);
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    for (auto& c : pending) closeChild(*c);
    for (auto& c : children) closeChild(*c);
    ::close(epfd);
    ::close(wakefd);
  }

  void wake() const {
    const uint64_t one = 1;
    (void)::write(wakefd, &one, sizeof one);
  }

  void watch(int fd, Child* c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    byFd[fd] = c;
  }

  void unwatch(int& fd) {
    if (fd < 0) return;
    ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
    byFd.erase(fd);
    ::close(fd);
    fd = -1;
  }

  static void closeChild(Child& c) {
    if (c.pidfd >= 0) ::close(c.pidfd);
    if (c.outfd >= 0) ::close(c.outfd);
    c.pidfd = c.outfd = -1;
  }

  char buf[65536];  // one read buffer for every child

  void readOutput(Child& c) {
    for (;;) {
      const ssize_t n = ::read(c.outfd, buf, sizeof buf);
      if (n > 0) {
        if (base::Error err = c.onOutput(std::string_view(buf, static_cast<size_t>(n)))) {
          c.copyError = err;
          unwatch(c.outfd);
          return;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n < 0) c.copyError = sysError("read", "|0", errno);
      unwatch(c.outfd);
      return;
    }
  }

  void reap(Child& c) {
    int status = 0;
    const pid_t got = ::waitpid(static_cast<pid_t>(c.pid), &status, WNOHANG);
    if (got == 0) return;
    c.exited = true;
    if (got > 0) c.exitResult = waitResult(status);
    unwatch(c.pidfd);
  }

  void run() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epfd, events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakefd) {
          uint64_t count;
          (void)::read(wakefd, &count, sizeof count);
          std::vector<std::unique_ptr<Child>> added;
          {
            std::lock_guard lock(mu);
            if (stopping) return;
            added.swap(pending);
          }
          for (auto& c : added) {
            watch(c->outfd, c.get());
            watch(c->pidfd, c.get());
            children.insert(std::move(c));
          }
          continue;
        }
        const auto it = byFd.find(fd);
        if (it == byFd.end()) continue;
        Child& c = *it->second;
        if (fd == c.outfd) {
          readOutput(c);
        } else if (fd == c.pidfd) {
          reap(c);
        }
        if (c.exited && c.outfd < 0) finish(c);
      }
    }
  }

  void finish(Child& c) {
    base::Error result = c.exitResult ? c.exitResult : c.copyError;
    DoneFn done = std::move(c.onDone);
    for (auto it = children.begin(); it != children.end(); ++it) {
      if (it->get() == &c) {
        children.erase(it);
        break;
      }
    }
    done(result);
  }
};

ChildWatcher::ChildWatcher() : impl_(std::make_unique<Impl>()) {}
ChildWatcher::~ChildWatcher() = default;

base::Result<int64_t> ChildWatcher::start(const SpawnSpec& spec, OutputFn onOutput, DoneFn onDone) {
  // The last entry of a name wins.
  std::vector<std::string> env;
  std::map<std::string, size_t> seen;
  for (const std::string& entry : spec.env) {
    const std::string name = entry.substr(0, entry.find('='));
    if (auto it = seen.find(name); it != seen.end()) {
      env[it->second] = entry;
    } else {
      seen[name] = env.size();
      env.push_back(entry);
    }
  }
  SpawnRequest request;
  request.exec = spec.exec;
  request.args = spec.args;
  request.env = &env;
  request.dir = spec.dir;
  request.newProcessGroup = true;
  base::Result<PipedChild> spawned = spawnPiped(request);
  if (!spawned) return spawned.error();
  const pid_t pid = spawned->pid;
  const int outFd = spawned->outFd;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
  auto child = std::make_unique<Impl::Child>();
  child->pid = pid;
  child->pidfd = pidfd;
  child->outfd = outFd;
  child->onOutput = std::move(onOutput);
  child->onDone = std::move(onDone);
  if (pidfd < 0) {
    // Without a pidfd the exit cannot be watched; this kernel is too old for the daemon.
    const int err = errno;
    ::close(outFd);
    return sysError("pidfd_open", std::to_string(pid), err);
  }
  std::call_once(impl_->started, [this] { impl_->thread = std::thread([this] { impl_->run(); }); });
  {
    std::lock_guard lock(impl_->mu);
    impl_->pending.push_back(std::move(child));
  }
  impl_->wake();
  return static_cast<int64_t>(pid);
}

}  // namespace drovik::platform
