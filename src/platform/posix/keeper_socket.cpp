/*
 * Helpers for the output keeper's Unix seqpacket socket: opening the runs directory, forming the
 * socket path through that directory's descriptor, connecting, listening, checking the peer's
 * user, and sending or receiving one text packet that may carry one descriptor. The path goes
 * through /proc/self/fd, so the address stays short however long runsDir is, which toAddress needs
 * because sun_path is bounded. The descriptor returned by openDir must stay open while that path
 * is in use.
 */
#include "platform/posix/keeper_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/posix/sys_error.h"

namespace drovik::platform::keeper {
namespace {

bool toAddress(const std::string& path, sockaddr_un& addr) {
  addr = {};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating NUL, which is copied with the path.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

}  // namespace

base::Result<UniqueFd> openDir(const std::string& runsDir) {
  UniqueFd dir(::open(runsDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return sysError("open", runsDir, errno);
  return dir;
}

std::string socketPath(const UniqueFd& dir) {
  return "/proc/self/fd/" + std::to_string(dir.get()) + "/" + kSocketName;
}

base::Result<UniqueFd> connectTo(const std::string& path, bool* refused) {
  *refused = false;
  sockaddr_un addr;
  if (!toAddress(path, addr)) return sysError("connect", path, ENAMETOOLONG);
  UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!sock) return sysError("socket", "", errno);
  int rc;
  do {
    rc = ::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    *refused = errno == ENOENT || errno == ECONNREFUSED;
    return sysError("connect", path, errno);
  }
  return sock;
}

base::Result<UniqueFd> listenOn(const std::string& path) {
  sockaddr_un addr;
  if (!toAddress(path, addr)) return sysError("listen", path, ENAMETOOLONG);
  UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return sysError("socket", "", errno);
  (void)::unlink(path.c_str());  // the caller holds the keeper lock: any file here is stale
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return sysError("bind", path, errno);
  }
  if (::listen(sock.get(), 16) != 0) return sysError("listen", path, errno);
  return sock;
}

bool peerIsSameUser(int sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // Also false when the peer's credentials cannot be read.
  return ::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid();
}

base::Error sendPacket(int sock, std::string_view text, int passFd, bool wait) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Room for exactly one descriptor, aligned as cmsghdr so CMSG_FIRSTHDR can point into it; it is
  // attached only when passFd is not negative.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of SIGPIPE; without wait, a full
  // socket returns EAGAIN as an error.
  const int flags = MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT);
  ssize_t n;
  do {
    n = ::sendmsg(sock, &msg, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysError("send", "output keeper", errno);
  return {};
}

Received recvPacket(int sock, std::string& text, UniqueFd* fd) {
  // A packet longer than kMaxPacket is cut to that length, since a seqpacket read discards the
  // rest.
  char buf[kMaxPacket];
  iovec iov{buf, sizeof buf};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_CMSG_CLOEXEC marks a received descriptor close-on-exec at once, so no child started
    // meanwhile inherits it.
    n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Received::kWouldBlock;
  // Zero bytes means the peer closed; any other error is reported the same way.
  if (n <= 0) return Received::kEnd;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int received;
      std::memcpy(&received, CMSG_DATA(c), sizeof(int));
      // A descriptor the caller did not ask for is closed so it does not stay open in this
      // process.
      if (fd != nullptr) {
        fd->reset(received);
      } else {
        ::close(received);
      }
    }
  }
  text.assign(buf, static_cast<size_t>(n));
  return Received::kPacket;
}

}  // namespace drovik::platform::keeper
