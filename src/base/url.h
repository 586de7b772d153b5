#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace drovik::base {

// A URL split the way the usual URL parsers split it:
// scheme:[//[user@]host]path[?query][#fragment].
struct Url {
  std::string scheme;    // lower case
  std::string opaque;    // text after "scheme:" when it does not begin with "/"
  bool hasUser = false;  // an "@" stood in the authority, even with an empty user name
  std::string host;      // host and optional port, percent-escapes decoded
  std::string path;      // decoded
  std::string rawPath;   // as written
  std::string rawQuery;
  std::string fragment;
};

// Parses an absolute or relative URL. Fails on control characters, a missing scheme before
// ":", a colon in the first segment of a relative path, bad percent escapes, a bad port or
// characters that a host cannot hold.
Result<Url> parseUrl(std::string_view raw);

// A listening address split into host (brackets removed) and port.
struct HostPort {
  std::string host;  // empty: every interface
  uint16_t port = 0;
};

// Parses "host:port": the port a decimal number from 0 to 65535 (digits only), an IPv6 host only
// in brackets. The error names the address.
Result<HostPort> parseHostPort(std::string_view addr);

// Decodes %XX escapes; fails on a malformed escape. '+' stays as it is.
Result<std::string> pathUnescape(std::string_view s);

}  // namespace drovik::base
