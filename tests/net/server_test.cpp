// The HTTP server's limits, met from outside through raw sockets on loopback.
#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "support/harness.h"

namespace drovik::net {
namespace {

using namespace std::chrono_literals;

// A server with `options` on its own thread, answering every request with "ok".
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port; the chosen address is kept for the raw connects.
  // The handler echoes "ok " followed by the body.
  void start(ServerOptions options) {
    auto listener = Listener::listen("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().text();
    addr_ = listener->address();
    auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
    stop_ = cancel;
    // The listener is moved into the thread and the options are copied, so nothing on the fixture
    // is shared with `serve`.
    thread_ = std::thread([ctx = ctx, l = std::move(*listener), options]() mutable {
      (void)serve(
          std::move(l), ctx, [](const Request& r) { return textReply(200, "ok " + r.body); },
          options);
    });
  }
  void TearDown() override {
    // The context is cancelled first so that `serve` can return before the join waits on the
    // thread.
    if (stop_) stop_();
    if (thread_.joinable()) thread_.join();
  }

  // A connected socket, or -1.
  int connectRaw() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1))));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Whether the server has closed `fd` within `wait`.
  static bool closedWithin(int fd, std::chrono::milliseconds wait) {
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll error means the server has not closed the socket yet.
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    // Pending reply bytes are drained. A read of 0 is an orderly close, and a reset also counts as
    // closed. Any other error, such as no more data on an open socket, returns false.
    while (true) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

  std::string addr_;
  base::Context::CancelFunc stop_;
  std::thread thread_;
};

// Text up to the first CRLF, or the whole reply if there is none.
std::string statusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

TEST_F(ServerTest, RequestsBeyondTheLimitsAreAnsweredAndClosed) {
  ServerOptions o;
  // 64 << 10 is 65536 bytes for both headers and body. The 60 KiB cookie passes and the 65 KiB one
  // gets 431.
  o.maxHeaderBytes = 64 << 10;
  o.maxBody = 64 << 10;
  start(o);
  const auto post = [](size_t body) {
    return "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" +
           std::string(body, 'b');
  };
  const auto withCookie = [](size_t bytes) {
    return "GET / HTTP/1.1\r\nHost: h\r\nCookie: " + std::string(bytes, 'c') +
           "\r\nConnection: close\r\n\r\n";
  };
  struct Case {
    std::string what, request, status;
  } cases[] = {
      {"headers of 60 KiB", withCookie(60 << 10), "HTTP/1.1 200 OK"},
      {"headers over 64 KiB", withCookie(65 << 10), "HTTP/1.1 431 Request Header Fields Too Large"},
      {"body of 64 KiB", post(64 << 10) + "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"body over 64 KiB", post((64 << 10) + 1), "HTTP/1.1 413 Payload Too Large"},
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"bad content length", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const auto& c : cases) {
    const std::string reply = testing::rawExchange(addr_, c.request);
    EXPECT_EQ(statusLine(reply), c.status) << c.what;
  }
}

TEST_F(ServerTest, IdleAndSlowConnectionsAreClosed) {
  ServerOptions o;
  o.idleTimeout = 300ms;
  o.headerTimeout = 300ms;
  o.requestTimeout = 600ms;
  start(o);
  // Kept alive after an answer, then idle: closed after the idle timeout.
  const int idle = connectRaw();
  ASSERT_GE(idle, 0);
  testing::RawServer::writeAll(idle, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  // Within 100ms the 200 reply arrives and is drained, but the socket stays open.
  EXPECT_FALSE(closedWithin(idle, 100ms));  // the answer arrives, the connection stays
  EXPECT_TRUE(closedWithin(idle, 2s));
  ::close(idle);
  // A body that trickles in: the request's deadline covers it.
  const int slow = connectRaw();
  ASSERT_GE(slow, 0);
  testing::RawServer::writeAll(slow, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n");
  bool closed = false;
  const auto start = std::chrono::steady_clock::now();
  // Sending one byte about every 100ms would take around 10s for the 100-byte body. The 600ms
  // request deadline should close the connection long before that, and the 3s bound ends the loop
  // if it never does.
  while (!closed && std::chrono::steady_clock::now() - start < 3s) {
    testing::RawServer::writeAll(slow, "x");
    closed = closedWithin(slow, 100ms);
  }
  EXPECT_TRUE(closed);
  ::close(slow);
}

TEST_F(ServerTest, TheOldestIdleConnectionMakesRoom) {
  ServerOptions o;
  o.maxConnections = 8;
  start(o);
  std::vector<int> fds;
  // Eight idle connections reach `maxConnections`. The ninth request is served by closing the
  // oldest one, fds[0].
  for (int i = 0; i < 8; ++i) fds.push_back(connectRaw());
  std::this_thread::sleep_for(100ms);  // all eight accepted
  const std::string reply =
      testing::rawExchange(addr_, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK");
  EXPECT_TRUE(closedWithin(fds[0], 2s));      // the oldest went
  EXPECT_FALSE(closedWithin(fds[7], 100ms));  // the newest stays
  for (int fd : fds) ::close(fd);
}

}  // namespace
}  // namespace drovik::net
