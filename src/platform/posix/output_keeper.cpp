// The output keeper's process: one thread, one epoll loop over the listening socket, the daemons'
// connections and every pipe it holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>

#include "platform/output_keeper.h"
#include "platform/posix/keeper_socket.h"
#include "platform/process.h"

namespace drovik::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a keeper that no daemon has connected to yet waits for one.
constexpr auto kFirstConnectionGrace = std::chrono::seconds(10);

char chunk[65536];  // one read buffer for every pipe

struct Pipe {
  UniqueFd fd;
  std::string runId;
  std::unique_ptr<KeptLog> log;  // null once writing failed: the rest is read and dropped
  base::Error copyError;
  int owner = -1;  // the connection that handed it over, while connected
};

struct Connection {
  UniqueFd fd;
  std::deque<std::string> unsent;  // END messages waiting for room in the socket
};

class Keeper {
 public:
  Keeper(UniqueFd listener, const OpenKeptLog& openLog)
      : listener_(std::move(listener)), openLog_(openLog) {}

  int run(int epfd, const std::string& socketPath, const std::string& lockPath) {
    epfd_ = epfd;
    add(listener_.get(), EPOLLIN);
    const auto started = Clock::now();
    epoll_event events[64];
    for (;;) {
      const int timeout = everConnected_ ? -1 : 1000;
      const int n = ::epoll_wait(epfd_, events, 64, timeout);
      if (n < 0 && errno != EINTR) return 1;
      for (int i = 0; i < n; ++i) dispatch(events[i]);
      const bool idle = pipes_.empty() && connections_.empty();
      if (idle && (everConnected_ || Clock::now() - started >= kFirstConnectionGrace)) {
        // Nobody can connect once the name is gone; one that connected just before is served.
        (void)::unlink(socketPath.c_str());
        acceptAll();
        if (pipes_.empty() && connections_.empty()) {
          (void)::unlink(lockPath.c_str());  // still held: a keeper starting now finds a new file
          return 0;
        }
      }
    }
  }

 private:
  void add(int fd, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }

  void dispatch(const epoll_event& ev) {
    const int fd = ev.data.fd;
    if (fd == listener_.get()) return acceptAll();
    if (auto c = connections_.find(fd); c != connections_.end()) {
      if (ev.events & EPOLLOUT) flush(c->second);
      if (ev.events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readConnection(fd);
      return;
    }
    if (pipes_.count(fd)) readPipe(fd);
  }

  void acceptAll() {
    for (;;) {
      UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!conn) return;
      if (!keeper::peerIsSameUser(conn.get())) continue;  // closed: another user has no business
      everConnected_ = true;
      const int fd = conn.get();
      add(fd, EPOLLIN);
      Connection& c = connections_[fd];
      c.fd = std::move(conn);
      for (const auto& [pipeFd, p] : pipes_) queue(c, "HELD " + p.runId);
      queue(c, "READY");
    }
  }

  void readConnection(int fd) {
    for (;;) {
      std::string text;
      UniqueFd passed;
      const keeper::Received got = keeper::recvPacket(fd, text, &passed);
      if (got == keeper::Received::kWouldBlock) return;
      if (got == keeper::Received::kEnd) return dropConnection(fd);
      if (text.rfind("HOLD ", 0) != 0) continue;
      const size_t space = text.find(' ', 5);
      const std::string runId = text.substr(5, space == std::string::npos ? space : space - 5);
      if (space == std::string::npos || !passed) {
        // Every HOLD is answered, so the daemon's bookkeeping never waits for nothing.
        queue(connections_[fd], "END " + runId + " output keeper: no pipe received");
        continue;
      }
      holdPipe(fd, runId, text.substr(space + 1), std::move(passed));
    }
  }

  void holdPipe(int owner, std::string runId, const std::string& logPath, UniqueFd fd) {
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    Pipe p;
    p.runId = std::move(runId);
    p.owner = owner;
    base::Result<std::unique_ptr<KeptLog>> log = openLog_(logPath);
    if (log) {
      p.log = std::move(*log);
    } else {
      p.copyError = log.error();
    }
    const int key = fd.get();
    p.fd = std::move(fd);
    pipes_[key] = std::move(p);
    add(key, EPOLLIN);
  }

  void readPipe(int fd) {
    Pipe& p = pipes_[fd];
    for (int turn = 0; turn < 4; ++turn) {  // bounded, so one chatty worker cannot starve others
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n > 0) {
        if (p.log) {
          if (base::Error err = p.log->write(std::string_view(chunk, static_cast<size_t>(n)))) {
            p.copyError = err;
            p.log.reset();
          }
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return endPipe(fd);
    }
  }

  void endPipe(int fd) {
    Pipe& p = pipes_[fd];
    const std::string message = "END " + p.runId + " " + p.copyError.text();
    if (auto c = connections_.find(p.owner); c != connections_.end()) queue(c->second, message);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    pipes_.erase(fd);
  }

  void dropConnection(int fd) {
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    for (auto& [pipeFd, p] : pipes_) {
      if (p.owner == fd) p.owner = -1;
    }
    connections_.erase(fd);
  }

  void queue(Connection& c, std::string message) {
    c.unsent.push_back(std::move(message));
    flush(c);
  }

  void flush(Connection& c) {
    while (!c.unsent.empty()) {
      if (keeper::sendPacket(c.fd.get(), c.unsent.front(), -1, /*wait=*/false)) break;
      c.unsent.pop_front();
    }
    epoll_event ev{};
    ev.events = EPOLLIN | (c.unsent.empty() ? 0u : static_cast<uint32_t>(EPOLLOUT));
    ev.data.fd = c.fd.get();
    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd.get(), &ev);
  }

  UniqueFd listener_;
  const OpenKeptLog& openLog_;
  int epfd_ = -1;
  bool everConnected_ = false;
  std::map<int, Pipe> pipes_;
  std::map<int, Connection> connections_;
};

}  // namespace

int runOutputKeeper(const std::string& runsDir, const OpenKeptLog& openLog) {
  // Signals aimed at the daemon's terminal or process group are none of the keeper's business,
  // and a daemon that went away must not end it through a broken socket.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU}) {
    ::signal(sig, SIG_IGN);
  }
  raiseFileLimit();  // two descriptors per worker: its pipe and its log
  base::Result<UniqueFd> dir = keeper::openDir(runsDir);
  if (!dir) return 2;
  UniqueFd lock;
  for (;;) {
    lock.reset(::openat(dir->get(), keeper::kLockName, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock) return 2;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 0 : 2;
    // A keeper that was ending may have removed the file we locked: lock the one on disk.
    struct stat held {
    }, named{};
    if (::fstat(lock.get(), &held) == 0 &&
        ::fstatat(dir->get(), keeper::kLockName, &named, 0) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      break;
    }
  }
  const std::string path = keeper::socketPath(*dir);
  base::Result<UniqueFd> listener = keeper::listenOn(path);
  if (!listener) return 2;
  UniqueFd epfd(::epoll_create1(EPOLL_CLOEXEC));
  if (!epfd) return 2;

  // The starting process returns once the keeper listens; the keeper itself goes on detached.
  const pid_t pid = ::fork();
  if (pid < 0) return 2;
  if (pid > 0) ::_exit(0);
  ::setsid();
  Keeper keeper(std::move(*listener), openLog);
  return keeper.run(epfd.get(), path, runsDir + "/" + keeper::kLockName);
}

}  // namespace drovik::platform
