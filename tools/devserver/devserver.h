#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "net/http_server.h"

namespace drovik::devserver {

struct Config {
  std::string token = "dev-token";  // expected x-admin-token
  std::string plansFile;            // re-read on every heartbeat
  std::string packagesDir;          // served under /api/packages/
};

// How the server answers heartbeats or package downloads, for tests of the device's checks.
struct Mode {
  int status = 0;  // answer this status instead (0: answer normally), with `location` for 3xx
  std::chrono::milliseconds delay{0};
  std::string location;
  // Heartbeats: the body sent with `status`. Downloads: "" (as stored), "no-length" (chunked),
  // "extra-byte" (chunked, one byte more), "flip-byte" (one byte changed), "wrong-length"
  // (announce one byte more than sent).
  std::string body;
};

// A stand-in for the management server: answers heartbeats (POST .../api/clis) with the plans of a
// JSON file and serves release packages from a directory. Handlers run on the server's one thread.
class DevServer {
 public:
  explicit DevServer(Config config) : config_(std::move(config)) {}
  net::Reply handle(const net::Request& req);

 private:
  net::Reply heartbeat(const net::Request& req);
  net::Reply package(const net::Request& req, const std::string& name);
  // Reads a Mode from a /dev/ request body into `into`.
  static net::Reply setMode(const net::Request& req, Mode& into);
  // The reply body for the current plans file, with package sizes and digests filled in.
  base::Result<std::string> plansReply();
  // Fills in downloadPath, size and sha256 of releases that name a package "file".
  base::Error fillRelease(base::Json& release);

  Config config_;
  Mode mode_;
  Mode packageMode_;
  std::vector<std::string> downloads_;  // package files asked for, in order
  std::vector<std::string> requests_;   // recorded heartbeats as JSON objects
  int heartbeats_ = 0;
};

}  // namespace drovik::devserver
