// The HTTP client on libcurl's multi interface, so that the end of a context aborts a transfer at
// once (curl_multi_wakeup from the cancelling thread) instead of at the next progress callback.
#include "net/http_client.h"
#include "net/http_client_common.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/url.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace drovik::net {
namespace {

// The three deleters let unique_ptr own libcurl's easy handles, multi handles and header lists,
// each freed by its matching libcurl cleanup call.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The state of one send(), shared by the header and write callbacks through curl's userdata
// pointer. It lives on send()'s stack, and the callbacks run only inside send()'s perform loop.
struct Transfer {
  CURL* easy = nullptr;
  const ClientRequest* req = nullptr;
  const BodySink* sink = nullptr;
  ClientResponse response;
  int64_t received = 0;  // body bytes so far
  // Set once the final header block has gone to the sink. If it stays false, send() reads the
  // status itself after the transfer.
  bool headersDone = false;
  // The sink's onHeaders answered false. Curl then reports a write error, which send() treats as
  // success.
  bool skipped = false;
  bool stoppedEarly = false;
  base::Error sinkError;

  // Runs at each status line and after each interim or redirect block, so only the final
  // response's headers remain. A contentLength of -1 means unknown.
  void resetHeaders() {
    response.headers.clear();
    response.contentLength = -1;
  }

  // Returns false to abort the transfer.
  bool finishHeaders() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    // An interim block such as 100 Continue is dropped, and the next block is awaited.
    if (code >= 100 && code < 200) {
      resetHeaders();
      return true;
    }
    // A followed 3xx with a Location header is a hop that curl takes next, so its headers are
    // discarded. A 3xx without Location (e.g. 304) is final.
    if (req->followRedirects && code >= 300 && code < 400) {
      for (const auto& [k, v] : response.headers) {
        if (base::foldKey(k) == "location") {
          resetHeaders();
          return true;
        }
      }
    }
    response.status = static_cast<int>(code);
    headersDone = true;
    if (!sink->onHeaders) return true;
    base::Result<bool> keep = sink->onHeaders(response);
    if (!keep) {
      sinkError = keep.error();
      // Returning false makes onHeader return 0, which aborts the transfer. send() then returns
      // sinkError.
      return false;
    }
    if (!*keep) {
      skipped = true;
      return false;
    }
    return true;
  }

  // Curl calls this once per header line: the status line, each field, and the blank line that
  // ends a block. Any return other than size * n aborts the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) return t->finishHeaders() ? size * n : 0;
    if (line.starts_with("HTTP/")) {
      t->resetHeaders();
      return size * n;
    }
    const size_t colon = line.find(':');
    // Lines without a colon are accepted and dropped.
    if (colon == std::string_view::npos) return size * n;
    std::string name(line.substr(0, colon));
    std::string value(base::trimSpace(line.substr(colon + 1)));
    if (base::foldKey(name) == "content-length") {
      // stoll throws on text that does not start with a number. The value then counts as unknown
      // (-1).
      try {
        t->response.contentLength = std::stoll(value);
      } catch (...) {
        t->response.contentLength = -1;
      }
    }
    t->response.headers.emplace_back(std::move(name), std::move(value));
    return size * n;
  }

  // Body chunks arrive here. With onData, the sink gets every byte. Otherwise only the first
  // keepAtMost bytes are kept and the rest are dropped.
  static size_t onWrite(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::string_view chunk(data, size * n);
    if (t->sink->onData) {
      t->sinkError = t->sink->onData(chunk);
      if (t->sinkError) return 0;
    } else {
      // The min keeps the subtraction from wrapping. For example, keepAtMost 10 with 8 bytes kept
      // gives room 2, so a 5-byte chunk adds 2 bytes.
      const size_t room =
          t->sink->keepAtMost - std::min(t->sink->keepAtMost, t->response.body.size());
      t->response.body.append(chunk.substr(0, std::min(room, chunk.size())));
    }
    // Dropped bytes count too, so the comparison with contentLength below sees the whole body
    // received.
    t->received += static_cast<int64_t>(chunk.size());
    if (t->sink->enough && t->sink->enough()) {
      // A body that is complete as announced ends the transfer by itself, and its connection
      // stays open for the next request; otherwise the rest is not waited for.
      if (t->response.contentLength >= 0 && t->received >= t->response.contentLength) {
        return chunk.size();
      }
      t->stoppedEarly = true;
      return 0;  // ends the transfer; send() reports success
    }
    return chunk.size();
  }
};

// The reason of a failed transfer, in the words operators know from other tools: "dial tcp
// HOST:PORT: connect: connection refused", "context deadline exceeded (Client.Timeout exceeded)";
// curl's own message otherwise.
std::string transportError(CURL* h, CURLcode result, const char* errbuf, const std::string& url) {
  if (result == CURLE_COULDNT_CONNECT) {
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    base::Result<base::Url> u = base::parseUrl(url);
    if (osErrno != 0 && u && !u->host.empty()) {
      std::string reason = std::strerror(static_cast<int>(osErrno));
      // "Connection refused" becomes "connection refused".
      if (!reason.empty())
        reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      std::string address = u->host;
      // A host with no colon, or a bracketed IPv6 literal, carries no port. For example, "[::1]"
      // becomes "[::1]:80", while "host:8080" is kept as is.
      if (address.find(':') == std::string::npos || (address[0] == '[' && address.back() == ']')) {
        address += u->scheme == "https" ? ":443" : ":80";  // no port given: the scheme's
      }
      return base::format("dial tcp %s: connect: %s", address, reason);
    }
  }
  if (result == CURLE_OPERATION_TIMEDOUT)
    return "context deadline exceeded (Client.Timeout exceeded)";
  // If curl left no message in errbuf, the generic text for the code is used.
  return errbuf[0] != '\0' ? errbuf : curl_easy_strerror(result);
}

}  // namespace

void globalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// The connection cache lives in the multi handle; the easy handle keeps the TLS session cache.
struct Client::Impl {
  // Both handles are reused by every send(). Options and callback data are set on the one easy
  // handle, so one Client must not run two send() calls at once.
  std::unique_ptr<CURL, EasyDeleter> easy{curl_easy_init()};
  std::unique_ptr<CURLM, MultiDeleter> multi{curl_multi_init()};
};

Client::Client() : impl_(std::make_unique<Impl>()) {}
Client::~Client() = default;

base::Result<ClientResponse> Client::send(const base::Context& ctx, const ClientRequest& req,
                                          const BodySink& sink) {
  // Builds errors such as: Post "URL": reason.
  const auto fail = [&](std::string_view why) {
    return base::Error(base::format("%s %q: %s", operationName(req.method), req.url, why));
  };
  std::unique_ptr<CURL, EasyDeleter>& easy = impl_->easy;
  std::unique_ptr<CURLM, MultiDeleter>& multi = impl_->multi;
  if (!easy || !multi) return fail("cannot create an HTTP transfer");
  if (ctx.done()) return fail(ctx.err().text());
  // curl_easy_reset clears the options of the last request, while its connections stay.
  curl_easy_reset(easy.get());  // the options of the last request; its connections stay

  Transfer t;
  t.easy = easy.get();
  t.req = &req;
  t.sink = &sink;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, ListDeleter> headers;
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    if (base::foldKey(k) == "expect") hasExpect = true;
    // Ownership of the list passes into curl_slist_append and back, so `headers` holds the current
    // head.
    headers.reset(curl_slist_append(headers.release(), (k + ": " + v).c_str()));
  }
  // No "Expect: 100-continue" round trip for bodies.
  if (!hasExpect) headers.reset(curl_slist_append(headers.release(), "Expect:"));

  // A timeoutMs of 0 means no limit. With a 30000 ms timeout and 5000 ms left on the deadline,
  // 5000 is used. A deadline already past gives 1, not 0, so the transfer times out at once
  // instead of running unlimited.
  long timeoutMs = static_cast<long>(req.timeout.count());
  if (const auto deadline = ctx.deadline()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          *deadline - base::Context::Clock::now())
                          .count();
    if (timeoutMs == 0 || left < timeoutMs) timeoutMs = std::max<long>(1, static_cast<long>(left));
  }

  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals, which a multithreaded program needs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  // The list is freed only when send() returns, after the handle has left the multi.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Only http and https are allowed, for the first URL and for every redirect target.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string noProxy = noProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
  // With no limit, the option stays unset, so the reset handle keeps its default of none.
  if (timeoutMs > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  const std::string caFile = platform::envValue("SSL_CERT_FILE");
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // libcurl does not copy POSTFIELDS, so req.body must not change until send() returns.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // Other methods, such as PUT, send the body like a POST but under their own verb.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_multi_add_handle(multi.get(), h);
  bool cancelled = false;
  CURLcode result = CURLE_OK;
  {
    CURLM* m = multi.get();
    // The subscription lives only in this block, so no wakeup can reach the multi after the handle
    // is removed.
    const auto wake = ctx.onDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      // A multi-level failure is reported as CURLE_FAILED_INIT through transportError.
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      // Checked after each perform, so a cancellation is seen right after the wakeup ends the
      // poll.
      if (ctx.done()) {
        cancelled = true;
        break;
      }
      // Waits for socket activity or a wakeup, for at most one second.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.get(), h);

  // The order matters. An early stop or skip shows up in `result` as a write error, so it must be
  // checked before the transport error.
  if (cancelled) return fail(ctx.err().text());
  if (t.sinkError) return t.sinkError;
  if (t.skipped || t.stoppedEarly) return t.response;
  if (result != CURLE_OK) return fail(transportError(h, result, errbuf, req.url));
  // Here no final header block reached finishHeaders. The sink still gets onHeaders once, but a
  // false answer is ignored at this point.
  if (!t.headersDone) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    t.response.status = static_cast<int>(code);
    if (sink.onHeaders) {
      base::Result<bool> keep = sink.onHeaders(t.response);
      if (!keep) return keep.error();
    }
  }
  return t.response;
}

}  // namespace drovik::net
