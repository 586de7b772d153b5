/*
 * Answers a device's management requests for tests. Every request must carry the configured admin
 * token. Heartbeats are recorded as JSON and answered either with the plans file, with sizes and
 * digests of named packages filled in, or with a status set through /dev/mode. Package downloads
 * are served from packagesDir, recorded, and can be altered on purpose through /dev/package-mode.
 * /dev/requests and /dev/downloads let a test read back what arrived. All state lives in DevServer
 * members, which the handlers change without locks.
 */
#include "devserver.h"

#include "base/crypto.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "platform/platform.h"

namespace drovik::devserver {
namespace {

// A package file name: one path element, no hidden or parent names.
bool safePackageName(std::string_view name) {
  // Rejects empty names, names starting with '.', and any slash or backslash, so a joined path
  // stays directly inside packagesDir; "../x" and "a/b" both fail.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos;
}

// Reads the file in 1 MiB slices by offset until a read comes back empty, feeds each slice to
// SHA-256, and returns the digest hex-encoded.
base::Result<std::string> fileSha256(const std::string& path) {
  base::Result<platform::File> f = platform::File::openRead(path);
  if (!f) return f.error();
  base::Sha256 h;
  int64_t offset = 0;
  for (;;) {
    base::Result<std::string> chunk = f->readAt(offset, 1 << 20);
    if (!chunk) return chunk.error();
    // An empty slice marks the end of the file; a file of exactly 1 MiB takes two reads, the
    // second one empty.
    if (chunk->empty()) break;
    h.update(*chunk);
    offset += static_cast<int64_t>(chunk->size());
  }
  return base::hexEncode(h.finish());
}

}  // namespace

net::Reply DevServer::handle(const net::Request& req) {
  // The token is checked before any route, including the /dev ones.
  if (req.header("x-admin-token") != config_.token) return net::textReply(401, "unauthorized");
  // Any path ending in /api/clis counts, so a prefix such as "/v1" is accepted.
  if (req.method == "POST" && req.path.ends_with("/api/clis")) return heartbeat(req);
  const size_t pkg = req.path.find("/api/packages/");
  if (req.method == "GET" && pkg != std::string::npos) {
    // The name is everything after the marker, so "/v1/api/packages/app.zip" gives "app.zip".
    return package(req, req.path.substr(pkg + std::string_view("/api/packages/").size()));
  }
  if (req.method == "GET" && req.path == "/dev/requests") {
    std::string body = "[";
    // Each recorded entry is already a JSON object, so joining them with commas forms a JSON
    // array.
    for (size_t i = 0; i < requests_.size(); ++i) body += (i ? "," : "") + requests_[i];
    return net::jsonReply(200, body + "]");
  }
  if (req.method == "POST" && req.path == "/dev/mode") return setMode(req, mode_);
  if (req.method == "POST" && req.path == "/dev/package-mode") return setMode(req, packageMode_);
  if (req.method == "GET" && req.path == "/dev/downloads") {
    base::JsonWriter w;
    w.beginObject().key("downloads").integer(static_cast<int64_t>(downloads_.size()));
    w.key("files").stringList(downloads_).endObject();
    return net::jsonReply(200, w.str());
  }
  return net::textReply(404, "404 page not found");
}

net::Reply DevServer::heartbeat(const net::Request& req) {
  // Counts before logging, so the first heartbeat is logged as 1.
  ++heartbeats_;
  base::JsonWriter rec;
  rec.beginObject();
  rec.key("method").string(req.method);
  rec.key("path").string(req.path);
  rec.key("headers").beginObject();
  for (const auto& [k, v] : req.headers) rec.key(k).string(v);
  rec.endObject();
  rec.key("body").string(req.body);
  // Which connection it came on: heartbeats that reuse a connection share this.
  rec.key("connection").string(req.peer + ":" + std::to_string(req.peerPort));
  rec.endObject();
  requests_.push_back(rec.take());

  std::string device = "?";
  std::string workers = "?";
  // device and workers feed only the log line; a body that is not a JSON object leaves both as
  // "?".
  if (auto report = base::parseJson(req.body); report && report->is_object()) {
    if (report->contains("name") && (*report)["name"].is_string()) device = (*report)["name"];
    if (report->contains("workers") && (*report)["workers"].is_array()) {
      workers = std::to_string((*report)["workers"].size());
    }
  }

  net::Reply reply;
  // A set status replaces the plans entirely; the delay below applies in either case.
  if (mode_.status != 0) {
    reply.status = mode_.status;
    reply.body = mode_.body;
    if (!mode_.location.empty()) reply.headers.emplace_back("Location", mode_.location);
  } else if (base::Result<std::string> body = plansReply()) {
    reply = net::jsonReply(200, *body);
  } else {
    // A plans file that cannot be read or parsed turns into a 500 carrying the error text.
    reply = net::textReply(500, body.error().text());
  }
  reply.delay = mode_.delay;
  base::logLine(base::format("heartbeat %d from %s: %s workers -> HTTP %d", heartbeats_, device,
                             workers, reply.status));
  return reply;
}

base::Result<std::string> DevServer::plansReply() {
  if (config_.plansFile.empty()) return std::string(R"({"plans":[]})");
  // Re-read on every heartbeat, with a limit of 1 GiB.
  base::Result<std::string> text = platform::readFile(config_.plansFile, size_t{1} << 30);
  if (!text) return text.error();
  base::Result<base::Json> json = base::parseJson(*text);
  if (!json) return base::errorf("%s: %v", config_.plansFile, json.error());
  // A list is the plans; an object is the whole reply (so that tests can leave plans out).
  base::Json reply = json->is_array() ? base::Json{{"plans", *json}} : *json;
  if (reply.is_object() && reply.contains("plans") && reply["plans"].is_array()) {
    for (auto& plan : reply["plans"]) {
      if (plan.is_object() && plan.contains("release") && plan["release"].is_object()) {
        // The first release that fails stops the whole reply.
        if (base::Error err = fillRelease(plan["release"])) return err;
      }
    }
  }
  return reply.dump();
}

base::Error DevServer::fillRelease(base::Json& release) {
  // Releases without a string "file" are left untouched.
  if (!release.contains("file") || !release["file"].is_string()) return {};
  const std::string file = release["file"];
  if (!safePackageName(file)) return base::errorf("bad package file name %q", file);
  const std::string path = platform::pathJoin(config_.packagesDir, file);
  base::Result<platform::FileInfo> info = platform::statPath(path);
  if (!info) return info.error();
  // Fields already present in the plans file win, so a test can supply its own values.
  if (!release.contains("downloadPath")) release["downloadPath"] = "/api/packages/" + file;
  if (!release.contains("size")) release["size"] = info->size;
  if (!release.contains("sha256")) {
    base::Result<std::string> digest = fileSha256(path);
    if (!digest) return digest.error();
    release["sha256"] = *digest;
  }
  return {};
}

net::Reply DevServer::package(const net::Request&, const std::string& name) {
  if (!safePackageName(name) || config_.packagesDir.empty()) {
    return net::textReply(404, "404 page not found");
  }
  const std::string path = platform::pathJoin(config_.packagesDir, name);
  base::Result<platform::FileInfo> info = platform::statPath(path);
  if (!info || !info->isRegular) return net::textReply(404, "404 page not found");
  // Recorded before the mode applies, so downloads answered with a redirect or an error status
  // still count.
  downloads_.push_back(name);
  base::logLine(base::format("package %s (%d bytes)", name, info->size));
  net::Reply reply;
  reply.delay = packageMode_.delay;
  if (packageMode_.status != 0) {
    reply.status = packageMode_.status;
    if (!packageMode_.location.empty())
      reply.headers.emplace_back("Location", packageMode_.location);
    return reply;
  }
  reply.headers = {{"Content-Type", "application/zip"}};
  const std::string& how = packageMode_.body;
  // The default streams the file from disk; the other modes load it into memory to change it.
  if (how.empty()) {
    reply.bodyFile = path;
    return reply;
  }
  base::Result<std::string> content = platform::readFile(path, size_t{1} << 30);
  if (!content) return net::textReply(500, content.error().text());
  reply.body = *content;
  if (how == "no-length") {
    reply.chunked = true;
  } else if (how == "extra-byte") {
    reply.body += 'x';
    reply.chunked = true;
  } else if (how == "flip-byte") {
    // Flips the lowest bit of the middle byte; in a 10-byte body that is index 5, and the length
    // stays the same.
    if (!reply.body.empty()) reply.body[reply.body.size() / 2] ^= 0x01;
  } else if (how == "wrong-length") {
    reply.announcedLength = static_cast<int64_t>(reply.body.size()) + 1;
  }
  return reply;
}

net::Reply DevServer::setMode(const net::Request& req, Mode& into) {
  // An empty body parses as {} and so resets the mode to its defaults.
  base::Result<base::Json> json = base::parseJson(req.body.empty() ? "{}" : req.body);
  if (!json) return net::textReply(400, json.error().text());
  Mode mode;
  int64_t status = 0;
  std::string delay;
  base::ObjectReader r(*json, "Mode");
  r.i64("status", status).str("location", mode.location).str("body", mode.body).str("delay", delay);
  if (base::Error err = r.error()) return net::textReply(400, err.text());
  if (!delay.empty()) {
    base::Result<std::chrono::nanoseconds> d = base::parseDuration(delay);
    if (!d) return net::textReply(400, d.error().text());
    // Truncated to whole milliseconds, so "1500us" becomes 1 ms.
    mode.delay = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  mode.status = static_cast<int>(status);
  // into is replaced as a whole, so any field absent from the body returns to its default.
  into = mode;
  return net::jsonReply(200, R"({"ok":true})");
}

}  // namespace drovik::devserver
