/*
 * Splits URL text in a fixed order: the fragment at the first '#', a check for control characters,
 * the scheme, the query at the first '?', then either an opaque part or an optional authority
 * followed by the path. unescape decodes percent escapes for paths and fragments; in host mode it
 * also limits which bytes may appear. parseHost checks the port after the host before decoding.
 * parseHostPort is separate and splits a listening address by its own stricter rules.
 */
#include "base/url.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"

namespace drovik::base {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error urlError(std::string_view op, std::string_view raw, std::string_view why) {
  return Error(format("%s %q: %s", op, raw, why));
}

// Characters a host may hold literally besides letters, digits and non-ASCII bytes.
bool hostCharAllowed(char c) {
  if (isAlpha(c) || isDigit(c) || static_cast<unsigned char>(c) >= 0x80) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

Result<std::string> unescape(std::string_view s, bool host) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // A '%' needs two more bytes. For example, "%4" at the end fails, and the error shows the
      // bytes that are there.
      if (i + 2 >= s.size()) {
        return Error(format("invalid URL escape %q", s.substr(i, 3)));
      }
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return Error(format("invalid URL escape %q", s.substr(i, 3)));
      // In a host only non-ASCII bytes and "%" (an IPv6 zone's "%25") may be escaped.
      if (host && hi < 8 && s.substr(i, 3) != "%25") {
        return Error(format("invalid URL escape %q", s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      if (host && !hostCharAllowed(c)) {
        return Error(format("invalid character %q in host name", std::string_view(&s[i], 1)));
      }
      out.push_back(c);
    }
  }
  return out;
}

Result<std::string> parseHost(std::string_view host) {
  // For a bracketed host, only what follows the last ']' is checked: it must be nothing, or ':'
  // and digits. An empty port after ':' passes.
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Error("missing ']' in host");
    const std::string_view port = host.substr(close + 1);
    if (!port.empty() && (port[0] != ':' || !std::all_of(port.begin() + 1, port.end(), isDigit))) {
      return Error(format("invalid port %q after host", port));
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (!isDigit(c)) return Error(format("invalid port %q after host", host.substr(colon)));
    }
  }
  // The port is not split off: the decoded host text holds both.
  return unescape(host, true);
}

}  // namespace

Result<std::string> pathUnescape(std::string_view s) { return unescape(s, false); }

Result<Url> parseUrl(std::string_view raw) {
  static constexpr std::string_view kOp = "parse";
  Url u;
  std::string_view rest = raw;
  // The fragment is cut first, so a '?' or '#' inside it is not seen by the later steps.
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    Result<std::string> frag = unescape(rest.substr(hash + 1), false);
    if (!frag) return urlError(kOp, raw, frag.error().text());
    u.fragment = *frag;
    rest = rest.substr(0, hash);
  }
  for (char c : rest) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return urlError(kOp, raw, "net/url: invalid control character in URL");
    }
  }
  // Scheme: a letter, then letters, digits, + - . up to ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (isAlpha(c)) continue;
    if (isDigit(c) || c == '+' || c == '-' || c == '.') {
      // Text starting with a digit or + - . has no scheme and goes on whole as the path.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return urlError(kOp, raw, "missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (auto& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    // Any other character stops the scan, as does the colon branch. For example, "a/b:c" has no
    // scheme because '/' comes before ':'; letters with no colon at all also leave the scheme
    // empty.
    break;
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme, text not starting with '/' is opaque: "mailto:x@y" gives opaque "x@y". Without
  // a scheme, a colon before the first slash fails.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return urlError(kOp, raw, "first path segment in URL cannot contain colon");
    }
  }
  if (rest.substr(0, 2) == "//" && (!u.scheme.empty() || rest.substr(0, 3) != "///")) {
    std::string_view authority = rest.substr(2);
    rest = "";
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    // The last '@' ends the user info, which is dropped; only its presence is kept.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      authority = authority.substr(at + 1);
    }
    Result<std::string> host = parseHost(authority);
    if (!host) return urlError(kOp, raw, host.error().text());
    u.host = *host;
  }
  Result<std::string> path = unescape(rest, false);
  if (!path) return urlError(kOp, raw, path.error().text());
  u.path = *path;
  // rawPath keeps the escapes: "/a%2Fb" has path "/a/b" and rawPath "/a%2Fb".
  u.rawPath = std::string(rest);
  return u;
}

Result<HostPort> parseHostPort(std::string_view addr) {
  const auto fail = [&](std::string_view why) {
    return Error(format("地址 %q 无效：%s", addr, why));
  };
  // Splitting at the last colon lets "[::1]:8799" give host "[::1]" and port "8799"; the brackets
  // are stripped below.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return fail("缺少端口");
  std::string_view host = addr.substr(0, colon);
  const std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // The brackets must enclose at least one character, and a colon must appear inside; "[]" and
    // "[x]" both fail.
    if (host.size() < 3 || host.back() != ']' || host.find(':') == std::string_view::npos) {
      return fail("方括号中须是 IPv6 地址");
    }
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return fail("IPv6 地址须写在方括号中，如 [::1]:8799");
  }
  // Allowing at most five digits keeps stoul in range before the 65535 check. "0" is accepted, and
  // an empty host passes.
  if (port.empty() || port.size() > 5 ||
      port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoul(std::string(port)) > 65535) {
    return fail("端口须是 0 至 65535 的十进制数");
  }
  return HostPort{std::string(host), static_cast<uint16_t>(std::stoul(std::string(port)))};
}

}  // namespace drovik::base
