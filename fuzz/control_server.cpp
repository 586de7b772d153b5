// The control server's request handling: the input is sent as one request's bytes to the real
// server (on loopback, with an idle supervisor in a temporary directory), and the reply read
// back. Shutdown requests do not stop it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/server.h"
#include "net/http_server.h"
#include "platform/platform.h"
#include "sup/manager.h"

namespace {

using namespace drovik;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

struct Fixture {
  uint16_t port = 0;

  Fixture() {
    base::Result<std::string> dir = platform::makeTempDir("/tmp", "drovik-fuzz-api-");
    if (!dir) std::abort();
    (void)platform::makeDirs(platform::pathJoin(*dir, "logs"), 0755);
    (void)platform::writeFile(
        platform::pathJoin(*dir, "logs/scene-0123456789abcdef0123456789abcdef-1.log"),
        "a log line\n", 0644);
    base::Result<std::unique_ptr<sup::Manager>> m =
        sup::Manager::New({.dir = *dir, .name = "fuzz"});
    if (!m) std::abort();
    base::Result<net::Listener> listener = net::Listener::listen("127.0.0.1:0");
    if (!listener) std::abort();
    const std::string addr = listener->address();
    port = static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
    std::thread([dir = *dir, m = std::shared_ptr<sup::Manager>(std::move(*m)),
                 l = std::move(*listener)]() mutable {
      (void)api::Serve(base::Context::background(), std::move(l), kToken, dir, *m, [] {});
    }).detach();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(fixture.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = -1;
  for (;;) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Closed with a reset: thousands of connections a second would otherwise fill the port
    // range with TIME_WAIT sockets.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
    if (errno != EINTR) std::abort();  // the server no longer listens
    ::close(fd);  // interrupted by libFuzzer's timer signal: again, on a new socket
  }
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The server answers or closes at once once the request has ended. A wait this long means it
    // hangs (while fuzzing, libFuzzer's own -timeout of 20 s reports it first, with the input).
    const int ready = ::poll(&p, 1, 30000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
    if (ready <= 0) std::abort();
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
  }
  ::close(fd);
  return 0;
}
