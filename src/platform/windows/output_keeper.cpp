// The output keeper's process on Windows: one thread and one I/O completion port for the keeper
// pipe's instances and every pipe it holds. Each of those has at most one read (and a connection
// one write besides) in flight; the port hands back the operation, and the loop goes on from it.
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "platform/output_keeper.h"
#include "platform/platform.h"
#include "platform/windows/keeper_pipe.h"
#include "platform/windows/win_util.h"

namespace drovik::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a keeper that no daemon has connected to yet waits for one.
constexpr auto kFirstConnectionGrace = std::chrono::seconds(10);
// A held pipe's read buffer starts small and grows while reads fill it, so that hundreds of quiet
// workers cost little and a chatty one is copied in large pieces.
constexpr DWORD kFirstChunk = 4096;
constexpr DWORD kLargestChunk = 64 * 1024;
constexpr DWORD kReceiveChunk = 4096;

// One overlapped operation. The OVERLAPPED comes first, so the port's pointer is the operation's.
struct Op {
  enum Kind { kAccept, kPipeConnect, kPipeRead, kReceive, kSend };
  OVERLAPPED ov;
  Kind kind;
  uint64_t owner;  // the pipe's or connection's id
  bool pending = false;
};
static_assert(std::is_standard_layout_v<Op> && offsetof(Op, ov) == 0);

struct Pipe {
  uint64_t id = 0;
  UniqueFd handle;
  std::string runId;
  std::unique_ptr<KeptLog> log;  // null once writing failed: the rest is read and dropped
  base::Error copyError;
  uint64_t owner = 0;  // the connection that handed it over, while connected
  Op op{};
  std::vector<char> buf;
};

struct Connection {
  uint64_t id = 0;
  UniqueFd handle;
  Op receive{}, send{};
  char buf[kReceiveChunk];
  std::string partial;             // a message longer than buf, so far
  std::deque<std::string> unsent;  // the front one is being written while send is pending
  bool mute = false;               // nothing more is written
  bool closing = false;            // gone once no operation is pending
};

// The instance of the keeper pipe that waits for the next daemon.
struct Listener {
  UniqueFd handle;
  Op op{};
};

class Keeper {
 public:
  Keeper(std::wstring pipeName, UniqueFd port, const OpenKeptLog& openLog)
      : pipeName_(std::move(pipeName)), port_(std::move(port)), openLog_(openLog) {}

  // Creates the first instance of the keeper pipe: the name must be free.
  base::Error listen() {
    listenAgain();
    return listener_ ? base::Error() : listenError_;
  }

  int run() {
    const auto started = Clock::now();
    for (;;) {
      if (!listener_) listenAgain();
      // Without a listening instance (creating one failed) the loop tries again each second.
      const DWORD timeout = everConnected_ && listener_ ? INFINITE : 1000;
      if (waitOne(timeout) == Wait::kFailed) return 1;
      const bool graceOver = everConnected_ || Clock::now() - started >= kFirstConnectionGrace;
      if (idle() && graceOver && stopListening()) return 0;
    }
  }

 private:
  bool idle() const { return pipes_.empty() && connections_.empty(); }

  enum class Wait { kDone, kTimeout, kFailed };
  // Takes one completion, waiting up to `timeout` ms, and acts on it.
  Wait waitOne(DWORD timeout) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = ::GetQueuedCompletionStatus(win::handleOf(port_), &bytes, &key, &ov, timeout);
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ov == nullptr) return err == WAIT_TIMEOUT ? Wait::kTimeout : Wait::kFailed;
    complete(*reinterpret_cast<Op*>(ov), bytes, err);
    sweep();
    return Wait::kDone;
  }

  void complete(Op& op, DWORD bytes, DWORD err) {
    op.pending = false;
    switch (op.kind) {
      case Op::kAccept:
        accepted(err);
        if (!stopping_) listenAgain();
        return;
      case Op::kPipeConnect:
      case Op::kPipeRead:
        if (auto p = pipes_.find(op.owner); p != pipes_.end()) pipeDone(*p->second, bytes, err);
        return;
      case Op::kReceive:
        if (auto c = connections_.find(op.owner); c != connections_.end()) {
          received(*c->second, bytes, err);
        }
        return;
      case Op::kSend:
        if (auto c = connections_.find(op.owner); c != connections_.end()) sent(*c->second, err);
        return;
    }
  }

  // Ends the keeper's listening once it is idle. A daemon that connected meanwhile is served (and
  // the keeper goes on); one that connects after this finds no keeper and starts a new one.
  bool stopListening() {
    while (idle() && waitOne(0) == Wait::kDone) {
    }
    if (!idle()) return false;
    if (listener_) {
      stopping_ = true;
      ::CancelIoEx(win::handleOf(listener_->handle), &listener_->op.ov);
      while (listener_ && waitOne(INFINITE) == Wait::kDone) {
      }
      stopping_ = false;
    }
    listener_.reset();
    return idle();
  }

  // Creates instances of the keeper pipe until one is waiting for a client (or creating one fails).
  void listenAgain() {
    while (!listener_) {
      // The first instance claims the name: one that exists already is not this keeper's.
      const bool first = connections_.empty();
      HANDLE h = ::CreateNamedPipeW(
          pipeName_.c_str(),
          PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
          PIPE_UNLIMITED_INSTANCES, keeper::kPipeBuffer, keeper::kPipeBuffer, 0, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        listenError_ = win::lastError("create pipe", win::narrow(pipeName_));
        return;
      }
      auto l = std::make_unique<Listener>();
      l->handle = win::ownHandle(h);
      if (::CreateIoCompletionPort(h, win::handleOf(port_), 0, 0) == nullptr) {
        listenError_ = win::lastError("listen on", win::narrow(pipeName_));
        return;
      }
      l->op.kind = Op::kAccept;
      listener_ = std::move(l);
      if (::ConnectNamedPipe(h, &listener_->op.ov)) {
        listener_->op.pending = true;  // completed at once; the port still reports it
        return;
      }
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        listener_->op.pending = true;
        return;
      }
      if (err != ERROR_PIPE_CONNECTED) {
        listenError_ = win::winError("listen on", win::narrow(pipeName_), err);
        listener_.reset();
        return;
      }
      // A client came between creating and connecting; the port reports nothing for it.
      accepted(ERROR_SUCCESS);
    }
  }

  // The listening instance has a client (or failed): it becomes that client's connection.
  void accepted(DWORD err) {
    const std::unique_ptr<Listener> l = std::move(listener_);
    if (err != ERROR_SUCCESS) return;  // the instance closes; the caller listens again
    HANDLE h = win::handleOf(l->handle);
    ULONG pid = 0;
    if (!::GetNamedPipeClientProcessId(h, &pid) || !keeper::isSameUser(static_cast<DWORD>(pid))) {
      ::DisconnectNamedPipe(h);  // another user has no business here
    } else {
      everConnected_ = true;
      auto c = std::make_unique<Connection>();
      c->id = nextId_++;
      c->handle = std::move(l->handle);
      c->receive.kind = Op::kReceive;
      c->receive.owner = c->id;
      c->send.kind = Op::kSend;
      c->send.owner = c->id;
      Connection& conn = *c;
      connections_[c->id] = std::move(c);
      for (const auto& [id, p] : pipes_) queue(conn, "HELD " + p->runId);
      queue(conn, "READY");
      receive(conn);
    }
  }

  void receive(Connection& c) {
    if (c.closing) return;
    c.receive.ov = OVERLAPPED{};
    const BOOL ok =
        ::ReadFile(win::handleOf(c.handle), c.buf, sizeof c.buf, nullptr, &c.receive.ov);
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    // A message longer than the buffer starts with ERROR_MORE_DATA and is reported like any other.
    if (ok || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      c.receive.pending = true;
      return;
    }
    drop(c);
  }

  void received(Connection& c, DWORD bytes, DWORD err) {
    if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) return drop(c);
    c.partial.append(c.buf, bytes);
    if (c.partial.size() > keeper::kMaxMessage) return drop(c);
    if (err == ERROR_SUCCESS) {
      // Handled even while closing: a HOLD that reached the pipe carries a handle that is ours.
      const std::string message = std::move(c.partial);
      c.partial.clear();
      handleMessage(c, message);
    }
    receive(c);
  }

  void handleMessage(Connection& c, const std::string& text) {
    if (text.rfind("HOLD ", 0) != 0) return;
    const std::string_view rest = std::string_view(text).substr(5);
    const size_t idEnd = rest.find(' ');
    const std::string runId(rest.substr(0, idEnd));
    const size_t handleEnd = idEnd == std::string_view::npos ? idEnd : rest.find(' ', idEnd + 1);
    HANDLE h = nullptr;
    // Every HOLD is answered, so the daemon's bookkeeping never waits for nothing.
    if (idEnd == std::string_view::npos ||
        !keeper::parseHandle(rest.substr(idEnd + 1, handleEnd - idEnd - 1), &h) ||
        !isReceivedPipe(h)) {
      return queue(c, "END " + runId + " output keeper: no pipe received");
    }
    UniqueFd pipe = win::ownHandle(h);  // ours from here on: closed unless held
    if (handleEnd == std::string_view::npos) {
      return queue(c, "END " + runId + " output keeper: no log named");
    }
    if (::CreateIoCompletionPort(h, win::handleOf(port_), 0, 0) == nullptr) {
      return queue(
          c, "END " + runId + " output keeper: " + win::lastError("copy output of", runId).text());
    }
    holdPipe(c.closing ? 0 : c.id, runId, std::string(rest.substr(handleEnd + 1)), std::move(pipe));
  }

  // Whether a handle value from a HOLD may be taken as the pipe handed over: a handle the keeper
  // has no other use for, to the reading (server) end of a named pipe. Anything else is left
  // alone, neither used nor closed.
  bool isReceivedPipe(HANDLE h) const {
    if (h == nullptr || h == INVALID_HANDLE_VALUE || h == win::handleOf(port_)) return false;
    if (listener_ && h == win::handleOf(listener_->handle)) return false;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      if (h == ::GetStdHandle(which)) return false;
    }
    for (const auto& [id, c] : connections_) {
      if (h == win::handleOf(c->handle)) return false;
    }
    for (const auto& [id, p] : pipes_) {
      if (h == win::handleOf(p->handle)) return false;
    }
    DWORD flags = 0;
    return ::GetFileType(h) == FILE_TYPE_PIPE &&
           ::GetNamedPipeInfo(h, &flags, nullptr, nullptr, nullptr) &&
           (flags & PIPE_SERVER_END) != 0;
  }

  void holdPipe(uint64_t owner, std::string runId, const std::string& logPath, UniqueFd handle) {
    auto p = std::make_unique<Pipe>();
    p->id = nextId_++;
    p->handle = std::move(handle);
    p->runId = std::move(runId);
    p->owner = owner;
    p->op.owner = p->id;
    p->buf.resize(kFirstChunk);
    base::Result<std::unique_ptr<KeptLog>> log = openLog_(logPath);
    if (log) {
      p->log = std::move(*log);
    } else {
      p->copyError = log.error();
    }
    Pipe& pipe = *p;
    pipes_[p->id] = std::move(p);
    readPipe(pipe);
  }

  // Starts the next read of `p`, or ends it (and then `p` is gone).
  void readPipe(Pipe& p) {
    p.op.ov = OVERLAPPED{};
    p.op.kind = Op::kPipeRead;
    const BOOL ok = ::ReadFile(win::handleOf(p.handle), p.buf.data(),
                               static_cast<DWORD>(p.buf.size()), nullptr, &p.op.ov);
    const DWORD err = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ok || err == ERROR_IO_PENDING || err == ERROR_MORE_DATA) {
      p.op.pending = true;
      return;
    }
    if (err == ERROR_PIPE_LISTENING) return connectPipe(p);  // the worker's end is not open yet
    endPipe(p, err);
  }

  void connectPipe(Pipe& p) {
    p.op.ov = OVERLAPPED{};
    p.op.kind = Op::kPipeConnect;
    if (::ConnectNamedPipe(win::handleOf(p.handle), &p.op.ov)) {
      p.op.pending = true;
      return;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_IO_PENDING) {
      p.op.pending = true;
      return;
    }
    if (err == ERROR_PIPE_CONNECTED) return readPipe(p);
    endPipe(p, err);
  }

  void pipeDone(Pipe& p, DWORD bytes, DWORD err) {
    if (p.op.kind == Op::kPipeConnect) {
      if (err != ERROR_SUCCESS) return endPipe(p, err);
      return readPipe(p);
    }
    if (err != ERROR_SUCCESS && err != ERROR_MORE_DATA) return endPipe(p, err);
    if (bytes > 0 && p.log) {
      if (base::Error e = p.log->write(std::string_view(p.buf.data(), bytes))) {
        p.copyError = e;
        p.log.reset();
      }
    }
    if (bytes == p.buf.size() && p.buf.size() < kLargestChunk) p.buf.resize(p.buf.size() * 2);
    readPipe(p);
  }

  // Reports the end of `p` to the daemon that handed it over and lets it go. `err` is the read's
  // error; a broken pipe is the normal end.
  void endPipe(Pipe& p, DWORD err) {
    const bool normal = err == ERROR_SUCCESS || err == ERROR_BROKEN_PIPE ||
                        err == ERROR_HANDLE_EOF || err == ERROR_PIPE_NOT_CONNECTED ||
                        err == ERROR_NO_DATA;
    if (!normal && !p.copyError) p.copyError = win::winError("read output of", p.runId, err);
    const std::string message = "END " + p.runId + " " + p.copyError.text();
    if (auto c = connections_.find(p.owner); c != connections_.end()) queue(*c->second, message);
    pipes_.erase(p.id);
  }

  void queue(Connection& c, std::string message) {
    if (c.closing) return;
    c.unsent.push_back(std::move(message));
    flush(c);
  }

  void flush(Connection& c) {
    if (c.closing || c.mute || c.send.pending || c.unsent.empty()) return;
    c.send.ov = OVERLAPPED{};
    const std::string& m = c.unsent.front();
    const BOOL ok = ::WriteFile(win::handleOf(c.handle), m.data(), static_cast<DWORD>(m.size()),
                                nullptr, &c.send.ov);
    if (ok || ::GetLastError() == ERROR_IO_PENDING) {
      c.send.pending = true;
      return;
    }
    mute(c);
  }

  void sent(Connection& c, DWORD err) {
    if (c.closing) return;
    if (err != ERROR_SUCCESS) return mute(c);
    c.unsent.pop_front();
    flush(c);
  }

  // Writing failed: the daemon is going. Its HOLDs already in the pipe are still read (each
  // carries a handle that is ours now); the end of reading drops the connection.
  void mute(Connection& c) {
    c.mute = true;
    c.unsent.clear();
  }

  // The daemon has gone (or broke the protocol): its pipes are kept without an owner, and the
  // connection goes once its operations are back (sweep).
  void drop(Connection& c) {
    if (c.closing) return;
    c.closing = true;
    c.unsent.clear();
    for (auto& [id, p] : pipes_) {
      if (p->owner == c.id) p->owner = 0;
    }
    ::CancelIoEx(win::handleOf(c.handle), nullptr);
  }

  void sweep() {
    for (auto it = connections_.begin(); it != connections_.end();) {
      const Connection& c = *it->second;
      if (c.closing && !c.receive.pending && !c.send.pending) {
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::wstring pipeName_;
  const UniqueFd port_;
  const OpenKeptLog& openLog_;
  bool everConnected_ = false;
  bool stopping_ = false;  // no new instance once the last one has been cancelled
  uint64_t nextId_ = 1;
  base::Error listenError_;
  std::unique_ptr<Listener> listener_;
  std::map<uint64_t, std::unique_ptr<Pipe>> pipes_;
  std::map<uint64_t, std::unique_ptr<Connection>> connections_;
};

}  // namespace

int runOutputKeeper(const std::string& runsDir, const OpenKeptLog& openLog) {
  // Console events aimed at the daemon are none of the keeper's business, and no error box may
  // wait for a click on a device nobody watches.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  base::Result<std::optional<FileLock>> lock = tryLock(pathJoin(runsDir, keeper::kLockName));
  if (!lock) return 2;
  if (!*lock) return 0;  // another keeper serves this directory
  base::Result<std::wstring> name = keeper::pipeName(runsDir);
  if (!name) return 2;
  UniqueFd port = win::ownHandle(::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port) return 2;
  // The daemon that started the keeper waits until the pipe answers; the keeper goes on without
  // it. The lock is released only after the last instance of the pipe has closed.
  Keeper keeper(std::move(*name), std::move(port), openLog);
  if (keeper.listen()) return 2;
  return keeper.run();
}

}  // namespace drovik::platform
