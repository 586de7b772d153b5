// Who is on the other end of a local TCP connection, and which addresses are this machine's.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace drovik::platform {
namespace {

using Address = std::array<unsigned char, 16>;  // IPv6, IPv4 as ::ffff:a.b.c.d

std::optional<Address> parseIp(std::string_view text) {
  const std::string s(text);
  Address a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4, 4);
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool isLoopback(const Address& a) {
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const bool mapped = std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return !b; }) &&
                      a[10] == 0xff && a[11] == 0xff;
  return a == kV6Loopback || (mapped && a[12] == 127);
}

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
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, raw, 4);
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

// The owner of the socket whose local end is `from` and remote end is `to`, from the kernel's
// table of TCP sockets.
std::optional<uid_t> socketOwner(const Address& from, uint16_t fromPort, const Address& to,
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
  const std::optional<Address> want = parseIp(ip);
  if (!want) return false;
  if (isLoopback(*want)) return true;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text,
                  sizeof text);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, text,
                  sizeof text);
    } else {
      continue;
    }
    found = parseIp(text) == want;
  }
  ::freeifaddrs(list);
  return found;
}

bool tcpPeerIsSameUser(std::string_view local, uint16_t localPort, std::string_view peer,
                       uint16_t peerPort) {
  const std::optional<Address> l = parseIp(local);
  const std::optional<Address> p = parseIp(peer);
  if (!l || !p || !isLocalAddress(peer)) return false;
  // The peer's own socket: its local end is the peer, its remote end is us.
  const std::optional<uid_t> owner = socketOwner(*p, peerPort, *l, localPort);
  return owner && *owner == ::geteuid();
}

}  // namespace drovik::platform
