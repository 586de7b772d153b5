#include "api/server.h"

#include "base/crypto.h"
#include "base/json_writer.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace drovik::api {

extern const std::string_view kPanelHtml;  // src/api/panel.html, embedded at build time

namespace {

constexpr size_t kLogWindow = 65536;

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isLoopbackIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    const size_t dot = s.find('.');
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    const std::string_view digits = s.substr(0, dot);
    if (!isDigits(digits) || digits.size() > 3 || std::stoi(std::string(digits)) > 255)
      return false;
    if (part == 0 && digits != "127") return false;
    if (dot != std::string_view::npos) s = s.substr(dot + 1);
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

net::Reply redirect(const std::string& location) {
  net::Reply r;
  r.status = 301;
  r.headers = {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}};
  r.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  return r;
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

bool isLoopbackHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !isDigits(rest.substr(1)))) return false;
    const std::string_view ip = host.substr(1, close - 1);
    return ip == "::1" || ip == "0:0:0:0:0:0:0:1";
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!isDigits(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return base::foldKey(host) == "localhost" || isLoopbackIPv4(host);
}

std::string panelPage(const std::string& token) {
  std::string literal;
  base::appendJsonString(literal, token);
  std::string page(kPanelHtml);
  const size_t at = page.find("__TOKEN__");
  if (at != std::string::npos) page.replace(at, 9, literal);
  return page;
}

base::Error Serve(const base::Context& ctx, net::Listener listener, const std::string& token,
                  const std::string& dir, sup::Manager& m,
                  const base::Context::CancelFunc& cancel) {
  // A panel on a loopback address answers only requests that name it by a loopback name, so a
  // web page cannot reach the token through a host name that resolves to 127.0.0.1.
  const bool checkHost = listener.loopback();
  const std::string page = panelPage(token);

  const auto api = [&](const net::Request& req) -> net::Reply {
    if (!base::constantTimeEquals(req.header("x-cli-token"), token)) {
      return net::textReply(401, "token 无效");
    }
    if (req.method == "GET" && req.path == "/api/status") {
      return net::jsonReply(200, base::toJson(m.Status()));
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
    if (req.method != "CONNECT") {
      const std::string cleaned = cleanPath(req.path);
      if (cleaned != req.path) {
        return redirect(req.rawQuery.empty() ? cleaned : cleaned + "?" + req.rawQuery);
      }
    }
    const bool panel = req.path == "/";
    const bool underApi = req.path.starts_with("/api/");
    if ((panel || underApi) && checkHost && !isLoopbackHost(req.header("Host"))) {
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
      r.body = page;
      return r;
    }
    if (underApi) return api(req);
    if (req.path == "/api")
      return redirect(req.rawQuery.empty() ? "/api/" : "/api/?" + req.rawQuery);
    return net::textReply(404, "404 page not found");
  };

  return net::serve(std::move(listener), ctx, router);
}

}  // namespace drovik::api
