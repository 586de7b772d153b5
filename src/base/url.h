#pragma once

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

// Decodes %XX escapes; fails on a malformed escape. '+' stays as it is.
Result<std::string> pathUnescape(std::string_view s);

}  // namespace drovik::base
