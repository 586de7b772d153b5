// Who is on the other end of a local TCP connection (the owning process of the connection's other
// side, from the system's TCP table), and which addresses are this machine's.
// winsock2.h must come before the IP helper's header.
#include <winsock2.h>
#include <ws2tcpip.h>
// (kept apart so that sorting keeps the order)
#include <iphlpapi.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/ip_address.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace drovik::platform {
namespace {

using ip::Address;
using ip::fromV4;
using ip::isLoopback;
using ip::isMapped;

// The user SID of process `pid`, as bytes; empty when it cannot be read.
std::string processUser(DWORD pid) {
  UniqueFd process = win::ownHandle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return "";
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(win::handleOf(process), TOKEN_QUERY, &raw)) return "";
  UniqueFd token = win::ownHandle(raw);
  DWORD size = 0;
  ::GetTokenInformation(raw, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  if (size == 0 || !::GetTokenInformation(raw, TokenUser, buf.data(), size, &size)) return "";
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
  if (!::IsValidSid(sid)) return "";
  return std::string(static_cast<const char*>(sid), ::GetLengthSid(sid));
}

// The process that owns the TCP socket at `from` connected to `to`, from the table of `family`.
std::optional<DWORD> connectionOwner(int family, const Address& from, uint16_t fromPort,
                                     const Address& to, uint16_t toPort) {
  std::vector<unsigned char> buf(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(buf.size());
    const DWORD rc =
        ::GetExtendedTcpTable(buf.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(size + 4096);
      continue;
    }
    if (rc != NO_ERROR) return std::nullopt;
    if (family == AF_INET) {
      const auto* t = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& r = t->table[i];
        if (fromV4(&r.dwLocalAddr) == from &&
            ntohs(static_cast<u_short>(r.dwLocalPort)) == fromPort &&
            fromV4(&r.dwRemoteAddr) == to &&
            ntohs(static_cast<u_short>(r.dwRemotePort)) == toPort) {
          return r.dwOwningPid;
        }
      }
    } else {
      const auto* t = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
      for (DWORD i = 0; i < t->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& r = t->table[i];
        Address local{}, remote{};
        std::memcpy(local.data(), r.ucLocalAddr, 16);
        std::memcpy(remote.data(), r.ucRemoteAddr, 16);
        if (local == from && ntohs(static_cast<u_short>(r.dwLocalPort)) == fromPort &&
            remote == to && ntohs(static_cast<u_short>(r.dwRemotePort)) == toPort) {
          return r.dwOwningPid;
        }
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

bool isLocalAddress(std::string_view ip) {
  const std::optional<Address> want = ip::parse(ip);
  if (!want) return false;
  if (isLoopback(*want)) return true;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = ::GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return false;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa->sa_family == AF_INET) {
        if (fromV4(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr) == *want) return true;
      } else if (sa->sa_family == AF_INET6) {
        Address got{};
        std::memcpy(got.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        if (got == *want) return true;
      }
    }
  }
  return false;
}

bool tcpPeerIsSameUser(std::string_view local, uint16_t localPort, std::string_view peer,
                       uint16_t peerPort) {
  const std::optional<Address> l = ip::parse(local);
  const std::optional<Address> p = ip::parse(peer);
  if (!l || !p || !isLocalAddress(peer)) return false;
  // The peer's socket, seen from its own side: local = the peer's end, remote = ours.
  const int family = isMapped(*p) && isMapped(*l) ? AF_INET : AF_INET6;
  const std::optional<DWORD> owner = connectionOwner(family, *p, peerPort, *l, localPort);
  if (!owner) return false;
  const std::string them = processUser(*owner);
  const std::string me = processUser(::GetCurrentProcessId());
  return !them.empty() && them == me;
}

}  // namespace drovik::platform
