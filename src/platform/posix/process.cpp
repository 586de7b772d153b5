// Process identity from /proc, and the child watcher: one epoll thread over every child's output
// pipe and pidfd, and one thread for the exit callbacks.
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
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/exit_queue.h"
#include "platform/platform.h"
#include "platform/posix/child_impl.h"
#include "platform/posix/sys_error.h"

// The C runtime's environment block; environment() copies its entries, one string each, in the
// order they appear there.
extern char** environ;

namespace drovik::platform {
namespace {

// The boot id tells stamps of two boots apart, since start times count from the boot.
const std::string& bootId() {
  // Read on first use and kept for the process's lifetime; trailing newlines and blanks are
  // stripped so the id can follow the '@' in a stamp.
  static const std::string id = [] {
    base::Result<std::string> text = readFile("/proc/sys/kernel/random/boot_id", 4096);
    std::string s = text ? *text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }();
  return id;
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses):
// [0] is the state (field 3), [19] the start time in clock ticks since boot (field 22).
std::vector<std::string> statFields(int64_t pid) {
  base::Result<std::string> text = readFile("/proc/" + std::to_string(pid) + "/stat", 65536);
  if (!text) return {};
  // The last ')' ends the command name, since the name itself may contain ')': in "12 (a) b) S 1",
  // rfind lands after "b", so the fields start at "S".
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string> fields;
  size_t i = close + 1;
  while (i < text->size()) {
    while (i < text->size() && (*text)[i] == ' ') ++i;
    size_t j = i;
    while (j < text->size() && (*text)[j] != ' ' && (*text)[j] != '\n') ++j;
    if (j > i) fields.push_back(text->substr(i, j - i));
    // Skips the separator just found; a newline ends a field like a blank does.
    i = j + 1;
  }
  return fields;
}

// Prefers the description with its first letter lowered (e.g. "Killed" becomes "killed"), then the
// abbreviation, then the bare number.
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

// Success is the empty error; otherwise e.g. "exit status 3", "signal: killed", or the raw status
// when the child neither exited nor was killed.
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

// A stamp of nanoseconds since boot plus the boot id: with 100 ticks a second and 12345 ticks,
// 12345 * 10,000,000 gives "123450000000@<boot id>". It is empty for a non-positive pid, an
// unreadable stat, fewer than 20 fields or a start time stoull rejects.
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

// kill with signal 0 only probes: EPERM means the process exists under another user, so it still
// counts. A zombie ("Z") or dead ("X") state counts as gone; when stat cannot be read, the probe's
// answer stands.
bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > INT32_MAX) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  const std::vector<std::string> fields = statFields(pid);
  return fields.empty() || (fields[0] != "Z" && fields[0] != "X");
}

// The soft limit is raised to the hard limit; a failing setrlimit leaves the old limit in place.
void raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// watch() queues children in pending under mu and wakes the output thread, which adopts them and
// maps both their output pipe and pidfd to them in byFd. A child finishes once it has exited and
// its pipe has closed; its done callback then goes to exits with the result.
struct ChildWatcher::Impl {
  struct Child {
    pid_t pid = 0;
    UniqueFd pidfd;
    UniqueFd out;
    OutputFn onOutput;
    DoneFn onDone;
    // Set once waitpid has reported the child, or failed for it.
    bool exited = false;
    base::Error exitResult;
    base::Error copyError;  // once set, the rest of the output is read and dropped
  };

  UniqueFd epfd;
  UniqueFd wakefd;  // eventfd: new children, or stop

  base::Mutex mu;
  // Filled by watch() on any thread, emptied by the output thread on each wake.
  std::vector<std::unique_ptr<Child>> pending GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::once_flag started;
  std::thread outputThread;
  ExitQueue exits;

  // Owned by the output thread.
  std::map<int, Child*> byFd;
  // Owns every adopted child, keyed by its own address so finishIfDone can erase it through a
  // reference.
  std::map<Child*, std::unique_ptr<Child>> children;
  char buf[65536];  // one read buffer for every child

  // exits stops first; stopping is then set under mu and the eventfd written, so the output thread
  // returns at its next wake and can be joined.
  ~Impl() {
    exits.stop();
    {
      base::MutexLock lock(mu);
      stopping = true;
    }
    wake();
    if (outputThread.joinable()) outputThread.join();
  }

  void startThreads() {
    // The thread starts on the first watch() only, and only once, however many children follow.
    std::call_once(started, [this] {
      outputThread = std::thread([this] {
        nameThisThread("output");
        copyOutput();
      });
    });
  }

  // Writes add to the eventfd's counter, so several wakes before a read come back as one; the
  // thread therefore takes the whole pending list each time.
  void wake() const {
    const uint64_t one = 1;
    (void)::write(wakefd.get(), &one, sizeof one);
  }

  bool watchFd(int fd, Child* c) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epfd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    byFd[fd] = c;
    return true;
  }

  // The byFd entry goes before the descriptor is closed, so a number the kernel reuses is never
  // mapped to this child.
  void unwatch(UniqueFd& fd) {
    if (!fd) return;
    ::epoll_ctl(epfd.get(), EPOLL_CTL_DEL, fd.get(), nullptr);
    byFd.erase(fd.get());
    fd.reset();
  }

  // Reads what is there, a bounded amount per turn so that one chatty child cannot starve the
  // others (the descriptor stays ready and comes back in the next turn).
  void readOutput(Child& c) {
    for (int turn = 0; turn < 4; ++turn) {
      const ssize_t n = ::read(c.out.get(), buf, sizeof buf);
      if (n > 0) {
        if (!c.copyError) {
          c.copyError = c.onOutput(std::string_view(buf, static_cast<size_t>(n)));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // Any other read failure ends the pipe like end of file, recorded unless the callback had
      // already failed.
      if (n < 0 && !c.copyError) c.copyError = sysError("read", "|0", errno);
      unwatch(c.out);
      return;
    }
  }

  // WNOHANG keeps the thread from blocking: 0 means not yet waitable and the pidfd stays watched.
  // A failed waitpid marks the child exited with an empty result.
  void reap(Child& c) {
    int status = 0;
    const pid_t got = ::waitpid(c.pid, &status, WNOHANG);
    if (got == 0) return;
    c.exited = true;
    if (got > 0) c.exitResult = waitResult(status);
    unwatch(c.pidfd);
  }

  void adopt(std::unique_ptr<Child> c) {
    Child* raw = c.get();
    // Ownership moves into children first, so finishIfDone below may erase it.
    children[raw] = std::move(c);
    // A descriptor that cannot be watched counts as ended, so the exit is still reported.
    if (!watchFd(raw->out.get(), raw)) raw->out.reset();
    // Without a watched pidfd the exit is collected here, and the output thread blocks until the
    // child ends.
    if (!watchFd(raw->pidfd.get(), raw)) {
      raw->pidfd.reset();
      int status = 0;
      while (::waitpid(raw->pid, &status, 0) < 0 && errno == EINTR) {
      }
      raw->exited = true;
      raw->exitResult = waitResult(status);
    }
    finishIfDone(*raw);
  }

  // Both conditions are required so that every byte of output reaches onOutput before the done
  // callback. The exit result wins over a copy error; onDone is moved out before the erase
  // destroys the Child.
  void finishIfDone(Child& c) {
    if (!c.exited || c.out) return;
    DoneFn done = std::move(c.onDone);
    base::Error result = c.exitResult ? c.exitResult : c.copyError;
    children.erase(&c);
    exits.push(std::move(done), std::move(result));
  }

  void copyOutput() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epfd.get(), events, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wakefd.get()) {
          uint64_t count;
          (void)::read(wakefd.get(), &count, sizeof count);
          std::vector<std::unique_ptr<Child>> added;
          {
            base::MutexLock lock(mu);
            // Children still pending when stopping is set are never adopted.
            if (stopping) return;
            added.swap(pending);
          }
          for (auto& c : added) adopt(std::move(c));
          continue;
        }
        const auto it = byFd.find(fd);
        // A descriptor unwatched earlier in the same batch has no entry and is skipped.
        if (it == byFd.end()) continue;
        Child& c = *it->second;
        if (c.out && fd == c.out.get()) {
          readOutput(c);
        } else if (c.pidfd && fd == c.pidfd.get()) {
          reap(c);
        }
        // finishIfDone may destroy c; by then both its descriptors are out of byFd, so later
        // events for them in this batch fall through at the find.
        finishIfDone(c);
      }
    }
  }
};

ChildWatcher::ChildWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildWatcher::~ChildWatcher() = default;

// Only the epoll set and the non-blocking eventfd are made here; each failure returns the
// errno-based error, and no thread runs until the first watch().
base::Result<std::unique_ptr<ChildWatcher>> ChildWatcher::create() {
  auto impl = std::make_unique<Impl>();
  impl->epfd.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!impl->epfd) return sysError("epoll_create1", "", errno);
  impl->wakefd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->wakefd) return sysError("eventfd", "", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl->wakefd.get();
  if (::epoll_ctl(impl->epfd.get(), EPOLL_CTL_ADD, impl->wakefd.get(), &ev) != 0) {
    return sysError("epoll_ctl", "", errno);
  }
  return std::unique_ptr<ChildWatcher>(new ChildWatcher(std::move(impl)));
}

void ChildWatcher::watch(GatedChild child, OutputFn onOutput, DoneFn onDone) {
  GatedChild::Impl& g = *child.impl_;
  auto c = std::make_unique<Impl::Child>();
  c->pid = g.pid;
  c->pidfd = std::move(g.pidfd);
  c->out = std::move(g.out);
  c->onOutput = std::move(onOutput);
  c->onDone = std::move(onDone);
  // Taking the pid away leaves reaping to the watcher alone.
  g.pid = -1;  // the watcher reaps it now
  // Non-blocking, so readOutput's loop stops at EAGAIN instead of stalling the single output
  // thread.
  if (c->out) ::fcntl(c->out.get(), F_SETFL, ::fcntl(c->out.get(), F_GETFL) | O_NONBLOCK);
  impl_->startThreads();
  {
    base::MutexLock lock(impl_->mu);
    impl_->pending.push_back(std::move(c));
  }
  impl_->wake();
}

}  // namespace drovik::platform
