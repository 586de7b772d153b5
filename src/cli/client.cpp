// The operator's commands: one request to the running daemon's control API, or open the panel.
#include <cstdio>

#include "api/token.h"
#include "base/format.h"
#include "base/url.h"
#include "base/utf8.h"
#include "cli/run.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace drovik::cli {
namespace {

constexpr std::chrono::seconds kClientTimeout{10};
constexpr size_t kErrorBodyLimit = 1024;

base::Result<std::string> readToken(const std::string& dir) {
  base::Result<std::string> token =
      platform::readFile(platform::pathJoin(dir, api::kTokenFile), api::kMaxTokenFileBytes);
  if (!token) return token.error();
  return std::string(base::trimSpace(*token));
}

// Prints the panel address and opens it in the browser. Whoever may read the token file hands the
// token to the page in the address's fragment, which the browser never sends to a server; the
// page keeps it for its tab and removes it from the address bar. Anyone else opens the plain
// address, and the page asks for the token.
base::Error openPanel(const std::string& dir, const std::string& panelUrl) {
  const std::string line = panelUrl + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  std::string target = panelUrl;
  if (base::Result<std::string> token = readToken(dir); token && !token->empty()) {
    target += "/#token=" + net::queryEscape(*token);
  }
  return platform::startDetached(platform::browserCommand(target));
}

}  // namespace

base::Error runClient(const LaunchOptions& opts, const std::string& panelUrl) {
  if (opts.command == "ui") return openPanel(opts.dir, panelUrl);

  base::Result<std::string> token = readToken(opts.dir);
  if (!token) return token.error();

  net::ClientRequest req;
  req.method = opts.command == "reload" || opts.command == "shutdown" ? "POST" : "GET";
  req.url = panelUrl + "/api/" + opts.command;
  if (opts.command == "logs") req.url += "?name=" + net::queryEscape(opts.name);
  if (base::Result<base::Url> url = base::parseUrl(req.url); !url) return url.error();
  req.headers = {{"x-cli-token", *token}};
  req.timeout = kClientTimeout;
  // Never followed: the token header would go along to wherever a redirect points.
  req.followRedirects = false;

  int status = 0;
  std::string errorBody;
  base::Error writeErr;
  net::BodySink sink;
  sink.onHeaders = [&](const net::ClientResponse& r) -> base::Result<bool> {
    status = r.status;
    return true;
  };
  sink.onData = [&](std::string_view chunk) -> base::Error {
    if (status == 200) {
      if (!writeErr && std::fwrite(chunk.data(), 1, chunk.size(), stdout) != chunk.size()) {
        writeErr = base::Error("write /dev/stdout: output error");
      }
    } else if (errorBody.size() < kErrorBodyLimit) {
      errorBody.append(chunk.substr(0, kErrorBodyLimit - errorBody.size()));
    }
    return {};
  };
  base::Result<net::ClientResponse> res = net::send(base::Context::background(), req, sink);
  std::fflush(stdout);
  if (!res) return res.error();
  if (status != 200) return base::errorf("HTTP %d: %s", status, errorBody);
  return writeErr;
}

}  // namespace drovik::cli
