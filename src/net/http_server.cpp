// The HTTP server on Boost.Beast: one thread, asynchronous sessions, a total header deadline and a
// graceful shutdown with a limit. Beast stays in this translation unit.
#include "net/http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cerrno>
#include <map>
#include <optional>

#include "base/format.h"
#include "base/log.h"
#include "base/url.h"
#include "base/utf8.h"

namespace drovik::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::string Request::header(std::string_view name) const {
  const std::string want = base::foldKey(name);
  for (const auto& [k, v] : headers) {
    if (base::foldKey(k) == want) return v;
  }
  return "";
}

std::string Request::query(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    std::string key(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    for (auto* s : {&key, &value}) {
      for (auto& c : *s) {
        if (c == '+') c = ' ';
      }
    }
    auto k = base::pathUnescape(key);
    if (!k || *k != name) continue;
    auto v = base::pathUnescape(value);
    if (v) return *v;
  }
  return "";
}

Reply textReply(int status, std::string_view message) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

Reply jsonReply(int status, std::string_view json) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.body = std::string(json) + "\n";
  return r;
}

Reply jsonReply(int status, std::shared_ptr<const std::string> json) {
  Reply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json; charset=utf-8"}};
  r.sharedBody = std::move(json);
  return r;
}

struct Listener::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

base::Result<Listener> Listener::listen(std::string_view addr) {
  const auto fail = [&](const std::string& why) {
    return base::Error(base::format("listen tcp %s: %s", addr, why));
  };
  base::Result<base::HostPort> parsed = base::parseHostPort(addr);
  if (!parsed) return parsed.error();
  const std::string& host = parsed->host;
  const std::string port = std::to_string(parsed->port);
  auto impl = std::make_unique<Impl>();
  boost::system::error_code ec;
  tcp::resolver resolver(impl->io);
  const auto flags = host.empty() ? tcp::resolver::passive : tcp::resolver::flags();
  const auto results = resolver.resolve(host, port, flags | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  const tcp::endpoint endpoint = results.begin()->endpoint();
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  return Listener(std::move(impl));
}

std::string Listener::address() const {
  boost::system::error_code ec;
  const tcp::endpoint ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return "";
  if (ep.address().is_v6())
    return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

namespace {

class Server;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server& server, uint64_t id);
  void start() { readHeader(); }
  // Closes the connection now unless a request is being handled; in that case it closes after
  // the answer has been written.
  void shutdown();
  // Waiting for a request (or its headers): no request is being handled or answered.
  bool idle() const { return !busy_; }
  uint64_t id() const { return id_; }
  void close();

 private:
  void waitForNextRequest();
  void readHeader();
  void onHeader(beast::error_code ec);
  void onBody(beast::error_code ec);
  void handle();
  // Answers a request that cannot be handled with `status` and closes the connection.
  void refuse(http::status status, std::string_view message);
  template <class Response>
  void write(std::shared_ptr<Response> res);

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer delay_;
  asio::steady_timer idleTimer_;
  Server& server_;
  const uint64_t id_;
  std::chrono::steady_clock::time_point requestStart_;
  // The connection's two ends, as handlers see them.
  std::string peer_;
  uint16_t peerPort_ = 0;
  std::string local_;
  uint16_t localPort_ = 0;
  bool busy_ = false;  // a request's headers are in and it is being read, handled or answered
  bool closing_ = false;
  bool closed_ = false;
};

class Server {
 public:
  Server(asio::io_context& io, tcp::acceptor& acceptor, Handler handler, ServerOptions options)
      : io_(io),
        acceptor_(acceptor),
        handler_(std::move(handler)),
        options_(options),
        grace_(io),
        acceptRetry_(io) {}

  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (stopping_ || ec == asio::error::operation_aborted) return;
      if (!ec) {
        acceptBackoff_ = std::chrono::milliseconds(0);
        admit(std::move(socket));
        return accept();
      }
      if (isConnectionError(ec)) return accept();  // that connection went before we took it
      // Out of descriptors or memory (or anything else wrong with the listener): the pending
      // connection stays queued. Try again after a pause that grows to a second, so the server
      // neither spins nor gives up; connections that close meanwhile make room.
      if (acceptBackoff_.count() == 0) {
        base::logLine("accept: " + ec.message() + "; retrying");
        acceptBackoff_ = kFirstBackoff;
      } else {
        acceptBackoff_ = std::min(acceptBackoff_ * 2, kMaxBackoff);
      }
      acceptRetry_.expires_after(acceptBackoff_);
      acceptRetry_.async_wait([this](beast::error_code waitEc) {
        if (!waitEc && !stopping_) accept();
      });
    });
  }

  // Takes a new connection, making room by closing the oldest idle one when the server is full;
  // when every connection is busy, the new one is closed instead.
  void admit(tcp::socket socket) {
    if (sessions_.size() >= options_.maxConnections) {
      std::shared_ptr<Session> oldest;
      for (const auto& [id, s] : sessions_) {
        if (s->idle()) {
          oldest = s;
          break;
        }
      }
      if (!oldest) {
        beast::error_code ignored;
        socket.close(ignored);
        return;
      }
      oldest->close();
    }
    auto session = std::make_shared<Session>(std::move(socket), *this, nextId_++);
    sessions_.emplace(session->id(), session);
    session->start();
  }

  // Errors of one connection, not of the listener: the next accept may well work at once.
  // (Compared by number: comparing with an error condition calls into the category, which
  // UndefinedBehaviorSanitizer's type check rejects for Boost's header-only categories.)
  static bool isConnectionError(const beast::error_code& ec) {
    if (ec.category() != boost::system::system_category()) return false;
    const int e = ec.value();
    return e == ECONNABORTED || e == ECONNRESET || e == EPROTO || e == EPERM;
  }

  void shutdown() {
    if (stopping_) return;
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    acceptRetry_.cancel();
    const auto sessions = sessions_;
    for (const auto& [id, s] : sessions) s->shutdown();
    grace_.expires_after(options_.shutdownGrace);
    grace_.async_wait([this](beast::error_code ec) {
      if (!ec) io_.stop();
    });
    finishIfDone();
  }

  void remove(uint64_t id) {
    sessions_.erase(id);
    finishIfDone();
  }

  void finishIfDone() {
    if (stopping_ && sessions_.empty()) grace_.cancel();
  }

  bool stopping() const { return stopping_; }
  const ServerOptions& options() const { return options_; }
  Reply call(const Request& r) { return handler_(r); }

 private:
  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  Handler handler_;
  ServerOptions options_;
  asio::steady_timer grace_;
  std::map<uint64_t, std::shared_ptr<Session>> sessions_;  // in the order they were accepted
  uint64_t nextId_ = 0;
  bool stopping_ = false;
  static constexpr std::chrono::milliseconds kFirstBackoff{5};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};
  asio::steady_timer acceptRetry_;
  std::chrono::milliseconds acceptBackoff_{0};  // 0: the last accept worked
};

Session::Session(tcp::socket socket, Server& server, uint64_t id)
    : stream_(std::move(socket)),
      delay_(stream_.get_executor()),
      idleTimer_(stream_.get_executor()),
      server_(server),
      id_(id) {
  beast::error_code ec;
  tcp::socket& sock = stream_.socket();
  // Answers go out in one write each; waiting for the peer's acknowledgement of the previous
  // segment (Nagle) would only add latency.
  sock.set_option(tcp::no_delay(true), ec);
  if (const auto remote = sock.remote_endpoint(ec); !ec) {
    peer_ = remote.address().to_string();
    peerPort_ = remote.port();
  }
  if (const auto local = sock.local_endpoint(ec); !ec) {
    local_ = local.address().to_string();
    localPort_ = local.port();
  }
}

void Session::shutdown() {
  if (busy_) {
    closing_ = true;
    return;
  }
  close();
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
  delay_.cancel();
  idleTimer_.cancel();
  auto self = shared_from_this();  // keeps the session alive until this returns
  server_.remove(id_);
}

void Session::waitForNextRequest() {
  if (buffer_.size() > 0) return readHeader();
  // An idle kept-alive connection waits for the first byte of its next request, at most the idle
  // timeout; the header deadline starts with that byte.
  stream_.expires_never();
  idleTimer_.expires_after(server_.options().idleTimeout);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->close();
  });
  // Reading at once (rather than waiting for readability first) saves re-arming the socket in
  // the poller for every request of a kept-alive connection.
  constexpr size_t kFirstRead = 8192;
  stream_.socket().async_read_some(buffer_.prepare(kFirstRead),
                                   [self = shared_from_this()](beast::error_code ec, size_t n) {
                                     self->idleTimer_.cancel();
                                     if (ec || self->closing_) return self->close();
                                     self->buffer_.commit(n);
                                     self->readHeader();
                                   });
}

void Session::readHeader() {
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(server_.options().maxHeaderBytes));
  parser_->body_limit(server_.options().maxBody);
  requestStart_ = std::chrono::steady_clock::now();
  stream_.expires_after(server_.options().headerTimeout);
  http::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  if (closing_) return close();
  if (ec == http::error::header_limit) {
    return refuse(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
  }
  if (ec == http::error::body_limit) {  // an announced length already over the limit
    return refuse(http::status::payload_too_large, "Request Entity Too Large");
  }
  if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return refuse(http::status::bad_request, "Bad Request");  // a malformed request
  }
  if (ec) return close();  // gone, or too slow
  busy_ = true;
  // The body and the answer share what is left of the request's deadline.
  stream_.expires_at(requestStart_ + server_.options().requestTimeout);
  if (parser_->is_done()) return handle();
  http::async_read(stream_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
}

void Session::onBody(beast::error_code ec) {
  if (ec == http::error::body_limit) {
    return refuse(http::status::payload_too_large, "Request Entity Too Large");
  }
  if (ec) {
    busy_ = false;
    return close();
  }
  handle();
}

void Session::refuse(http::status status, std::string_view message) {
  busy_ = true;
  closing_ = true;
  stream_.expires_after(server_.options().headerTimeout);
  auto res = std::make_shared<http::response<http::string_body>>(status, 11);
  res->set(http::field::content_type, "text/plain; charset=utf-8");
  res->set("X-Content-Type-Options", "nosniff");
  res->body() = std::string(message) + "\n";
  res->keep_alive(false);
  res->prepare_payload();
  write(res);
}

void Session::handle() {
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  const size_t q = req.target.find('?');
  const std::string rawPath = req.target.substr(0, q);
  if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
  for (const auto& field : msg) {
    req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  req.body = std::move(msg.body());
  req.peer = peer_;
  req.peerPort = peerPort_;
  req.local = local_;
  req.localPort = localPort_;

  const bool keepAlive = msg.keep_alive();
  const unsigned version = msg.version();
  Reply reply;
  auto decoded = base::pathUnescape(rawPath);
  if (!decoded || rawPath.empty() || rawPath[0] != '/') {
    reply = textReply(400, "Bad Request");
  } else {
    req.path = *decoded;
    reply = server_.call(req);
  }
  if (!keepAlive || server_.stopping()) closing_ = true;

  const std::chrono::milliseconds delay = reply.delay;
  auto respond = [self = shared_from_this(), reply = std::move(reply), keep = !closing_, version,
                  head = req.method == "HEAD"]() mutable {
    const auto status = static_cast<http::status>(reply.status);
    if (!reply.bodyFile.empty()) {
      auto res = std::make_shared<http::response<http::file_body>>(status, version);
      beast::error_code ec;
      res->body().open(reply.bodyFile.c_str(), beast::file_mode::scan, ec);
      if (ec) {
        auto err = std::make_shared<http::response<http::string_body>>(
            http::status::internal_server_error, version);
        err->body() = "cannot open file\n";
        err->keep_alive(keep);
        err->prepare_payload();
        return self->write(err);
      }
      for (const auto& [k, v] : reply.headers) res->set(k, v);
      res->keep_alive(keep);
      res->prepare_payload();
      return self->write(res);
    }
    if (head) {
      auto res = std::make_shared<http::response<http::empty_body>>(status, version);
      for (const auto& [k, v] : reply.headers) res->set(k, v);
      res->keep_alive(keep);
      res->content_length(reply.sharedBody ? reply.sharedBody->size() : reply.body.size());
      return self->write(res);
    }
    if (reply.sharedBody) {
      // The response refers to the shared buffer; the write's completion keeps it alive.
      using Shared = http::response<http::span_body<const char>>;
      struct Holder : Shared {
        std::shared_ptr<const std::string> keep;
      };
      auto res = std::make_shared<Holder>();
      res->result(status);
      res->version(version);
      for (const auto& [k, v] : reply.headers) res->set(k, v);
      res->keep = std::move(reply.sharedBody);
      res->body() = {res->keep->data(), res->keep->size()};
      res->keep_alive(keep);
      res->prepare_payload();
      return self->write(std::shared_ptr<Shared>(res, res.get()));
    }
    auto res = std::make_shared<http::response<http::string_body>>(status, version);
    for (const auto& [k, v] : reply.headers) res->set(k, v);
    res->body() = std::move(reply.body);
    res->keep_alive(keep);
    if (reply.chunked) {
      res->chunked(true);
    } else if (reply.announcedLength >= 0) {
      res->content_length(static_cast<uint64_t>(reply.announcedLength));
      res->keep_alive(false);
      self->closing_ = true;
    } else {
      res->prepare_payload();
    }
    self->write(res);
  };
  if (delay.count() > 0) {
    delay_.expires_after(delay);
    delay_.async_wait([respond = std::move(respond)](beast::error_code ec) mutable {
      if (!ec) respond();
    });
    return;
  }
  respond();
}

template <class Response>
void Session::write(std::shared_ptr<Response> res) {
  http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
    self->busy_ = false;
    if (ec || self->closing_ || self->server_.stopping()) return self->close();
    self->waitForNextRequest();
  });
}

}  // namespace

base::Error serve(Listener listener, const base::Context& ctx, Handler handler,
                  ServerOptions options) {
  Listener::Impl& impl = *listener.impl_;
  Server server(impl.io, impl.acceptor, std::move(handler), options);
  auto guard = asio::make_work_guard(impl.io);
  // The context may end on any thread: hand the shutdown to the server's own thread.
  auto subscription = ctx.onDone([&] {
    asio::post(impl.io, [&] {
      guard.reset();
      server.shutdown();
    });
  });
  server.accept();
  impl.io.run();
  return {};
}

}  // namespace drovik::net
