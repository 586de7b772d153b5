#pragma once

#include <string>
#include <string_view>

namespace drovik::net {

// "POST" -> "Post", as transport errors name the operation.
std::string operationName(std::string_view method);

// The hosts that are never reached through a proxy: NO_PROXY (or no_proxy) and loopback, in
// curl's list syntax.
std::string noProxyList();

}  // namespace drovik::net
