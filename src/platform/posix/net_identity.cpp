// Who is on the other end of a local TCP connection, and which addresses are this machine's.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "platform/ip_address.h"
#include "platform/platform.h"

namespace drovik::platform {
namespace {

using ip::Address;
using ip::fromV4;
using ip::isLoopback;
using ip::isMapped;

// One "ADDRESS:PORT" column of /proc/net/tcp or tcp6: the address as 32-bit words in hexadecimal,
// each printed from memory in this machine's byte order.
std::optional<std::pair<Address, uint16_t>> parseProcEndpoint(std::string_view col) {
  const size_t colon = col.find(':');
  if (colon == std::string_view::npos || (colon != 8 && colon != 32)) return std::nullopt;
  Address a{};
  const size_t words = colon / 8;
  unsigned char raw[16];
  for (size_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    for (size_t i = 0; i < 8; ++i) {
      const char c = col[w * 8 + i];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    std::memcpy(raw + w * 4, &v, 4);  // back into memory as the kernel printed it
  }
  if (words == 1) {
    a = fromV4(raw);
  } else {
    std::memcpy(a.data(), raw, 16);
  }
  unsigned port = 0;
  for (char c : col.substr(colon + 1)) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    port = port << 4 | static_cast<unsigned>(d);
  }
  return std::pair{a, static_cast<uint16_t>(port)};
}

// The owner of the TCP socket whose local end is `from` and remote end is `to`, asked of the
// kernel's socket diagnostics for exactly that socket (one lookup, however many sockets exist).
// Nothing when the kernel has no such socket; an error when it cannot be asked.
base::Result<std::optional<uid_t>> diagSocketOwner(const Address& from, uint16_t fromPort,
                                                   const Address& to, uint16_t toPort) {
  const bool v4 = isMapped(from) && isMapped(to);
  struct {
    nlmsghdr header;
    inet_diag_req_v2 req;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.req.sdiag_family = v4 ? AF_INET : AF_INET6;
  request.req.sdiag_protocol = IPPROTO_TCP;
  request.req.idiag_states = ~0u;
  request.req.id.idiag_sport = htons(fromPort);
  request.req.id.idiag_dport = htons(toPort);
  std::memcpy(request.req.id.idiag_src, v4 ? from.data() + 12 : from.data(), v4 ? 4 : 16);
  std::memcpy(request.req.id.idiag_dst, v4 ? to.data() + 12 : to.data(), v4 ? 4 : 16);
  request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!fd) return base::Error("sock_diag unavailable");
  // The kernel queues its answer before sendto returns; the timeout only bounds a surprise, as
  // the server's thread waits here.
  timeval tv{0, 100 * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return base::Error("sock_diag unavailable");
  }
  alignas(nlmsghdr) char buf[8192];
  const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
  if (n < 0) return std::optional<uid_t>();  // no answer: not known to be our user
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      // Only a kernel without TCP socket diagnostics sends the caller to /proc.
      if (err == EOPNOTSUPP || err == EINVAL || err == ENOSYS) {
        return base::Error("sock_diag unavailable");
      }
      return std::optional<uid_t>();  // ENOENT: no such socket (gone, or not on this machine)
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
      return std::optional<uid_t>(static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
    }
  }
  return std::optional<uid_t>();
}

// The same from the kernel's table of TCP sockets in /proc, for kernels without TCP socket
// diagnostics: a walk over every socket.
std::optional<uid_t> procSocketOwner(const Address& from, uint16_t fromPort, const Address& to,
                                     uint16_t toPort) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    base::Result<std::string> text = readFile(table, 64 << 20);
    if (!text) continue;
    std::string_view rest = *text;
    rest.remove_prefix(std::min(rest.find('\n') + 1, rest.size()));  // the heading
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      // sl local rem st tx:rx tr:when retrnsmt uid ...
      std::string_view cols[8];
      size_t n = 0;
      while (n < 8) {
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const size_t end = line.find(' ');
        cols[n++] = line.substr(0, end);
        line.remove_prefix(end == std::string_view::npos ? line.size() : end);
      }
      if (n < 8) continue;
      const auto local = parseProcEndpoint(cols[1]);
      const auto remote = parseProcEndpoint(cols[2]);
      if (!local || !remote || *local != std::pair{from, fromPort} ||
          *remote != std::pair{to, toPort}) {
        continue;
      }
      uid_t uid = 0;
      for (char c : cols[7]) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<uid_t>(c - '0');
      }
      return uid;
    }
  }
  return std::nullopt;
}

}  // namespace

bool isLocalAddress(std::string_view ip) {
  const std::optional<Address> want = ip::parse(ip);
  if (!want) return false;
  if (isLoopback(*want)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    Address a{};
    if (i->ifa_addr->sa_family == AF_INET) {
      a = fromV4(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::memcpy(a.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    found = a == *want;
  }
  ::freeifaddrs(list);
  return found;
}

bool tcpPeerIsSameUser(std::string_view local, uint16_t localPort, std::string_view peer,
                       uint16_t peerPort) {
  const std::optional<Address> l = ip::parse(local);
  const std::optional<Address> p = ip::parse(peer);
  if (!l || !p || !isLocalAddress(peer)) return false;
  // The peer's own socket: its local end is the peer, its remote end is us.
  base::Result<std::optional<uid_t>> owner = diagSocketOwner(*p, peerPort, *l, localPort);
  if (!owner) owner = procSocketOwner(*p, peerPort, *l, localPort);
  return *owner && **owner == ::geteuid();
}

}  // namespace drovik::platform
