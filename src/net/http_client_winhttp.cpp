// The HTTP client on WinHTTP. Each send() runs one synchronous WinHTTP request on the calling
// thread, in a session of its own. The end of the caller's context aborts the transfer at once: an
// onDone subscription closes the request handle while a WinHTTP call is blocked on it, which makes
// that call return (between calls it leaves a mark that the next call sees). A passing deadline
// wakes nobody by itself, so a small watchdog thread waits for it. WinHTTP's own timeouts are set
// to the time left as well, so that no phase of the transfer outlives the deadline.
//
// The one source outside src/platform that calls the OS directly: it is the Windows half of the
// client interface, beside the libcurl half, and shares net's helpers with it; under src/platform
// it would make the OS layer import the layer above it.
#include "net/http_client.h"

#include "platform/windows/win_util.h"
// After windows.h, whose types it needs.
#include <winhttp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/format.h"
#include "base/mutex.h"
#include "base/url.h"
#include "base/utf8.h"
#include "net/http_client_common.h"
#include "platform/platform.h"

namespace drovik::net {
namespace {

constexpr std::string_view kClientTimeout = "context deadline exceeded (Client.Timeout exceeded)";
constexpr DWORD kChunk = 64 * 1024;

struct InternetDeleter {
  void operator()(HINTERNET h) const { ::WinHttpCloseHandle(h); }
};
using UniqueInternet = std::unique_ptr<void, InternetDeleter>;

// The request handle, and the abort from another thread. Aborting closes the handle only while a
// WinHTTP call is running on it (which makes that call return); otherwise it leaves a mark that
// the next call sees. Either way this thread never uses a closed handle, whose value WinHTTP may
// already have given to another request.
class RequestHandle {
 public:
  explicit RequestHandle(HINTERNET h) : h_(h) {}
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() {
    base::MutexLock lock(mu_);
    if (!closed_) ::WinHttpCloseHandle(h_);
  }

  // For calls made before anything can abort the transfer, and for quick queries.
  HINTERNET get() const { return h_; }

  // Runs `fn(handle)`, a WinHTTP call that returns FALSE on failure, unless the transfer has been
  // aborted. Returns ERROR_SUCCESS, the call's error, or ERROR_WINHTTP_OPERATION_CANCELLED when
  // the transfer has been aborted before or during the call.
  template <class Fn>
  DWORD call(Fn fn) {
    {
      base::MutexLock lock(mu_);
      if (aborted_) return ERROR_WINHTTP_OPERATION_CANCELLED;
      busy_ = true;
    }
    const DWORD err = fn(h_) ? ERROR_SUCCESS : ::GetLastError();
    base::MutexLock lock(mu_);
    busy_ = false;
    return aborted_ ? ERROR_WINHTTP_OPERATION_CANCELLED : err;
  }

  void abort() {
    base::MutexLock lock(mu_);
    if (aborted_) return;
    aborted_ = true;
    if (busy_) {
      closed_ = true;
      ::WinHttpCloseHandle(h_);
    }
  }

 private:
  HINTERNET const h_;
  base::Mutex mu_;
  bool busy_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
};

// Aborts the transfer when `ctx` ends, including when its deadline passes. Stopping it (the
// destructor) ends the watchdog; the transfer is not aborted by that.
class AbortOnDone {
 public:
  AbortOnDone(const base::Context& ctx, base::Context::CancelFunc stop, RequestHandle& request)
      : stop_(std::move(stop)) {
    sub_ = ctx.onDone([&request] { request.abort(); });
    // Context::wait() notices the deadline and runs the subscription on the watchdog thread.
    if (ctx.deadline()) watchdog_ = std::thread([ctx] { ctx.wait(); });
  }
  AbortOnDone(const AbortOnDone&) = delete;
  AbortOnDone& operator=(const AbortOnDone&) = delete;
  ~AbortOnDone() {
    sub_ = {};  // from here on nothing aborts the request
    stop_();
    if (watchdog_.joinable()) watchdog_.join();
  }

 private:
  base::Context::CancelFunc stop_;
  base::Context::Subscription sub_;
  std::thread watchdog_;
};

// The text of a WinHTTP error code, which lives in winhttp.dll rather than in the system's table.
std::string winhttpErrorText(DWORD code) {
  if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_BASE + 999) {
    return platform::win::errorText(code);
  }
  std::string text;
  if (HMODULE module = ::GetModuleHandleW(L"winhttp.dll")) {
    for (DWORD lang : {DWORD{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)}, DWORD{0}}) {
      wchar_t* buf = nullptr;
      const DWORD n =
          ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           module, code, lang, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
      if (n > 0 && buf != nullptr) text = platform::win::narrow(std::wstring_view(buf, n));
      if (buf != nullptr) ::LocalFree(buf);
      if (!text.empty()) break;
    }
  }
  text = std::string(base::trimSpace(text));
  if (!text.empty()) return text;
  // Some WinHTTP implementations (Wine's) carry no message table.
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return "The operation timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return "The server name or address could not be resolved";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return "The connection with the server was terminated abnormally";
    case ERROR_WINHTTP_SECURE_FAILURE:
      return "A security error occurred";
    default:
      return base::format("WinHTTP error %d", code);
  }
}

// "host[:port]" split into the host (an IPv6 literal keeps its brackets) and the port, if given.
std::pair<std::string, std::optional<INTERNET_PORT>> splitHost(std::string_view hostport) {
  const size_t close = hostport.starts_with('[') ? hostport.find(']') : std::string_view::npos;
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return {std::string(hostport), std::nullopt};
  }
  const std::string_view port = hostport.substr(colon + 1);
  unsigned n = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return {std::string(hostport.substr(0, colon)), std::nullopt};
  }
  return {std::string(hostport.substr(0, colon)), static_cast<INTERNET_PORT>(n)};
}

std::optional<uint32_t> parseIPv4(std::string_view s) {
  uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (!s.starts_with('.')) return std::nullopt;
      s.remove_prefix(1);
    }
    unsigned part = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), part);
    if (ec != std::errc() || end == s.data() || part > 255) return std::nullopt;
    s.remove_prefix(static_cast<size_t>(end - s.data()));
    addr = addr << 8 | part;
  }
  if (!s.empty()) return std::nullopt;
  return addr;
}

// Whether `host` (lower case, no brackets) is never reached through a proxy: loopback, and the
// entries of noProxyList() (a name also covers its subdomains; "*" covers all; IPv4 CIDR blocks).
bool bypassesProxy(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  const std::optional<uint32_t> ip = parseIPv4(host);
  if (ip && (*ip >> 24) == 127) return true;
  const std::string list = noProxyList();
  std::string_view rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string entry = base::foldKey(base::trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (entry == "*") return true;
    if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (const size_t slash = entry.find('/'); slash != std::string::npos) {
      const std::optional<uint32_t> net = parseIPv4(std::string_view(entry).substr(0, slash));
      unsigned bits = 0;
      const std::string_view b = std::string_view(entry).substr(slash + 1);
      const auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (!ip || !net || ec != std::errc() || end != b.data() + b.size() || bits > 32) continue;
      const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
      if ((*ip & mask) == (*net & mask)) return true;
      continue;
    }
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                          host[host.size() - entry.size() - 1] == '.')) {
      return true;
    }
  }
  return false;
}

// The proxy for a request to `u` from the environment as WinHTTP's "host:port"; empty for none.
base::Result<std::string> proxyFor(const base::Url& u, const std::string& host) {
  std::string bare = base::foldKey(host);
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  if (bypassesProxy(bare)) return std::string();
  const std::array<const char*, 4> names =
      u.scheme == "https"
          ? std::array<const char*, 4>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
          : std::array<const char*, 4>{"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  std::string raw;
  const char* from = nullptr;
  for (const char* name : names) {
    raw = platform::envValue(name);
    from = name;
    if (!raw.empty()) break;
  }
  if (raw.empty()) return std::string();
  if (raw.find("://") == std::string::npos) raw = "http://" + raw;
  // The address is not repeated in errors: it may carry a password.
  base::Result<base::Url> p = base::parseUrl(raw);
  if (!p || p->host.empty()) return base::Error(base::format("invalid proxy address in %s", from));
  if (p->scheme != "http") {
    return base::Error(base::format("proxy scheme %q (from %s) is not supported", p->scheme, from));
  }
  // Without a port the proxy listens on 1080, as curl assumes.
  const auto [proxyHost, proxyPort] = splitHost(p->host);
  return base::format("%s:%d", proxyHost, proxyPort.value_or(1080));
}

// The request target: the path as written (or "/") and the query, with bytes WinHTTP would
// otherwise pass through its code page escaped as %XX.
std::string requestTarget(const base::Url& u) {
  std::string target = u.rawPath.empty() ? "/" : u.rawPath;
  if (!u.rawQuery.empty()) target += "?" + u.rawQuery;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : target) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F) {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The response headers after the status line, in the order received.
void readHeaders(HINTERNET h, ClientResponse& response) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (::WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                            WINHTTP_NO_HEADER_INDEX)) {
    response.status = static_cast<int>(status);
  }
  size = 0;
  ::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return;
  std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
  if (!::WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                             raw.data(), &size, WINHTTP_NO_HEADER_INDEX)) {
    return;
  }
  raw.resize(size / sizeof(wchar_t));
  const std::string text = platform::win::narrow(raw);
  std::string_view rest = text;
  while (!rest.empty()) {
    const size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.empty() || line.starts_with("HTTP/")) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string value(base::trimSpace(line.substr(colon + 1)));
    if (base::foldKey(name) == "content-length") {
      int64_t n = -1;
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      const bool valid =
          !value.empty() && ec == std::errc() && end == value.data() + value.size() && n >= 0;
      response.contentLength = valid ? n : -1;
    }
    response.headers.emplace_back(std::move(name), std::move(value));
  }
}

// Redirects only when asked for (then also from https to http, as curl follows them), no cookie
// jar, never the logged-on user's credentials, and WinHTTP's own limits no later than `tctx`'s
// deadline. Returns ERROR_SUCCESS or the error.
DWORD configure(HINTERNET h, const ClientRequest& req, const base::Context& tctx) {
  DWORD features = WINHTTP_DISABLE_COOKIES | (req.followRedirects ? 0 : WINHTTP_DISABLE_REDIRECTS);
  if (!::WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof(features))) {
    return ::GetLastError();
  }
  if (req.followRedirects) {
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS;
    ::WinHttpSetOption(h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof(policy));
  }
  DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  ::WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof(autologon));

  if (const auto deadline = tctx.deadline()) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    const int limit = static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT_MAX));
    ::WinHttpSetTimeouts(h, limit, limit, limit, limit);
    // Waiting for the response headers has a limit of its own.
    DWORD headersLimit = static_cast<DWORD>(limit);
    ::WinHttpSetOption(h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headersLimit,
                       sizeof(headersLimit));
  } else {
    // Like curl without a timeout: no limit on waiting for the server, but on connecting.
    ::WinHttpSetTimeouts(h, 0, 60'000, 0, 0);
  }

  for (const auto& [name, value] : req.headers) {
    // As with curl, a header without a value is not sent.
    if (base::trimSpace(value).empty()) continue;
    base::Result<std::wstring> line = platform::win::widen(name + ": " + value, "header");
    if (!line) return ERROR_INVALID_PARAMETER;
    if (!::WinHttpAddRequestHeaders(h, line->c_str(), static_cast<DWORD>(-1L),
                                    WINHTTP_ADDREQ_FLAG_ADD)) {
      return ::GetLastError();
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

void globalInit() {}

// WinHTTP keeps a pool of connections per session: a client keeps its session for as long as the
// proxy stays the same.
struct Client::Impl {
  std::string proxy;
  UniqueInternet session;
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

base::Result<ClientResponse> Client::send(const base::Context& ctx, const ClientRequest& req,
                                          const BodySink& sink) {
  const auto fail = [&](std::string_view why) {
    return base::Error(base::format("%s %q: %s", operationName(req.method), req.url, why));
  };
  if (ctx.done()) return fail(ctx.err().text());

  base::Result<base::Url> u = base::parseUrl(req.url);
  if (!u) return fail(u.error().text());
  if (u->scheme != "http" && u->scheme != "https") {
    return fail(base::format("unsupported protocol scheme %q", u->scheme));
  }
  if (u->host.empty()) return fail("no Host in request URL");
  const bool https = u->scheme == "https";
  const auto [host, givenPort] = splitHost(u->host);
  const INTERNET_PORT port =
      givenPort.value_or(https ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT);
  base::Result<std::string> proxy = proxyFor(*u, host);
  if (!proxy) return fail(proxy.error().text());
  base::Result<std::wstring> wideHost = platform::win::widen(host, "host");
  base::Result<std::wstring> wideVerb = platform::win::widen(req.method, "method");
  base::Result<std::wstring> wideTarget = platform::win::widen(requestTarget(*u), "URL");
  if (!wideHost) return fail(wideHost.error().text());
  if (!wideVerb) return fail(wideVerb.error().text());
  if (!wideTarget) return fail(wideTarget.error().text());
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos ||
        !platform::win::widen(name + ": " + value)) {
      return fail(base::format("invalid header field %q", name));
    }
  }
  const bool withBody = req.method != "GET" && req.method != "HEAD";
  if (withBody && req.body.size() > MAXDWORD) return fail("request body too large");

  // The limit of the whole transfer: the request's timeout or the context's deadline.
  auto [tctx, stop] = req.timeout.count() > 0 ? base::Context::withTimeout(ctx, req.timeout)
                                              : base::Context::withCancel(ctx);
  const auto transportError = [&, host = host](DWORD code) {
    if (ctx.done()) return fail(ctx.err().text());
    if (tctx.done() || (code == ERROR_WINHTTP_TIMEOUT && tctx.deadline())) {
      return fail(kClientTimeout);
    }
    if (code == ERROR_WINHTTP_CANNOT_CONNECT) {
      return fail(base::format("dial tcp %s:%d: connect: connection refused", host, port));
    }
    return fail(winhttpErrorText(code));
  };

  // The proxy is the session's (which every WinHTTP implementation honours): a request through
  // another proxy gets a new session.
  if (!impl_->session || impl_->proxy != *proxy) {
    base::Result<std::wstring> wideProxy = platform::win::widen(*proxy, "proxy");
    if (!wideProxy) return fail(wideProxy.error().text());
    impl_->session.reset(proxy->empty()
                             ? ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                             : ::WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                             wideProxy->c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
    if (!impl_->session) return transportError(::GetLastError());
    impl_->proxy = *proxy;
  }
  UniqueInternet connection(::WinHttpConnect(impl_->session.get(), wideHost->c_str(), port, 0));
  if (!connection) return transportError(::GetLastError());
  HINTERNET opened = ::WinHttpOpenRequest(connection.get(), wideVerb->c_str(), wideTarget->c_str(),
                                          nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          https ? WINHTTP_FLAG_SECURE : 0);
  if (opened == nullptr) return transportError(::GetLastError());
  RequestHandle request(opened);
  if (const DWORD err = configure(request.get(), req, tctx); err != ERROR_SUCCESS) {
    return transportError(err);
  }

  AbortOnDone watch(tctx, stop, request);
  const DWORD bodySize = withBody ? static_cast<DWORD>(req.body.size()) : 0;
  void* bodyData = bodySize > 0 ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA;
  DWORD err = request.call([&](HINTERNET h) {
    return ::WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyData, bodySize, bodySize,
                                0);
  });
  if (err == ERROR_SUCCESS) {
    err = request.call([](HINTERNET h) { return ::WinHttpReceiveResponse(h, nullptr); });
  }
  if (err != ERROR_SUCCESS) return transportError(err);

  ClientResponse response;
  readHeaders(request.get(), response);
  if (sink.onHeaders) {
    base::Result<bool> keep = sink.onHeaders(response);
    if (!keep) return keep.error();
    if (!*keep) return response;
  }
  if (req.method == "HEAD") return response;

  std::string buf(kChunk, '\0');
  for (;;) {
    DWORD available = 0;
    err = request.call([&](HINTERNET h) { return ::WinHttpQueryDataAvailable(h, &available); });
    if (err != ERROR_SUCCESS) return transportError(err);
    if (available == 0) break;  // the end of the body
    DWORD got = 0;
    err = request.call([&](HINTERNET h) {
      return ::WinHttpReadData(h, buf.data(), std::min(available, kChunk), &got);
    });
    if (err != ERROR_SUCCESS) return transportError(err);
    if (got == 0) break;
    const std::string_view piece(buf.data(), got);
    if (sink.onData) {
      if (base::Error sinkErr = sink.onData(piece)) return sinkErr;
    } else {
      const size_t room = sink.keepAtMost - std::min(sink.keepAtMost, response.body.size());
      response.body.append(piece.substr(0, std::min(room, piece.size())));
    }
    if (sink.enough && sink.enough()) break;
  }
  return response;
}

}  // namespace drovik::net
