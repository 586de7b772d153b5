#include "api/server.h"

#include <cctype>

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace drovik::api {

extern const std::string_view kPanelHtml;  // src/api/panel.html, embedded at build time

namespace {

constexpr size_t kLogWindow = 65536;
constexpr size_t kMaxRequestBody = 64 << 10;

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The log tail of one worker, or the error reply.
net::Reply logTail(const std::string& dir, const std::string& name) {
  if (!isInstanceName(name)) return net::textReply(400, "实例名称无效");
  const std::string path = platform::pathJoin(platform::pathJoin(dir, "logs"), name + ".log");
  base::Result<platform::File> file = platform::File::openRead(path);
  if (!file) return net::textReply(404, "日志不存在");
  base::Result<int64_t> size = file->size();
  if (!size) return net::textReply(500, "日志不可读");
  const int64_t start =
      *size > static_cast<int64_t>(kLogWindow) ? *size - static_cast<int64_t>(kLogWindow) : 0;
  base::Result<std::string> text = file->readAt(start, kLogWindow);
  if (!text) return net::textReply(500, "日志不可读");
  base::JsonWriter w;
  w.beginObject().key("text").string(*text).endObject();
  return net::jsonReply(200, w.str());
}

// `text` with every byte that may not stand in a URL's path or query percent-encoded; with
// `keepEscapes` an existing "%" stays (the text is already encoded).
std::string urlEncode(std::string_view text, bool keepEscapes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x80 && std::isalnum(b)) || kAllowed.find(c) != std::string_view::npos ||
        (keepEscapes && c == '%')) {
      out.push_back(c);
    } else {
      out += {'%', kHex[b >> 4], kHex[b & 0xF]};
    }
  }
  return out;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A permanent redirect to the decoded `path` with the raw query, both encoded for the header.
net::Reply redirect(std::string_view path, std::string_view rawQuery) {
  std::string location = urlEncode(path, /*keepEscapes=*/false);
  if (!rawQuery.empty()) location += "?" + urlEncode(rawQuery, /*keepEscapes=*/true);
  net::Reply r;
  r.status = 301;
  r.headers = {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}};
  r.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
  return r;
}

// Control characters and backslashes have no place in a path of this server; some clients would
// read a backslash as a slash.
bool hasForbiddenPathByte(std::string_view path) {
  for (char c : path) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return true;
  }
  return false;
}

// The path with "." and ".." resolved and duplicate slashes removed; a trailing slash is kept.
std::string cleanPath(const std::string& p) {
  std::string cleaned = platform::posix_path::clean(p);
  if (p.size() > 1 && p.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

}  // namespace

bool isInstanceName(std::string_view name) {
  constexpr std::string_view kPrefix = "scene-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 34 || name[32] != '-') return false;
  for (char c : name.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return isDigits(name.substr(33));
}

bool isOwnHost(std::string_view host, std::string_view hostName) {
  std::string_view name = host;
  std::string_view port;
  bool bracketed = false;
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    port = host.substr(close + 1);
    bracketed = true;
    if (!port.empty() && port[0] != ':') return false;
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty() && !isDigits(port.substr(1))) return false;
  if (name.empty()) return false;
  if (bracketed) return name.find(':') != std::string_view::npos && platform::isLocalAddress(name);
  return base::foldKey(name) == "localhost" ||
         (!hostName.empty() && base::foldKey(name) == base::foldKey(hostName)) ||
         platform::isLocalAddress(name);
}

std::string panelPage(const std::optional<std::string>& token) {
  std::string literal = "null";
  if (token) {
    literal.clear();
    base::appendJsonString(literal, *token);
  }
  std::string page(kPanelHtml);
  const size_t at = page.find("__TOKEN__");
  if (at != std::string::npos) page.replace(at, 9, literal);
  return page;
}

base::Error Serve(const base::Context& ctx, net::Listener listener, const std::string& token,
                  const std::string& dir, sup::Manager& m,
                  const base::Context::CancelFunc& cancel) {
  // The panel answers only requests that name this machine (its addresses, localhost, its host
  // name), so a web page cannot reach it through a name of its own that resolves here.
  const std::string host = [] {
    base::Result<std::string> h = platform::hostName();
    return h ? *h : std::string();
  }();
  // The page carries the token only to the daemon's own user; anyone else gets it without and
  // must enter the token (which the token file, readable by that user alone, holds).
  const std::string ownerPage = panelPage(token);
  const std::string publicPage = panelPage(std::nullopt);

  const auto api = [&](const net::Request& req) -> net::Reply {
    if (!base::constantTimeEquals(req.header("x-cli-token"), token)) {
      return net::textReply(401, "token 无效");
    }
    if (req.method == "GET" && req.path == "/api/status") {
      return net::jsonReply(200, m.StatusJson());
    }
    if (req.method == "GET" && req.path == "/api/logs") return logTail(dir, req.query("name"));
    if (req.method == "POST" && req.path == "/api/reload") {
      m.Reload();
      return net::jsonReply(200, R"({"ok":true})");
    }
    if (req.method == "POST" && req.path == "/api/shutdown") {
      cancel();
      return net::jsonReply(200, R"({"ok":true,"message":"设备正在排空"})");
    }
    return net::textReply(404, "404 page not found");
  };

  const auto router = [&](const net::Request& req) -> net::Reply {
    if (hasForbiddenPathByte(req.path)) return net::textReply(400, "Bad Request");
    if (req.method != "CONNECT") {
      const std::string cleaned = cleanPath(req.path);
      if (cleaned != req.path) return redirect(cleaned, req.rawQuery);
    }
    const bool panel = req.path == "/";
    const bool underApi = req.path.starts_with("/api/");
    if ((panel || underApi) && !isOwnHost(req.header("Host"), host)) {
      return net::textReply(403, "禁止访问：Host 不是本机地址");
    }
    if (panel) {
      if (req.method != "GET" && req.method != "HEAD") {
        net::Reply r = net::textReply(405, "Method Not Allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return r;
      }
      net::Reply r;
      r.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
      const bool owner =
          platform::tcpPeerIsSameUser(req.local, req.localPort, req.peer, req.peerPort);
      r.body = owner ? ownerPage : publicPage;
      return r;
    }
    if (underApi) return api(req);
    if (req.path == "/api") return redirect("/api/", req.rawQuery);
    return net::textReply(404, "404 page not found");
  };

  // Every route ignores request bodies: a small one is read and dropped, a larger one closes the
  // connection. The other limits bound what a local client without the token can hold.
  net::ServerOptions options;
  options.maxBody = kMaxRequestBody;
  return net::serve(std::move(listener), ctx, router, options);
}

}  // namespace drovik::api
