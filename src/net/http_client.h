#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace drovik::net {

// Call once in main() before any thread starts (libcurl's global set-up).
void globalInit();

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Overall limit for connecting, sending, receiving the headers and reading the body.
  std::chrono::milliseconds timeout{0};  // 0: none beyond the context's
  bool followRedirects = false;          // a redirect answer is otherwise handed back as it is
};

struct ClientResponse {
  int status = 0;
  int64_t contentLength = -1;  // announced length, -1 when not announced
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // what the body sink kept (see send())
};

// Decides what happens to a response body. Return an error to abort the transfer; send() then
// returns that error.
struct BodySink {
  // Called once the status and headers are known. Return false to skip the body (the transfer
  // ends without reading it; send() succeeds).
  std::function<base::Result<bool>(const ClientResponse&)> onHeaders;
  // Called for each piece of the body; when not set, the body is collected into `body`.
  std::function<base::Error(std::string_view)> onData;
  // When collecting, at most this many bytes are kept; the rest is read and dropped.
  size_t keepAtMost = SIZE_MAX;
  // Asked after each piece of the body: true ends the transfer there, successfully, without
  // reading the rest (the connection is then not reused).
  std::function<bool()> enough;
};

// A client whose requests reuse its connections (and, over HTTPS, its TLS sessions) while the
// peer keeps them open. Sends one request at a time: use it from one thread at a time.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // As the free send() below, on this client's connections.
  base::Result<ClientResponse> send(const base::Context& ctx, const ClientRequest& req,
                                    const BodySink& sink = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Sends one request on a connection of its own and waits for its answer. Transport failures, the
// timeout and the end of `ctx` (which aborts the transfer at once) give an error whose text names
// the method and URL, e.g. `Post "http://h/api/clis": context canceled`. Proxies come from the
// usual environment variables; loopback addresses are never proxied. HTTPS peers are checked
// against the system's trusted roots, or on Linux against the certificates of the file that
// SSL_CERT_FILE names.
base::Result<ClientResponse> send(const base::Context& ctx, const ClientRequest& req,
                                  const BodySink& sink = {});

// Query-escapes a component: letters, digits, "-", "_", ".", "~" stay, a blank becomes "+", every
// other byte %XX with upper-case hexadecimal digits.
std::string queryEscape(std::string_view s);

}  // namespace drovik::net
