/*
 * Stores every address as 16 bytes, with IPv4 in its mapped form so both families compare
 * bytewise. parse tries IPv4 first and then IPv6, and the loopback test accepts ::1 or any mapped
 * address whose first IPv4 byte is 127.
 */
#include "platform/ip_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>

namespace drovik::platform::ip {

Address fromV4(const void* v4) {
  Address a{};
  a[10] = a[11] = 0xff;
  std::memcpy(a.data() + 12, v4, 4);
  return a;
}

std::optional<Address> parse(std::string_view text) {
  const std::string s(text);
  Address a{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) return fromV4(&v4);
  if (::inet_pton(AF_INET6, s.c_str(), a.data()) == 1) return a;
  return std::nullopt;
}

bool isMapped(const Address& a) {
  return std::all_of(a.begin(), a.begin() + 10, [](unsigned char b) { return !b; }) &&
         a[10] == 0xff && a[11] == 0xff;
}

bool isLoopback(const Address& a) {
  static constexpr Address kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return a == kV6Loopback || (isMapped(a) && a[12] == 127);
}

}  // namespace drovik::platform::ip
