// Fetching a release package from the management server, verified while it streams.
#include "sup/download.h"

#include "base/crypto.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/url.h"
#include "net/http_client.h"
#include "platform/paths.h"
#include "sup/cloud.h"

namespace drovik::sup {
namespace {

// An overall deadline for the whole transfer.
constexpr std::chrono::seconds kDownloadTimeout{600};
constexpr size_t kFlushAt = 1 << 20;  // write the archive in pieces of about 1 MiB

}  // namespace

base::Result<std::string> downloadURL(const std::string& base, const std::string& rel) {
  base::Result<base::Url> b = base::parseUrl(base);
  if (!b || (b->scheme != "http" && b->scheme != "https") || b->host.empty() || b->hasUser) {
    return base::Error("无效管理端 URL");
  }
  const base::Error notSameOrigin("需要同源 /api/ 下载路径");
  // Checking the raw text before parsing also rules out a "//host" authority in rel.
  if (!rel.starts_with("/api/")) return notSameOrigin;
  base::Result<base::Url> r = base::parseUrl(rel);
  if (!r || !r->scheme.empty() || !r->host.empty() || r->hasUser || !r->fragment.empty()) {
    return notSameOrigin;
  }
  // rel begins with "/api/" and so is never "//host/...": no authority was parsed from it.
  const std::string& path = r->path;
  // A path that cleaning would change is rejected, such as one with ".." or "." segments or
  // doubled slashes. Backslashes and NUL bytes are rejected too.
  if (!path.starts_with("/api/") || platform::posix_path::clean(path) != path ||
      path.find('\\') != std::string::npos || path.find('\0') != std::string::npos) {
    return notSameOrigin;
  }
  // The host as it must be written in a URL: "%" (an IPv6 zone, "[fe80::1%eth0]") and non-ASCII
  // bytes escaped again.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string host;
  for (char c : b->host) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '%' || u >= 0x80) {
      // Each such byte becomes a percent escape: '%' gives "%25", byte 0xC3 gives "%C3".
      host += {'%', kHex[u >> 4], kHex[u & 0xF]};
    } else {
      host.push_back(c);
    }
  }
  std::string url = b->scheme + "://" + host + r->rawPath;
  // A bare '?' with an empty query is kept, so "/api/x?" stays "/api/x?".
  if (!r->rawQuery.empty() || rel.find('?') != std::string::npos) url += "?" + r->rawQuery;
  return url;
}

base::Error download(const base::Context& ctx, const Cloud& cloud, const Release& r,
                     platform::File& file) {
  base::Result<std::string> url = downloadURL(cloud.url, r.DownloadPath);
  if (!url) return url.error();
  net::ClientRequest req;
  req.method = "GET";
  req.url = *url;
  req.headers = {{"x-admin-token", cloud.token}};
  req.timeout = kDownloadTimeout;

  const uint64_t limit = static_cast<uint64_t>(r.Size) + 1;  // one byte more shows an oversize body
  uint64_t copied = 0;
  base::Sha256 hash;
  std::string pending;
  base::Error writeErr;
  const base::Error full("body limit reached");
  net::BodySink sink;
  sink.onHeaders = [&](const net::ClientResponse& res) -> base::Result<bool> {
    if (res.status != 200) return base::errorf("下载返回 HTTP %d", res.status);
    if (res.contentLength >= 0 && res.contentLength != r.Size) {
      return base::Error("下载大小与发布记录不符");
    }
    return true;
  };
  sink.onData = [&](std::string_view chunk) -> base::Error {
    // copied never exceeds limit, so the subtraction cannot wrap; the part of a chunk beyond the
    // limit is dropped.
    const auto room = static_cast<size_t>(std::min<uint64_t>(limit - copied, chunk.size()));
    const std::string_view take = chunk.substr(0, room);
    hash.update(take);
    pending.append(take);
    copied += take.size();
    if (pending.size() >= kFlushAt) {
      // Buffered data is written once about kFlushAt bytes have gathered; the second element of
      // write()'s result is its error.
      writeErr = file.write(pending).second;
      pending.clear();
      if (writeErr) return writeErr;
    }
    // At the limit the sentinel error ends the transfer early.
    return copied >= limit ? full : base::Error();
  };
  base::Result<net::ClientResponse> res = net::send(ctx, req, sink);
  // The sentinel is recognised by its text. An oversize body then leaves copied at r.Size + 1 and
  // fails the check below.
  if (!res && res.error().text() != full.text()) return res.error();
  // The last buffered bytes are written even when the transfer ended on the sentinel.
  if (!pending.empty()) {
    if (base::Error err = file.write(pending).second) return err;
  }
  if (copied != static_cast<uint64_t>(r.Size) || base::hexEncode(hash.finish()) != r.SHA256) {
    return base::Error("下载完整性校验失败");
  }
  return {};
}

}  // namespace drovik::sup
