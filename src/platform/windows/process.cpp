// Process identity through OpenProcess and GetProcessTimes, and the child watcher: one thread
// copies every child's output through an I/O completion port, thread-pool waits report the exits
// to it, and one more thread runs the exit callbacks. Nothing here is bounded by the 64 handles
// of one WaitForMultipleObjects set.
#include "platform/process.h"

#include <list>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "platform/exit_queue.h"
#include "platform/platform.h"
#include "platform/windows/child_impl.h"
#include "platform/windows/win_util.h"

namespace drovik::platform {

std::vector<std::string> environment() {
  std::vector<std::string> out;
  wchar_t* block = ::GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += std::wcslen(e) + 1) {
    if (e[0] == L'=') continue;  // the per-drive current directories ("=C:=C:\x")
    out.push_back(win::narrow(e));
  }
  ::FreeEnvironmentStringsW(block);
  return out;
}

std::string processStart(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return "";
  UniqueFd h = win::ownHandle(
      ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  if (!h) return "";
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(win::handleOf(h), &created, &exited, &kernel, &user)) return "";
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                                             created.dwLowDateTime);
  // 100-nanosecond intervals since 1601 to nanoseconds since 1970.
  return std::to_string((ticks - 116444736000000000LL) * 100);
}

bool processAlive(int64_t pid) {
  if (pid <= 0 || pid > UINT32_MAX) return false;
  UniqueFd h = win::ownHandle(::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!h) return ::GetLastError() == ERROR_ACCESS_DENIED;
  const DWORD r = ::WaitForSingleObject(win::handleOf(h), 0);
  return r == WAIT_TIMEOUT || r == WAIT_FAILED;
}

// Handles are not limited the way POSIX descriptors are.
void raiseFileLimit() {}

namespace {

constexpr ULONG_PTR kWakeKey = 1;  // new children, or stop
constexpr ULONG_PTR kExitKey = 2;  // a child's process ended (the OVERLAPPED* is the child)
constexpr ULONG_PTR kReadKey = 3;  // a read finished on a child's output
constexpr DWORD kBufferSize = 32 * 1024;

}  // namespace

struct ChildWatcher::Impl {
  struct Child {
    Impl* owner = nullptr;
    UniqueFd process;
    UniqueFd out;
    HANDLE wait = nullptr;  // the thread-pool wait on `process`
    OVERLAPPED ov{};        // the one read in flight on `out`
    bool reading = false;
    bool exited = false;
    OutputFn onOutput;
    DoneFn onDone;
    base::Error exitResult;
    base::Error copyError;  // once set, the rest of the output is read and dropped
    char buf[kBufferSize];
  };

  UniqueFd port;
  base::Mutex mu;
  std::vector<std::unique_ptr<Child>> pending GUARDED_BY(mu);
  bool stopping GUARDED_BY(mu) = false;
  std::once_flag started;
  std::thread outputThread;
  ExitQueue exits;

  // Owned by the output thread.
  std::list<std::unique_ptr<Child>> children;

  ~Impl() {
    exits.stop();
    {
      base::MutexLock lock(mu);
      stopping = true;
    }
    ::PostQueuedCompletionStatus(win::handleOf(port), 0, kWakeKey, nullptr);
    if (outputThread.joinable()) outputThread.join();
  }

  void startThreads() {
    std::call_once(started, [this] {
      outputThread = std::thread([this] {
        nameThisThread("output");
        copyOutput();
      });
    });
  }

  static VOID CALLBACK onProcessEnd(PVOID context, BOOLEAN /*timedOut*/) {
    auto* c = static_cast<Child*>(context);
    ::PostQueuedCompletionStatus(win::handleOf(c->owner->port), 0, kExitKey,
                                 reinterpret_cast<OVERLAPPED*>(c));
  }

  // Starts the next read; false once the output has ended.
  bool readMore(Child& c) {
    for (;;) {
      c.ov = OVERLAPPED{};
      if (::ReadFile(win::handleOf(c.out), c.buf, kBufferSize, nullptr, &c.ov) ||
          ::GetLastError() == ERROR_IO_PENDING) {
        c.reading = true;  // the completion arrives on the port, also when it finished at once
        return true;
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED) {
        return false;
      }
      if (!c.copyError) c.copyError = win::winError("read", "|0", err);
      return false;
    }
  }

  void endOutput(Child& c) {
    c.reading = false;
    c.out.reset();
  }

  void onRead(Child& c, DWORD n, bool ok, DWORD err) {
    c.reading = false;
    if (ok && n > 0) {
      if (!c.copyError && c.onOutput) c.copyError = c.onOutput(std::string_view(c.buf, n));
      if (!readMore(c)) endOutput(c);
      return;
    }
    if (ok && n == 0) {  // a zero-length write by the child: not the end
      if (!readMore(c)) endOutput(c);
      return;
    }
    if (err != ERROR_BROKEN_PIPE && err != ERROR_HANDLE_EOF && err != ERROR_OPERATION_ABORTED &&
        !c.copyError) {
      c.copyError = win::winError("read", "|0", err);
    }
    endOutput(c);
  }

  void onExit(Child& c) {
    if (c.wait != nullptr) {
      ::UnregisterWaitEx(c.wait, INVALID_HANDLE_VALUE);  // its one callback has run
      c.wait = nullptr;
    }
    c.exited = true;
    DWORD code = 0;
    if (!::GetExitCodeProcess(win::handleOf(c.process), &code)) {
      c.exitResult = win::lastError("wait");
    } else if (code != 0) {
      c.exitResult = base::errorf("exit status %d", static_cast<int64_t>(code));
    }
  }

  void adopt(std::unique_ptr<Child> c) {
    Child* raw = c.get();
    raw->owner = this;
    children.push_back(std::move(c));
    // An output that cannot be watched counts as ended, so the exit is still reported.
    if (raw->out) {
      if (::CreateIoCompletionPort(win::handleOf(raw->out), win::handleOf(port), kReadKey, 0) ==
              nullptr ||
          !readMore(*raw)) {
        endOutput(*raw);
      }
    }
    if (!::RegisterWaitForSingleObject(&raw->wait, win::handleOf(raw->process), &onProcessEnd, raw,
                                       INFINITE, WT_EXECUTEONLYONCE)) {
      raw->wait = nullptr;
      ::WaitForSingleObject(win::handleOf(raw->process), INFINITE);
      onExit(*raw);
    }
    finishIfDone(*raw);
  }

  void finishIfDone(Child& c) {
    if (!c.exited || c.out || c.reading) return;
    DoneFn done = std::move(c.onDone);
    base::Error result = c.exitResult ? c.exitResult : c.copyError;
    children.remove_if([&](const std::unique_ptr<Child>& p) { return p.get() == &c; });
    exits.push(std::move(done), std::move(result));
  }

  // Stops every wait and read, and waits until the system no longer uses any child's buffer.
  void shutDown() {
    size_t inFlight = 0;
    for (auto& c : children) {
      if (c->wait != nullptr) ::UnregisterWaitEx(c->wait, INVALID_HANDLE_VALUE);
      c->wait = nullptr;
      if (c->reading) {
        ::CancelIoEx(win::handleOf(c->out), &c->ov);
        ++inFlight;
      }
    }
    while (inFlight > 0) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(win::handleOf(port), &n, &key, &ov, INFINITE);
      if (!ok && ov == nullptr) break;  // the port itself failed
      if (key == kReadKey) --inFlight;
    }
    children.clear();
  }

  void copyOutput() {
    for (;;) {
      DWORD n = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(win::handleOf(port), &n, &key, &ov, INFINITE);
      const DWORD err = ok ? 0 : ::GetLastError();
      if (!ok && ov == nullptr) return;  // the port itself failed
      if (key == kWakeKey) {
        std::vector<std::unique_ptr<Child>> added;
        {
          base::MutexLock lock(mu);
          if (stopping) {
            shutDown();
            return;
          }
          added.swap(pending);
        }
        for (auto& c : added) adopt(std::move(c));
      } else if (key == kExitKey) {
        Child& c = *reinterpret_cast<Child*>(ov);
        onExit(c);
        finishIfDone(c);
      } else if (key == kReadKey) {
        Child& c = *CONTAINING_RECORD(ov, Child, ov);
        onRead(c, n, ok, err);
        finishIfDone(c);
      }
    }
  }
};

ChildWatcher::ChildWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildWatcher::~ChildWatcher() = default;

base::Result<std::unique_ptr<ChildWatcher>> ChildWatcher::create() {
  auto impl = std::make_unique<Impl>();
  impl->port = win::ownHandle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!impl->port) return win::lastError("CreateIoCompletionPort");
  return std::unique_ptr<ChildWatcher>(new ChildWatcher(std::move(impl)));
}

void ChildWatcher::watch(GatedChild child, OutputFn onOutput, DoneFn onDone) {
  GatedChild::Impl& g = *child.impl_;
  auto c = std::make_unique<Impl::Child>();
  c->process = std::move(g.process);
  c->out = std::move(g.out);
  c->onOutput = std::move(onOutput);
  c->onDone = std::move(onDone);
  impl_->startThreads();
  {
    base::MutexLock lock(impl_->mu);
    impl_->pending.push_back(std::move(c));
  }
  ::PostQueuedCompletionStatus(win::handleOf(impl_->port), 0, kWakeKey, nullptr);
}

}  // namespace drovik::platform
