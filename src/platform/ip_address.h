#pragma once

// IP addresses as the 16 bytes of IPv6, an IPv4 address in its mapped form (::ffff:a.b.c.d), so
// that addresses of both families compare as plain bytes.

#include <array>
#include <optional>
#include <string_view>

namespace drovik::platform::ip {

using Address = std::array<unsigned char, 16>;

// An IPv4 address (4 bytes in network order) in its IPv6 form.
Address fromV4(const void* v4);
// An IPv4 or IPv6 literal (without brackets); nothing for anything else.
std::optional<Address> parse(std::string_view text);
// Whether `a` is an IPv4 address in its IPv6 form.
bool isMapped(const Address& a);
// ::1, or 127.0.0.0/8.
bool isLoopback(const Address& a);

}  // namespace drovik::platform::ip
