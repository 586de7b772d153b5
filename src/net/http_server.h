#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace drovik::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as a handler sees it.
struct Request {
  std::string method;    // exact method text
  std::string target;    // request target as sent
  std::string path;      // URL-decoded path, without the query
  std::string rawQuery;  // text after "?", undecoded
  Headers headers;
  std::string body;
  std::string peer;  // remote address
  uint16_t peerPort = 0;
  std::string local;  // the address the connection came in on
  uint16_t localPort = 0;

  // The first value of a header (names compare case-insensitively), or "".
  std::string header(std::string_view name) const;
  // The first value of a query parameter, decoded ("+" is a blank), or "".
  std::string query(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body is sent from this shared buffer instead of `body`, without a copy.
  std::shared_ptr<const std::string> sharedBody;
  // When set, the body is streamed from this file instead of `body`.
  std::string bodyFile;
  // Answer only after this delay (development servers that simulate slow peers).
  std::chrono::milliseconds delay{0};
  // Development servers that simulate broken peers: send `body` chunked, without a length, or
  // announce this length whatever the body's (the connection is closed afterwards).
  bool chunked = false;
  int64_t announcedLength = -1;
};

// A reply with a plain-text body: the message and a line feed.
Reply textReply(int status, std::string_view message);
// A reply with a JSON body: `json` and a line feed.
Reply jsonReply(int status, std::string_view json);
// A reply with a JSON body that is already encoded, line feed included, and shared.
Reply jsonReply(int status, std::shared_ptr<const std::string> json);

using Handler = std::function<Reply(const Request&)>;

// A TCP socket that listens on an address before anything is served on it, so that a second
// daemon on the same address fails early. Move-only; closed when destroyed.
class Listener {
 public:
  // Listens on "host:port" (an empty host means every interface; port 0 picks a free port).
  static base::Result<Listener> listen(std::string_view addr);

  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The bound address as "host:port".
  std::string address() const;

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  friend base::Error serve(Listener, const base::Context&, Handler, struct ServerOptions);
  std::unique_ptr<Impl> impl_;
};

struct ServerOptions {
  // A request's headers must be complete this long after the connection was accepted or after
  // the first byte of a further request on a kept-alive connection; otherwise the connection is
  // dropped.
  std::chrono::milliseconds headerTimeout{5000};
  // A whole request, from its first byte to the last byte of its answer, must take no longer;
  // otherwise the connection is dropped.
  std::chrono::milliseconds requestTimeout{30000};
  // A kept-alive connection without a request for this long is closed.
  std::chrono::milliseconds idleTimeout{60000};
  // After `ctx` ends: stop accepting, close idle connections, wait this long for requests in
  // progress.
  std::chrono::milliseconds shutdownGrace{3000};
  // Larger request headers are answered 431, larger bodies 413; the connection is then closed.
  size_t maxHeaderBytes = 64 << 10;
  size_t maxBody = 8 << 20;
  // Open connections at most: a new one closes the oldest idle one, or is closed itself when
  // every connection is busy with a request.
  size_t maxConnections = 256;
};

// Serves HTTP/1.1 on `listener` on the calling thread until `ctx` ends, then shuts down
// gracefully. Handlers run on the calling thread one at a time and must not block; idle
// keep-alive connections cost no thread. Returns no error after a graceful stop.
base::Error serve(Listener listener, const base::Context& ctx, Handler handler,
                  ServerOptions options = {});

}  // namespace drovik::net
