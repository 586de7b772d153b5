// drovik-devserver: a development management server for trying the daemon and packages locally.
//
//   drovik-devserver [-addr 127.0.0.1:8800] [-token dev-token] [-plans plans.json] [-packages DIR]
//                    [-tls-cert cert.pem -tls-key key.pem]
//
// With -tls-cert and -tls-key it speaks HTTPS with that certificate; when neither file exists it
// first writes a self-signed one for localhost there. A daemon trusts it with SSL_CERT_FILE set to
// the certificate file.
//
// Heartbeats (POST .../api/clis) are answered with the plans file, re-read every time; a plan's
// release may name a package "file" in DIR, whose downloadPath, size and sha256 are filled in.
// GET /dev/requests lists the heartbeats received (with the connection each came on); POST
// /dev/mode {"status":500,"delay":"2s"} makes heartbeats fail or stall ({} restores normal
// answers). Every request needs x-admin-token.
#include <cstdio>
#include <iostream>
#include <memory>

#include "base/format.h"
#include "cli/flags.h"
#include "devserver.h"
#include "net/http_server.h"
#include "platform/signals.h"
#include "tls_front.h"

int main(int argc, char** argv) {
  using namespace drovik;
  cli::FlagSet flags("drovik-devserver");
  flags.define("addr", "listen address (default 127.0.0.1:8800; port 0 picks a free port)");
  flags.define("token", "expected x-admin-token (default dev-token)");
  flags.define("plans", "plans file: a JSON list of plans, or a whole reply object");
  flags.define("packages", "directory of release package files");
  flags.define("tls-cert",
               "serve HTTPS with this PEM certificate (written, self-signed, if absent)");
  flags.define("tls-key", "the certificate's PEM private key (written if absent)");
  if (base::Error err = flags.parse(std::vector<std::string>(argv + 1, argv + argc), std::cerr)) {
    return 2;
  }
  devserver::Config config;
  if (flags.given("token")) config.token = flags.value("token");
  config.plansFile = flags.value("plans");
  config.packagesDir = flags.value("packages");
  const std::string addr = flags.given("addr") ? flags.value("addr") : "127.0.0.1:8800";

  const bool tls = flags.given("tls-cert") || flags.given("tls-key");
  if (tls && !(flags.given("tls-cert") && flags.given("tls-key"))) {
    std::fprintf(stderr, "-tls-cert and -tls-key go together\n");
    return 2;
  }
  // Over HTTPS the plain server listens on loopback only, behind the TLS front.
  base::Result<net::Listener> listener = net::Listener::listen(tls ? "127.0.0.1:0" : addr);
  if (!listener) {
    std::fprintf(stderr, "%s\n", listener.error().text().c_str());
    return 1;
  }
  std::unique_ptr<devserver::TlsFront> front;
  if (tls) {
#ifdef DROVIK_DEVSERVER_TLS
    base::Result<std::unique_ptr<devserver::TlsFront>> started = devserver::TlsFront::start(
        addr, flags.value("tls-cert"), flags.value("tls-key"), listener->address());
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().text().c_str());
      return 1;
    }
    front = std::move(*started);
#else
    std::fprintf(stderr, "HTTPS is not built into this development server\n");
    return 2;
#endif
  }
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto watcher = platform::InterruptWatcher::start(cancel);
  std::printf("devserver listening on %s://%s\n", front ? "https" : "http",
              front ? front->address().c_str() : listener->address().c_str());
  std::fflush(stdout);

  devserver::DevServer server(config);
  net::ServerOptions options;
  options.shutdownGrace = std::chrono::milliseconds(500);
  // Packages of up to 128 MiB go out in one answer, also to slow test clients.
  options.requestTimeout = std::chrono::minutes(10);
  const base::Error err = net::serve(
      std::move(*listener), ctx, [&](const net::Request& r) { return server.handle(r); }, options);
  if (err) {
    std::fprintf(stderr, "%s\n", err.text().c_str());
    return 1;
  }
  return 0;
}
