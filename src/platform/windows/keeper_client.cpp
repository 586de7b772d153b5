// The daemon's side of the output keeper on Windows: connecting (and starting the keeper when none
// runs), handing pipes over as handles duplicated into the keeper's process, and a thread that
// hears when they end.
#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "base/mutex.h"
#include "platform/keeper_ends.h"
#include "platform/output_keeper.h"
#include "platform/platform.h"
#include "platform/windows/keeper_pipe.h"
#include "platform/windows/spawn.h"
#include "platform/windows/win_util.h"

namespace drovik::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long connecting waits for a keeper to answer, and for its first messages.
constexpr auto kAnswerTime = 5s;
// Keepers started by one connect before it gives up: a keeper that was ending when the first
// started keeps that one from taking the lock, and is gone a moment later.
constexpr int kMaxStarts = 3;

base::Error lost() { return base::Error("output keeper: connection lost"); }

// Whether `err` says that the keeper closed the connection (or ended).
bool isClosed(DWORD err) {
  return err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED || err == ERROR_NO_DATA;
}

DWORD millisUntil(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<DWORD>(left);
}

enum class Got { kMessage, kEnd, kTimeout, kStopped };

// Reads one message from the keeper pipe (opened for overlapped I/O) into `text`, waiting up to
// `timeout` ms and, when `stop` is given, until that event is set. kEnd stands for the end of the
// connection and for errors.
Got readMessage(HANDLE pipe, HANDLE stop, DWORD timeout, std::string& text) {
  const UniqueFd event = win::ownHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return Got::kEnd;
  text.clear();
  char buf[4096];
  for (;;) {
    OVERLAPPED ov{};
    ov.hEvent = win::handleOf(event);
    const BOOL started = ::ReadFile(pipe, buf, sizeof buf, nullptr, &ov);
    const DWORD err = started ? ERROR_SUCCESS : ::GetLastError();
    if (!started && err != ERROR_IO_PENDING && err != ERROR_MORE_DATA) return Got::kEnd;
    if (err == ERROR_IO_PENDING) {
      const HANDLE waits[2] = {ov.hEvent, stop};
      const DWORD w = ::WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, timeout);
      if (w != WAIT_OBJECT_0) {
        // The read must be over before `ov` and `buf` go.
        DWORD ignored = 0;
        ::CancelIoEx(pipe, &ov);
        (void)::GetOverlappedResult(pipe, &ov, &ignored, TRUE);
        return w == WAIT_OBJECT_0 + 1 ? Got::kStopped : Got::kTimeout;
      }
    }
    DWORD n = 0;
    if (::GetOverlappedResult(pipe, &ov, &n, TRUE)) {
      text.append(buf, n);
      return Got::kMessage;
    }
    if (::GetLastError() != ERROR_MORE_DATA) return Got::kEnd;
    text.append(buf, n);
    if (text.size() > keeper::kMaxMessage) return Got::kEnd;
  }
}

// Writes one message to the keeper pipe, waiting until it is in the pipe.
base::Error writeMessage(HANDLE pipe, std::string_view text) {
  const UniqueFd event = win::ownHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return win::lastError("create event");
  OVERLAPPED ov{};
  ov.hEvent = win::handleOf(event);
  DWORD n = 0;
  if (!::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), nullptr, &ov) &&
      ::GetLastError() != ERROR_IO_PENDING) {
    return win::lastError("write to", "output keeper");
  }
  if (!::GetOverlappedResult(pipe, &ov, &n, TRUE)) {
    return win::lastError("write to", "output keeper");
  }
  if (n != text.size()) return base::Error("output keeper: message cut short");
  return {};
}

// Starts keepers for one connect and watches the one started last.
class KeeperStarter {
 public:
  KeeperStarter(const std::string& executable, const std::string& runsDir)
      : executable_(executable), runsDir_(runsDir) {}

  // Starts a keeper unless the one started last is still coming up.
  base::Error ensureStarted() {
    if (process_) {
      if (::WaitForSingleObject(win::handleOf(process_), 0) == WAIT_TIMEOUT) return {};
      DWORD status = 0;
      (void)::GetExitCodeProcess(win::handleOf(process_), &status);
      process_.reset();
      if (starts_ == kMaxStarts) {
        return base::Error("output keeper: could not start in " + runsDir_ + " (exit status " +
                           std::to_string(status) + ")");
      }
    }
    base::Result<UniqueFd> started = start();
    if (!started) return started.error();
    process_ = std::move(*started);
    ++starts_;
    return {};
  }

  // Ends a keeper that did not answer in time; it holds nothing yet.
  void abandon() {
    if (process_) ::TerminateProcess(win::handleOf(process_), 1);
    process_.reset();
  }

 private:
  base::Result<UniqueFd> start() {
    base::Result<std::string> path = win::findProgram(executable_, "");
    if (!path) return path.error();
    // Its own process group, no console, out of the daemon's job where the job allows, and none
    // of the daemon's handles: the keeper outlives the daemon and keeps nothing of it open.
    win::SpawnRequest r;
    r.exec = *path;
    r.path = *path;
    r.args = {runsDir_};
    r.dir = runsDir_;
    r.detached = true;
    r.flags = CREATE_NEW_PROCESS_GROUP;
    r.breakaway = true;
    base::Result<win::Spawned> s = win::createProcess(r);
    if (!s) return s.error();
    return std::move(s->process);
  }

  const std::string executable_;
  const std::string runsDir_;
  UniqueFd process_;
  int starts_ = 0;
};

// Opens the keeper pipe `name`, starting keepers while nobody serves it.
base::Result<UniqueFd> openPipe(const std::wstring& name, KeeperStarter& starter,
                                Clock::time_point until) {
  for (;;) {
    // Identification only: a server that is not the keeper cannot act as this user.
    HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                             nullptr);
    if (h != INVALID_HANDLE_VALUE) return win::ownHandle(h);
    const DWORD err = ::GetLastError();
    if (err != ERROR_PIPE_BUSY && err != ERROR_FILE_NOT_FOUND) {
      return win::winError("connect to", "output keeper", err);
    }
    if (Clock::now() >= until) {
      starter.abandon();
      return base::Error("output keeper: did not answer within 5 seconds");
    }
    if (err == ERROR_PIPE_BUSY) {
      (void)::WaitNamedPipeW(name.c_str(), std::max<DWORD>(millisUntil(until), 1));
      continue;
    }
    if (base::Error e = starter.ensureStarted()) return e;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

struct KeeperClient::Impl {
  UniqueFd pipe;
  UniqueFd process;  // the keeper's, to duplicate pipes into
  UniqueFd stop;     // manual-reset event: ends the reader thread
  std::vector<std::string> held;
  KeeperEnds ends;
  std::thread reader;

  // Checks that the keeper runs as this user and reads what it holds, up to its READY. `lostConn`
  // tells a connection that broke on the way (a keeper that was just ending) from other errors.
  base::Error greet(const std::string& runsDir, bool* lostConn) {
    *lostConn = false;
    HANDLE h = win::handleOf(pipe);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ULONG pid = 0;
    if (!::SetNamedPipeHandleState(h, &mode, nullptr, nullptr) ||
        !::GetNamedPipeServerProcessId(h, &pid)) {
      const DWORD err = ::GetLastError();
      *lostConn = isClosed(err);
      return win::winError("connect to", "output keeper", err);
    }
    // The keeper's process, to duplicate pipes into; the pipe names it, not a message.
    process = win::ownHandle(::OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_LIMITED_INFORMATION,
                                           FALSE, static_cast<DWORD>(pid)));
    if (!process) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_ACCESS_DENIED) {
        return base::Error("output keeper: " + runsDir + " is served by another user");
      }
      *lostConn = true;  // most likely a keeper that ended just now
      return win::winError("connect to", "output keeper", err);
    }
    if (!keeper::isSameUser(win::handleOf(process))) {
      return base::Error("output keeper: " + runsDir + " is served by another user");
    }
    const auto until = Clock::now() + kAnswerTime;
    for (;;) {
      std::string text;
      const Got got = readMessage(h, nullptr, millisUntil(until), text);
      if (got == Got::kTimeout) return base::Error("output keeper: no answer");
      if (got != Got::kMessage) {
        *lostConn = true;
        return lost();
      }
      if (text == "READY") return {};
      if (text.rfind("HELD ", 0) == 0) held.push_back(text.substr(5));
    }
  }

  void readEnds() {
    for (;;) {
      std::string text;
      const Got got = readMessage(win::handleOf(pipe), win::handleOf(stop), INFINITE, text);
      if (got == Got::kStopped) return;  // closing: callbacks are no longer wanted
      if (got != Got::kMessage) break;
      ends.onMessage(text);
    }
    ends.lost();
  }
};

KeeperClient::KeeperClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeeperClient::~KeeperClient() {
  ::SetEvent(win::handleOf(impl_->stop));
  if (impl_->reader.joinable()) impl_->reader.join();
}

base::Result<std::unique_ptr<KeeperClient>> KeeperClient::connect(const std::string& runsDir,
                                                                  const std::string& executable) {
  // The keeper gets the absolute path: it runs in another directory.
  base::Result<std::string> dir = absolutePath(runsDir);
  if (!dir) return dir.error();
  base::Result<std::wstring> name = keeper::pipeName(*dir);
  if (!name) return name.error();
  KeeperStarter starter(executable, *dir);
  const auto until = Clock::now() + kAnswerTime;
  for (int attempt = 1;; ++attempt) {
    base::Result<UniqueFd> pipe = openPipe(*name, starter, until);
    if (!pipe) return pipe.error();
    auto impl = std::make_unique<Impl>();
    impl->pipe = std::move(*pipe);
    bool lostConn = false;
    if (base::Error err = impl->greet(*dir, &lostConn)) {
      // A keeper that was ending as this connected closes at once; the next one answers.
      if (lostConn && attempt < kMaxStarts) continue;
      return err;
    }
    impl->stop = win::ownHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->stop) return win::lastError("create event");
    Impl* raw = impl.get();
    impl->reader = std::thread([raw] {
      nameThisThread("keeper");
      raw->readEnds();
    });
    return std::unique_ptr<KeeperClient>(new KeeperClient(std::move(impl)));
  }
}

const std::vector<std::string>& KeeperClient::held() const { return impl_->held; }

bool KeeperClient::connected() const { return impl_->ends.connected(); }

base::Error KeeperClient::hold(const std::string& runId, const UniqueFd& pipe,
                               const std::string& logPath, EndFn onEnd) {
  if (runId.empty() || runId.find(' ') != std::string::npos) {
    return base::Error("output keeper: bad run id \"" + runId + "\"");
  }
  if (base::Error err = impl_->ends.expect(runId, std::move(onEnd))) return err;
  const auto forget = [&] { impl_->ends.forget(runId); };
  HANDLE process = win::handleOf(impl_->process);
  HANDLE remote = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), win::handleOf(pipe), process, &remote, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    forget();
    return win::lastError("hand output of " + runId + " to", "output keeper");
  }
  const std::string message = "HOLD " + runId + " " + keeper::handleText(remote) + " " + logPath;
  base::Error err = message.size() > keeper::kMaxMessage
                        ? base::Error("output keeper: log path too long: " + logPath)
                        : writeMessage(win::handleOf(impl_->pipe), message);
  if (err) {
    // The keeper never saw the message, so it cannot know the handle: it is closed from here.
    (void)::DuplicateHandle(process, remote, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
    forget();
  }
  return err;
}

}  // namespace drovik::platform
