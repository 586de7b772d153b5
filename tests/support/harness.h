#pragma once

// Real processes for end-to-end tests: the development management server and the daemon, each
// started from the built executables on 127.0.0.1, and a small HTTP helper on the real client.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json_read.h"
#include "net/http_server.h"
#include "support/test_support.h"

namespace drovik::testing {

struct HttpResult {
  int status = 0;  // 0: transport failure, `body` holds the error
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;
};

// The project's Node.js 22 (installed by scripts/bootstrap).
std::string nodeBinDir();
// Readies `dir` to run packaged workers: puts the package host there and returns the search path
// with the project's Node.js first.
std::string preparePackages(const std::string& dir);

HttpResult http(const std::string& method, const std::string& url,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::string& body = "");

// An HTTP server in this process on a real loopback socket, serving `handler` on its own thread
// until the object goes.
class InProcessServer {
 public:
  explicit InProcessServer(std::function<net::Reply(const net::Request&)> handler);
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  base::Context::CancelFunc stop_;
  std::thread thread_;
};

// A TCP server on 127.0.0.1 that hands each connection's socket to `serve` on a thread of its
// own, for peers that misbehave below HTTP: endless bodies, replies that never end. Connections
// are closed when `serve` returns; the destructor stops accepting and joins every thread (so
// `serve` must return once `stopping()` is true).
class RawServer {
 public:
  explicit RawServer(std::function<void(int fd, const RawServer&)> serve);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  const std::string& url() const { return url_; }
  bool stopping() const { return stopping_; }
  // Reads from `fd` until the end of a request's headers (a blank line); returns them.
  static std::string readHeaders(int fd);
  // Writes all of `data`; false when the peer has gone.
  static bool writeAll(int fd, std::string_view data);

 private:
  std::function<void(int fd, const RawServer&)> serve_;
  int listenFd_ = -1;
  std::string url_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

// Connects to `address` ("host:port"), sends `bytes`, and returns everything the server sends
// back until it closes the connection or `timeout` passes without a byte.
std::string rawExchange(const std::string& address, const std::string& bytes,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

class DevServerProcess {
 public:
  // Serves `plans` (a JSON text) from a plans file; packages from `packagesDir`. With `https`,
  // over HTTPS with a self-signed certificate (certFile()).
  explicit DevServerProcess(const std::string& plans = "[]", const std::string& packagesDir = "",
                            const std::string& token = "dev-token", bool https = false);
  const std::string& url() const { return url_; }
  // The certificate to trust (SSL_CERT_FILE) when served over HTTPS; "" otherwise.
  const std::string& certFile() const { return certFile_; }
  const std::string& token() const { return token_; }
  void writePlans(const std::string& json);
  // POST /dev/mode with `json`, e.g. {"status":500}; {} restores normal answers.
  void setMode(const std::string& json);
  // POST /dev/package-mode, e.g. {"body":"flip-byte"} or {"delay":"2s"}.
  void setPackageMode(const std::string& json);
  // How many package downloads were asked for, and which files, in order.
  int downloads();
  std::vector<std::string> downloadedFiles();
  const std::string& packagesDir() const { return packagesDir_; }
  // The heartbeats received so far: method, path, headers, body.
  base::Json requests();
  size_t heartbeats() { return requests().size(); }
  Background& process() { return *proc_; }

 private:
  TempDir dir_;
  std::string token_;
  std::string packagesDir_;
  std::string certFile_;
  std::unique_ptr<Background> proc_;
  std::string url_;
};

class DaemonProcess {
 public:
  struct Options {
    std::string dir;  // working directory (-dir); must exist
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;      // extra arguments after "daemon"
    std::vector<std::string> launcher;  // runs the daemon, e.g. {"prlimit", "--nofile=64", "--"}
    bool waitForStart = true;           // wait for the start-up line
    bool killLeftovers = true;          // on destruction, kill workers its journals still name
    bool packages = false;              // put the package host in `dir` and Node.js 22 on PATH
  };
  explicit DaemonProcess(Options opts);
  // Stops the daemon (SIGTERM, then SIGKILL after 5 seconds) and kills any worker its journals
  // still name, so that no test leaves processes behind.
  ~DaemonProcess();

  const std::string& addr() const { return addr_; }
  std::string panelUrl() const { return "http://" + addr_; }
  std::string token() const;
  // A request to the control API with the daemon's token (or `token` when given).
  HttpResult api(const std::string& method, const std::string& path,
                 std::optional<std::string> token = std::nullopt);
  Background& process() { return *proc_; }
  const Options& options() const { return opts_; }

  // Environment that points a daemon at a development server (and has it trust the server's
  // certificate).
  static std::map<std::string, std::optional<std::string>> managedBy(const DevServerProcess& dev);

 private:
  Options opts_;
  std::string addr_;
  std::unique_ptr<Background> proc_;
};

}  // namespace drovik::testing
