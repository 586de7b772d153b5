/*
 * Reads device settings from the environment and .env.local, builds the management client from
 * them and sends heartbeats. heartbeat() posts the report and streams the reply through sink
 * callbacks. While the reply matches the session's last one byte for byte it is only compared;
 * otherwise it is fed to a scanner that finds where the first JSON value ends. The plans are then
 * parsed and checked against the limits. Only a reply that passes every check replaces the last
 * reply and plans kept in the shared session.
 */
#include "sup/cloud.h"

#include <cstring>
#include <memory>
#include <set>

#include "base/format.h"
#include "base/json_read.h"
#include "base/utf8.h"
#include "net/http_client.h"
#include "platform/platform.h"

namespace drovik::sup {
namespace {

constexpr std::chrono::seconds kHeartbeatTimeout{8};

bool isQuote(char c) { return c == '"' || c == '\''; }

}  // namespace

// Lines without '=' are skipped. A line splits at its first '=', so a value may itself hold '='. A
// repeated key keeps its last value. Every quote character at either end is stripped, matched or
// not: "'a'" and "a' both give a.
std::map<std::string, std::string> parseSettings(std::string_view text) {
  std::map<std::string, std::string> values;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::trimSpace(rest.substr(0, nl));
    const size_t eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string_view value = base::trimSpace(line.substr(eq + 1));
      while (!value.empty() && isQuote(value.front())) value.remove_prefix(1);
      while (!value.empty() && isQuote(value.back())) value.remove_suffix(1);
      values[std::string(base::trimSpace(line.substr(0, eq)))] = std::string(value);
    }
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  return values;
}

Settings deviceSettings(const std::string& dir) {
  const base::Result<std::string> text =
      platform::readFile(platform::pathJoin(dir, ".env.local"), kMaxSettingsFileBytes);
  // The parsed map is held by a shared pointer, so copies of the returned Settings share one read
  // of the file.
  auto values = std::make_shared<const std::map<std::string, std::string>>(
      text ? parseSettings(*text) : std::map<std::string, std::string>());
  return [values](const std::string& key) {
    // An empty environment value counts as unset and falls through to the file.
    std::string env = platform::envValue(key);
    if (!env.empty()) return env;
    const auto it = values->find(key);
    return it == values->end() ? std::string() : it->second;
  };
}

Cloud loadCloud(const Settings& get) {
  Cloud c;
  c.url = get("VELKOR_MGR_URL");
  while (!c.url.empty() && c.url.back() == '/') c.url.pop_back();
  c.token = get("VELKOR_MGR_TOKEN");
  return c;
}

base::Result<PlanList> Cloud::heartbeat(const base::Context& ctx, const Report& report) const {
  if (url.empty() || token.empty()) {
    return base::Error("尚未配置 VELKOR_MGR_URL / VELKOR_MGR_TOKEN");
  }
  net::ClientRequest req;
  req.method = "POST";
  req.url = url + "/api/clis";
  req.body = base::toJson(report);
  req.headers = {{"Content-Type", "application/json"}, {"x-admin-token", token}};
  req.timeout = kHeartbeatTimeout;
  net::BodySink sink;
  // Only a 200 answer's body is read, and only up to the end of its first value: a server that
  // keeps sending after it is not waited for.
  sink.onHeaders = [](const net::ClientResponse& r) -> base::Result<bool> {
    return r.status == 200;
  };
  std::string body;
  base::FirstValueScanner scanner;
  // The plans change far less often than every 10 seconds. While the reply repeats the last one
  // byte for byte, it is compared instead of scanned: its first value ends where that one's did.
  const std::string& last = session->lastReply;
  bool repeating = !last.empty();
  sink.onData = [&](std::string_view piece) -> base::Error {
    // Written as a subtraction so it cannot overflow; body never grows past
    // kMaxHeartbeatReplyBytes.
    if (piece.size() > kMaxHeartbeatReplyBytes - body.size()) {
      return base::errorf("管理端心跳回复超过 %d 字节",
                          static_cast<int64_t>(kMaxHeartbeatReplyBytes));
    }
    // The piece must fit in what remains of the last reply and equal its bytes at the same offset.
    if (repeating && piece.size() <= last.size() - body.size() &&
        std::memcmp(last.data() + body.size(), piece.data(), piece.size()) == 0) {
      body.append(piece);
      return {};
    }
    // On the first mismatch the scanner is given everything compared so far, so it sees the whole
    // body in order.
    if (repeating) {
      repeating = false;
      scanner.feed(body);  // what was only compared so far
    }
    body.append(piece);
    scanner.feed(piece);
    return {};
  };
  sink.enough = [&] {
    // While the reply still repeats, reading stops at the offset where the last reply's first
    // value ended.
    return repeating ? body.size() >= session->lastReplyEnd : scanner.complete();
  };
  base::Result<net::ClientResponse> res = session->client.send(ctx, req, sink);
  if (!res) return res.error();
  if (res->status != 200) return base::errorf("设备心跳返回 HTTP %d", res->status);
  // The whole last reply was matched: the very same list is returned, so a caller comparing list
  // pointers sees a repeat.
  if (repeating && body.size() == last.size()) return session->lastPlans;
  if (repeating) scanner.feed(body);

  base::Result<base::Json> json = base::parseFirstJsonValue(body);
  if (!json) return json.error();
  std::optional<std::vector<Plan>> plans;
  base::ObjectReader reader(*json, "heartbeat reply");
  reader.custom("plans", [&](const base::Json& v) { return read(v, plans); });
  if (base::Error err = reader.error()) return err;
  if (!plans) return base::Error("管理端未返回场景计划 plans");
  if (plans->size() > kMaxPlansPerReply) {
    return base::errorf("管理端返回 %d 个场景计划，超过上限 %d",
                        static_cast<int64_t>(plans->size()),
                        static_cast<int64_t>(kMaxPlansPerReply));
  }
  // Releases are counted by key, so several plans naming one release count once.
  std::set<std::string> releases;
  for (const Plan& p : *plans) {
    if (p.release) releases.insert(p.release->key());
  }
  if (releases.size() > kMaxReleasesPerReply) {
    return base::errorf("管理端返回 %d 个执行包，超过上限 %d",
                        static_cast<int64_t>(releases.size()),
                        static_cast<int64_t>(kMaxReleasesPerReply));
  }
  // The session changes only here, after every check, so a rejected reply leaves the previous
  // reply and plans as the comparison base.
  session->lastReply = std::move(body);
  // Without a complete first value the whole body length is used as its end.
  session->lastReplyEnd = scanner.complete() ? scanner.end() : session->lastReply.size();
  session->lastPlans = std::make_shared<const std::vector<Plan>>(std::move(*plans));
  return session->lastPlans;
}

}  // namespace drovik::sup
