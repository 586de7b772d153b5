// The daemon end to end: the built executable against the development management server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/utf8.h"
#include "support/harness.h"

namespace drovik {
namespace {

using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::DevServerProcess;
using testing::HttpResult;
using testing::ProcessResult;

// Fetches /api/status through d.api and parses the body. Failures are recorded as test failures,
// and a null Json is returned so the caller can go on.
base::Json statusOf(DaemonProcess& d) {
  const HttpResult r = d.api("GET", "/api/status");
  EXPECT_EQ(r.status, 200) << r.body;
  auto j = base::parseJson(r.body);
  EXPECT_TRUE(j) << r.body;
  return j ? *j : base::Json();
}

// The zeroed buffer and the length one short of its size keep the name NUL-terminated even if it
// is cut off.
std::string hostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// Each test gets its own temporary directory for the daemon. Given a development server, options()
// also adds the environment from managedBy, so the daemon reports to that server.
class DaemonTest : public ::testing::Test {
 protected:
  DaemonProcess::Options options(const DevServerProcess* dev = nullptr) {
    DaemonProcess::Options o;
    o.dir = dir_.path();
    if (dev != nullptr) o.env = DaemonProcess::managedBy(*dev);
    return o;
  }
  testing::TempDir dir_;
};

// The first heartbeat is held for 20 seconds, so the status shows the state before any sync: null
// plans and warnings, the zero time as lastSync, and no error key.
TEST_F(DaemonTest, StartLineAndStatusBeforeFirstSync) {
  DevServerProcess dev;
  dev.setMode(R"({"delay":"20s"})");  // the first heartbeat hangs
  DaemonProcess d(options(&dev));
  EXPECT_EQ(d.process().out(), "设备面板 " + d.panelUrl() + "\n");
  const base::Json s = statusOf(d);
  EXPECT_TRUE(s["plans"].is_null());
  EXPECT_TRUE(s["warnings"].is_null());
  EXPECT_EQ(s["lastSync"], "0001-01-01T00:00:00Z");
  EXPECT_FALSE(s.contains("error"));
  EXPECT_EQ(s["protocol"], 3);
  EXPECT_EQ(s["workers"], base::Json::array());
  EXPECT_EQ(s["stopping"], false);
  // Keys in the record's order.
  std::vector<std::string> keys;
  // Iteration yields keys in their stored order, so this checks the order the daemon wrote them
  // in.
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "name", "host", "pid", "programs",
                                            "workers", "platform", "runtimes", "runtimeVersions",
                                            "releases", "legacyDescriptors", "plans", "warnings",
                                            "lastSync", "stopping"}));
  // The token file was created with mode 0600.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / ".cli-token").c_str(), &st), 0);
  // Only the permission bits are compared: read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A newly made token is 48 characters long.
  EXPECT_EQ(d.token().size(), 48u);
}

TEST_F(DaemonTest, HeartbeatRequestShape) {
  // The server answers every heartbeat with one plan, for app a.
  DevServerProcess dev(
      R"([{"appId":"a","sceneId":"s","taskType":"t","impleMethod":"m","programKey":"k","minInstances":0,"maxInstances":2,"target":1}])");
  auto o = options(&dev);
  // The prefix carries trailing slashes; the expected path /prefix/api/clis shows they collapse
  // into one.
  o.env["VELKOR_MGR_URL"] = dev.url() + "/prefix//";
  // Angle brackets in the name show how the heartbeat body escapes them.
  o.args = {"-name", "dev-<1>"};
  DaemonProcess d(o);
  ASSERT_TRUE(testing::waitUntil([&] { return dev.heartbeats() > 0; }, 10s));
  const base::Json req = dev.requests()[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/prefix/api/clis");
  std::map<std::string, std::string> headers;
  for (auto it = req["headers"].begin(); it != req["headers"].end(); ++it) {
    // Header names go through base::foldKey so the checks below do not depend on how the daemon
    // capitalises them.
    headers[base::foldKey(it.key())] = it.value();
  }
  EXPECT_EQ(headers["content-type"], "application/json");
  EXPECT_EQ(headers["x-admin-token"], "dev-token");
  // Content-Length must equal the body's byte count.
  EXPECT_EQ(headers["content-length"], std::to_string(req["body"].get<std::string>().size()));
  const std::string body = req["body"];
  EXPECT_EQ(body.rfind(R"({"protocol":3,"name":"dev-\u003c1\u003e","host":")", 0), 0u) << body;
  EXPECT_EQ(body.find(' '), std::string::npos) << "compact JSON";
  EXPECT_NE(body.find(R"("programs":[],"workers":[],"platform":"linux-)"), std::string::npos);
  EXPECT_NE(body.find(R"(,"releases":[]})"), std::string::npos);
  EXPECT_EQ(body.find("legacyDescriptors"), std::string::npos);  // the report, not the status

  // The plans of the answer show in the status.
  ASSERT_TRUE(testing::waitUntil([&] { return statusOf(d)["plans"].is_array(); }, 10s));
  // The plan from the answer is shown, and lastSync has moved off the zero time.
  const base::Json s = statusOf(d);
  EXPECT_EQ(s["plans"][0]["appId"], "a");
  EXPECT_NE(s["lastSync"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(s["name"], "dev-<1>");
}

// For both schemes, the first heartbeat and two more triggered through /api/reload must share the
// connection the server recorded for the first request.
TEST_F(DaemonTest, HeartbeatsReuseTheirConnectionOverHttpAndHttps) {
  for (const bool https : {false, true}) {
    SCOPED_TRACE(https ? "https" : "http");
    DevServerProcess dev("[]", "", "dev-token", https);
    // This process reads the server's records over HTTPS too.
    testing::ScopedEnv trust("SSL_CERT_FILE", dev.certFile());
    ASSERT_EQ(dev.url().rfind(https ? "https://" : "http://", 0), 0u) << dev.url();
    DaemonProcess d(options(&dev));
    ASSERT_TRUE(testing::waitUntil([&] { return dev.heartbeats() >= 1; }, 10s));
    for (int i = 0; i < 2; ++i) {
      const size_t before = dev.heartbeats();
      // Waiting for the count to rise after each reload keeps the requests in order before the
      // next reload.
      EXPECT_EQ(d.api("POST", "/api/reload").status, 200);
      ASSERT_TRUE(testing::waitUntil([&] { return dev.heartbeats() > before; }, 10s));
    }
    const base::Json requests = dev.requests();
    ASSERT_GE(requests.size(), 3u);
    // Equal connection values mean the later heartbeats reused the first request's connection.
    EXPECT_EQ(requests[1]["connection"], requests[0]["connection"]);
    EXPECT_EQ(requests[2]["connection"], requests[0]["connection"]);
    ASSERT_TRUE(testing::waitUntil([&] { return statusOf(d)["plans"].is_array(); }, 10s));
    EXPECT_FALSE(statusOf(d).contains("error"));
  }
}

// With SSL_CERT_FILE unset, the server's certificate is not trusted. The heartbeat error then
// starts with the request's Post line and mentions the certificate, and plans stay null.
TEST_F(DaemonTest, HttpsServerThatIsNotTrustedIsAnError) {
  DevServerProcess dev("[]", "", "dev-token", /*https=*/true);
  auto o = options(&dev);
  o.env["SSL_CERT_FILE"] = std::nullopt;  // the system's roots, which do not hold it
  DaemonProcess d(o);
  ASSERT_TRUE(testing::waitUntil([&] { return statusOf(d).contains("error"); }, 10s));
  const std::string error = statusOf(d)["error"];
  EXPECT_EQ(error.rfind("Post \"" + dev.url() + "/api/clis\": ", 0), 0u) << error;
  EXPECT_NE(error.find("certificate"), std::string::npos) << error;
  EXPECT_TRUE(statusOf(d)["plans"].is_null());
}

// Steps through error replies: a redirect that is not followed, a 500 even when its body holds
// plans, and answers with missing or null plans. Next comes a plans array holding a non-object,
// and finally a good answer. Each distinct error text must appear in the log once.
TEST_F(DaemonTest, HeartbeatFailuresShowInStatusAndAreLoggedOncePerText) {
  DevServerProcess dev;
  dev.setMode(R"({"status":302,"location":"http://127.0.0.1:1/elsewhere"})");
  DaemonProcess d(options(&dev));
  // Triggers a reload on each poll until the status error equals text or 15 seconds pass, so the
  // test never waits for a scheduled heartbeat.
  const auto errorIs = [&](const std::string& text) {
    return testing::waitUntil(
        [&] {
          d.api("POST", "/api/reload");
          const base::Json s = statusOf(d);
          return s.contains("error") && s["error"] == text;
        },
        15s);
  };
  EXPECT_TRUE(errorIs("设备心跳返回 HTTP 302"));
  const size_t afterRedirect = dev.heartbeats();
  dev.setMode(R"({"status":500,"body":"{\"plans\":[]}"})");
  EXPECT_TRUE(errorIs("设备心跳返回 HTTP 500"));
  dev.writePlans("{}");  // before the mode goes back, so that no heartbeat succeeds in between
  dev.setMode("{}");
  EXPECT_TRUE(errorIs("管理端未返回场景计划 plans"));
  dev.writePlans(R"({"plans":null,"other":1})");
  EXPECT_TRUE(errorIs("管理端未返回场景计划 plans"));
  // A plan that is not an object gives some other error; its text is not pinned.
  dev.writePlans(R"({"plans":[1]})");
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        d.api("POST", "/api/reload");
        const base::Json s = statusOf(d);
        return s.contains("error") && s["error"] != "管理端未返回场景计划 plans";
      },
      15s));
  // An unknown extra field is ignored, and an empty plans array clears the error.
  dev.writePlans(R"({"plans":[],"extra":{"x":1}})");
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        d.api("POST", "/api/reload");
        const base::Json s = statusOf(d);
        return !s.contains("error") && s["plans"] == base::Json::array();
      },
      15s));
  // At least one heartbeat was made while the server was answering with the redirect.
  EXPECT_GE(afterRedirect, 1u);
  // The redirect was not followed: every request went to the development server.
  for (const auto& r : dev.requests()) EXPECT_EQ(r["path"], "/api/clis");

  const std::string log = d.process().err();
  // Counts the occurrences of needle, starting each new search one byte past the last hit.
  const auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // Each text was met on many cycles but is logged only once.
  EXPECT_EQ(count("场景计划同步失败: 设备心跳返回 HTTP 302\n"), 1u) << log;
  EXPECT_EQ(count("场景计划同步失败: 设备心跳返回 HTTP 500\n"), 1u) << log;
  EXPECT_EQ(count("场景计划同步失败: 管理端未返回场景计划 plans\n"), 1u) << log;
}

// With no URL and no token, every cycle fails the same way, and three extra reloads must not add
// log lines.
TEST_F(DaemonTest, UnconfiguredServerIsLoggedOnce) {
  DaemonProcess d(options());
  // Waits for the first failure message, so the line is known to be present before counting.
  ASSERT_TRUE(d.process().waitForOutput("尚未配置", 10s));
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(d.api("POST", "/api/reload").body, "{\"ok\":true}\n");
    std::this_thread::sleep_for(100ms);  // let the extra cycles run
  }
  const base::Json s = statusOf(d);
  EXPECT_EQ(s["error"], "尚未配置 VELKOR_MGR_URL / VELKOR_MGR_TOKEN");
  EXPECT_TRUE(s["plans"].is_null());
  const std::string log = d.process().err();
  const std::string line = "场景计划同步失败: 尚未配置 VELKOR_MGR_URL / VELKOR_MGR_TOKEN\n";
  // find and rfind agree only when the line occurs at most once.
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  // The log line starts with the date and time.
  EXPECT_EQ(log.size() > 20 && log[4] == '/' && log[7] == '/' && log[10] == ' ' && log[13] == ':',
            true)
      << log;
}

// The daemon reports the name from-file although DROVIK_NAME is empty in its environment. Its
// heartbeats reach the server that only the file names.
TEST_F(DaemonTest, EnvFileValuesAreExported) {
  DevServerProcess dev;
  testing::writeFile(
      dir_ / ".env.local",
      "VELKOR_MGR_URL=" + dev.url() + "\nVELKOR_MGR_TOKEN=dev-token\nDROVIK_NAME=from-file\n");
  auto o = options();
  o.env["DROVIK_NAME"] = "";  // empty: the file's value is exported over it
  DaemonProcess d(o);
  ASSERT_TRUE(testing::waitUntil([&] { return dev.heartbeats() > 0; }, 10s));
  EXPECT_EQ(statusOf(d)["name"], "from-file");
}

// Under /api the token is checked before routing, so an unknown path without a token gets 401.
// With the token, wrong methods and a trailing slash get 404. A log name must be scene-, 32
// lowercase hex digits, a dash and a non-empty suffix; anything else gets 400.
TEST_F(DaemonTest, ApiRoutes) {
  DaemonProcess d(options());
  const std::string tok = d.token();
  struct Case {
    std::string method, path;
    bool token;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/api/status", false, 401, "token 无效\n"},
      {"GET", "/api/nothing", false, 401, "token 无效\n"},
      {"GET", "/api/nothing", true, 404, "404 page not found\n"},
      {"POST", "/api/status", true, 404, "404 page not found\n"},
      {"GET", "/api/reload", true, 404, "404 page not found\n"},
      {"GET", "/api/status/", true, 404, "404 page not found\n"},
      {"DELETE", "/api/status", true, 404, "404 page not found\n"},
      {"POST", "/api/reload", true, 200, "{\"ok\":true}\n"},
      {"GET", "/api/logs?name=../x", true, 400, "实例名称无效\n"},
      {"GET", "/api/logs?name=scene-0123456789ABCDEF0123456789abcdef-1", true, 400,
       "实例名称无效\n"},
      {"GET", "/api/logs?name=scene-0123456789abcdef0123456789abcde-1", true, 400,
       "实例名称无效\n"},
      {"GET", "/api/logs?name=scene-0123456789abcdef0123456789abcdef-", true, 400,
       "实例名称无效\n"},
      {"GET", "/api/logs", true, 400, "实例名称无效\n"},
      {"GET", "/api/logs?name=scene-0123456789abcdef0123456789abcdef-1", true, 404, "日志不存在\n"},
      {"GET", "/nothing", false, 404, "404 page not found\n"},
      {"POST", "/", false, 405, "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    // The token header is sent only in cases that ask for it.
    const HttpResult r = testing::http(
        c.method, d.panelUrl() + c.path,
        c.token ? std::vector<std::pair<std::string, std::string>>{{"X-CLI-TOKEN", tok}}
                : std::vector<std::pair<std::string, std::string>>{});
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    // Error replies other than 405 are plain UTF-8 text with nosniff; the 405 reply's headers are
    // not checked.
    if (c.status >= 400 && c.status != 405) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // Tokens are compared exactly.
  std::string upper = tok;
  // An uppercased or shortened token is refused, so the comparison is exact over the whole string.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(d.api("GET", "/api/status", upper).status, 401);
  EXPECT_EQ(d.api("GET", "/api/status", tok.substr(1)).status, 401);
  // HEAD is not routed for the status endpoint.
  EXPECT_EQ(d.api("HEAD", "/api/status").status, 404);

  const HttpResult status = d.api("GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(status.body.back(), '\n');
  // The status is one line of JSON ending in a newline.
  EXPECT_EQ(status.body.find('\n'), status.body.size() - 1);

  // The panel needs no token and carries it as a JSON string.
  const HttpResult page = testing::http("GET", d.panelUrl() + "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  // The page carries the token as a quoted string, and the __TOKEN__ placeholder must not remain.
  EXPECT_NE(page.body.find("\"" + tok + "\""), std::string::npos);
  EXPECT_EQ(page.body.find("__TOKEN__"), std::string::npos);
  const HttpResult head = testing::http("HEAD", d.panelUrl() + "/");
  EXPECT_EQ(head.status, 200);
  // HEAD on the page answers 200 with an empty body.
  EXPECT_EQ(head.body, "");

  // /api redirects to /api/.
  const HttpResult api = testing::http("GET", d.panelUrl() + "/api");
  // /api alone answers with a permanent redirect to /api/.
  EXPECT_EQ(api.status, 301);
  EXPECT_EQ(api.header("Location"), "/api/");
}

// Accepted hosts are localhost in any case, any 127.x address, [::1], and the machine's own name,
// each with or without a port. Other names, including ones that only start with an accepted name,
// get 403 on both the page and the API, even with the token.
TEST_F(DaemonTest, HostHeaderMustNameThisMachine) {
  DaemonProcess d(options());
  const std::string tok = d.token();
  struct Case {
    std::string host;
    int page, api;
  } cases[] = {
      {"evil.example", 403, 403},
      {"evil.example:8799", 403, 403},
      {"localhost.evil.example", 403, 403},
      {"10.0.0.1", 403, 403},
      {"localhost", 200, 200},
      {"LOCALHOST:1234", 200, 200},
      {"127.0.0.1", 200, 200},
      {"127.9.8.7:80", 200, 200},
      {"[::1]:8799", 200, 200},
      {hostName(), 200, 200},
      {hostName() + ":8799", 200, 200},
      {hostName() + ".evil.example", 403, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(testing::http("GET", d.panelUrl() + "/", {{"Host", c.host}}).status, c.page)
        << c.host;
    EXPECT_EQ(
        testing::http("GET", d.panelUrl() + "/api/status", {{"Host", c.host}, {"x-cli-token", tok}})
            .status,
        c.api)
        << c.host;
  }
  const HttpResult refused = testing::http("GET", d.panelUrl() + "/", {{"Host", "evil.example"}});
  // A refused page never carries the token.
  EXPECT_EQ(refused.body.find(tok), std::string::npos);
}

// Requests that anyone on the machine (or a web page) may send, before any token check.
TEST_F(DaemonTest, HostileRequests) {
  DaemonProcess d(options());
  // Connection: close asks the server to end the connection after its one reply.
  const auto get = [](const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  };
  // A label, the raw request bytes, the expected status line, a header line that must appear (if
  // any), and text that must not appear (if any).
  struct Case {
    std::string what, request, status, header, absent;
  } cases[] = {
      {"a header through the cleaning redirect", get("//%0d%0aX-Injected:%20yes"),
       "HTTP/1.1 400 Bad Request", "", "X-Injected"},
      {"markup through the cleaning redirect", get("//%3Cscript%3Ealert(1)%3C/script%3E"),
       "HTTP/1.1 301 Moved Permanently", "Location: /%3Cscript%3Ealert(1)%3C/script%3E",
       "<script>"},
      {"a quote through the cleaning redirect", get("//a%22b?q=%22x"),
       "HTTP/1.1 301 Moved Permanently", "Location: /a%22b?q=%22x", "\"b"},
      {"an encoded backslash", get("/%5Capi/status"), "HTTP/1.1 400 Bad Request", "", ""},
      {"an encoded NUL", get("/api/%00status"), "HTTP/1.1 400 Bad Request", "", ""},
      {"a large body without a token",
       "POST /api/status HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1048576\r\n\r\n" +
           std::string(1 << 20, 'x'),
       "HTTP/1.1 413 Payload Too Large", "", ""},
      {"malformed", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", "", ""},
      {"cookies of 70 KiB",
       "GET / HTTP/1.1\r\nHost: localhost\r\nCookie: " + std::string(70 << 10, 'c') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", "", ""},
  };
  // Paths starting with // get a cleaning redirect. An encoded CR LF there gives 400 rather than
  // an injected header. Encoded markup and quotes stay percent-encoded in Location, so the raw
  // characters never appear.
  for (const auto& c : cases) {
    const std::string reply = testing::rawExchange(d.addr(), c.request);
    // The status line is the reply up to its first CRLF.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status) << c.what;
    if (!c.header.empty()) {
      EXPECT_NE(reply.find("\r\n" + c.header + "\r\n"), std::string::npos) << reply;
    }
    if (!c.absent.empty()) {
      EXPECT_EQ(reply.find(c.absent), std::string::npos) << reply;
    }
  }
  EXPECT_EQ(d.api("GET", "/api/status").status, 200);  // still serving
}

// The panel page carries the token only to the daemon's own user. Another local account gets the
// page without it (and the page asks for it).
TEST_F(DaemonTest, PanelTokenOnlyForTheDaemonsOwnUser) {
  // Runs only as root, which useradd and setpriv need.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create and act as a second local user";
  const std::string user = "drovik-peer";
  testing::runProcess({"/usr/sbin/useradd", "--system", "--no-create-home", "--shell",
                       "/usr/sbin/nologin", user});  // fails harmlessly when it exists
  const ProcessResult id = testing::runProcess({"/usr/bin/id", "-u", user});
  ASSERT_EQ(id.exitCode, 0) << id.err;
  const std::string uid = std::string(base::trimSpace(id.out));
  // uid 0 would be the daemon's own user, not a second one.
  ASSERT_NE(uid, "0");
  DaemonProcess d(options());
  const std::string tok = d.token();
  const std::string url = d.panelUrl() + "/";
  // setpriv switches the real and effective user and group and clears supplementary groups before
  // curl fetches the page as the peer.
  const ProcessResult other =
      testing::runProcess({"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups",
                           "/usr/bin/curl", "-s", "-H", "Host: 127.0.0.1", url});
  ASSERT_EQ(other.exitCode, 0) << other.err;
  EXPECT_EQ(other.out.find(tok), std::string::npos);
  // The peer's page holds a null token.
  EXPECT_NE(other.out.find("const TOKEN = null;"), std::string::npos);
  const ProcessResult own = testing::runProcess({"/usr/bin/curl", "-s", url});
  // The same user's page holds the token as a string literal.
  EXPECT_NE(own.out.find("const TOKEN = \"" + tok + "\";"), std::string::npos);
}

// At most the last 65536 bytes are returned. A 70000-byte file yields bytes 4464 through 69999,
// and a 65537-byte file loses only its first byte.
TEST_F(DaemonTest, LogTailWindow) {
  DaemonProcess d(options());
  const std::string name = "scene-0123456789abcdef0123456789abcdef-7";
  const std::string path = dir_ / ("logs/" + name + ".log");
  std::string content;
  // The bytes cycle a to z, so a window shifted by one byte has a different start.
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  for (size_t size : {size_t{0}, size_t{100}, size_t{65536}, size_t{65537}, size_t{70000}}) {
    testing::writeFile(path, content.substr(0, size));
    const HttpResult r = d.api("GET", "/api/logs?name=" + name);
    ASSERT_EQ(r.status, 200) << size;
    auto j = base::parseJson(r.body);
    ASSERT_TRUE(j);
    const std::string want =
        size > 65536 ? content.substr(size - 65536, 65536) : content.substr(0, size);
    EXPECT_EQ((*j)["text"], want) << size;
    // The reply object has text as its only key.
    EXPECT_EQ(j->size(), 1u);
  }
  // Bytes that are not UTF-8 and HTML characters are escaped.
  testing::writeFile(path, "<b>\xff</b>\n");
  EXPECT_EQ(d.api("GET", "/api/logs?name=" + name).body,
            "{\"text\":\"\\u003cb\\u003e\\ufffd\\u003c/b\\u003e\\n\"}\n");
}

// A second daemon with another directory on the same address fails to listen. It exits 1 and
// prints the listen error, while the first keeps serving.
TEST_F(DaemonTest, SecondDaemonOnTheSameAddressFails) {
  DaemonProcess first(options());
  testing::TempDir other;
  const testing::ProcessResult second = testing::runProcess(
      {testing::drovikBinary(), "daemon", "-dir", other.path(), "-addr", first.addr()});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err.rfind("监听设备面板 " + first.addr() + ": ", 0), 0u) << second.err;
  // in use comes from the system's error text for an occupied address.
  EXPECT_NE(second.err.find("in use"), std::string::npos) << second.err;
  EXPECT_FALSE(testing::pathExists(other / ".cli-token"));  // failed before the supervisor
  EXPECT_EQ(first.api("GET", "/api/status").status, 200);
}

TEST_F(DaemonTest, ShutdownThroughTheApiExitsZero) {
  DaemonProcess d(options());
  const HttpResult r = d.api("POST", "/api/shutdown");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"ok\":true,\"message\":\"设备正在排空\"}\n");
  // wait returns the exit code, which must be 0 within 10 seconds.
  EXPECT_EQ(d.process().wait(10s), 0) << d.process().err();
  // The listening socket is gone.
  EXPECT_EQ(d.api("GET", "/api/status").status, 0);
}

// Each signal gets a fresh daemon, and each one must exit 0 within 10 seconds.
TEST_F(DaemonTest, TerminationHangUpAndInterruptStopInOrderAndExitZero) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {  // SIGHUP: its terminal was closed
    DaemonProcess d(options());
    d.process().signal(sig);
    EXPECT_EQ(d.process().wait(10s), 0) << d.process().err();
  }
}

// A token of 16 characters after trimming is used and the file is left byte for byte. The
// 15-character one is replaced by a new 48-character token followed by a newline.
TEST_F(DaemonTest, ExistingTokenIsKept) {
  testing::writeFile(dir_ / ".cli-token", "  0123456789abcdef  \n");
  {
    // This daemon goes out of scope at the block's end, before the file is read back.
    DaemonProcess d(options());
    EXPECT_EQ(d.api("GET", "/api/status", "0123456789abcdef").status, 200);
  }
  EXPECT_EQ(testing::readFileOrDie(dir_ / ".cli-token"), "  0123456789abcdef  \n");
  testing::writeFile(dir_ / ".cli-token", "0123456789abcde\n");  // 15 bytes: replaced
  DaemonProcess d(options());
  EXPECT_EQ(d.token().size(), 48u);
  EXPECT_EQ(testing::readFileOrDie(dir_ / ".cli-token"), d.token() + "\n");
}

// A client that sends its headers one byte every 2 seconds is dropped at 5 seconds, while other
// requests are served meanwhile.
TEST_F(DaemonTest, SlowClientIsDroppedAfterFiveSeconds) {
  DaemonProcess d(options());
  // The port is the text after the colon in the address.
  const int port = std::stoi(d.addr().substr(d.addr().find(':') + 1));
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const auto start = std::chrono::steady_clock::now();
  const std::string request = "GET /api/status HTTP/1.1\r\nHost: localhost\r\n\r\n";
  bool dropped = false;
  // Each turn sends one byte, checks that a normal request is still served, then waits up to 2
  // seconds for the server to close. The 45-byte request would take far beyond 8 seconds if never
  // dropped.
  for (size_t i = 0; i < request.size() && !dropped; ++i) {
    // MSG_NOSIGNAL makes a send on a closed connection return an error instead of raising SIGPIPE.
    if (::send(fd, &request[i], 1, MSG_NOSIGNAL) != 1) {
      dropped = true;
      break;
    }
    EXPECT_EQ(d.api("GET", "/api/status").status, 200);
    // The receive timeout paces the bytes at one per 2 seconds.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    // recv returning 0 is an orderly close, and an error other than a timeout is a reset; a
    // timeout means keep sending.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) dropped = true;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ::close(fd);
  EXPECT_TRUE(dropped);
  // The drop must come after at least 4.5 seconds and before 8.
  EXPECT_GE(elapsed, 4500ms);
  EXPECT_LT(elapsed, 8s);
}

}  // namespace
}  // namespace drovik
