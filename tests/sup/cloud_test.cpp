/*
 * Tests reading device settings from a ".env.local" file merged with the environment, loading the
 * cloud URL and token from them, and the heartbeat exchange with a management server.
 * HeartbeatTest runs a real loopback HTTP server whose handler counts requests, records the last
 * path and delegates to reply_, which each test sets before it calls heartbeat. The tests cover
 * connection reuse, reuse of an unchanged plan list, status and body errors, limits on plan and
 * release counts, redirects, cancellation and the timeout. HeartbeatBounds uses a raw socket
 * server instead, to send replies that never end.
 */
#include "sup/cloud.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "net/http_server.h"
#include "support/harness.h"

namespace drovik::sup {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

TEST(DeviceSettings, LenientReader) {
  testing::TempDir dir;
  testing::writeFile(dir / ".env.local",
                     " VELKOR_MGR_URL = \"http://h/prefix/\"\r\n"
                     "# COMMENT=1\n"
                     "export X=1\n"
                     "Q='\"mixed'\n"
                     "MID=a\"b\n"
                     "DUP=1\nDUP=2\n"
                     "no equals\n"
                     "=empty key\n"
                     "VELKOR_MGR_TOKEN=tok # not a comment\n");
  // Clearing these names lets the file values show. "DUP" is set to empty to show that an empty
  // environment value does not hide the file, while a nonempty one wins.
  ScopedEnv a("VELKOR_MGR_URL", std::nullopt), b("VELKOR_MGR_TOKEN", std::nullopt), c("DUP", ""),
      d("Q", std::nullopt);
  const Settings get = deviceSettings(dir.path());
  // Spaces around key and value, the surrounding double quotes and the trailing "\r" are all
  // removed.
  EXPECT_EQ(get("VELKOR_MGR_URL"), "http://h/prefix/");
  // A line starting with '#' is not skipped; its key is everything before '=', trimmed.
  EXPECT_EQ(get("# COMMENT"), "1");
  // "export" gets no special treatment: the key is "export X", and "X" stays unset, giving "".
  EXPECT_EQ(get("export X"), "1");
  EXPECT_EQ(get("X"), "");
  EXPECT_EQ(get("Q"), "mixed");
  // A quote inside a value is kept as it is.
  EXPECT_EQ(get("MID"), "a\"b");
  // Of the duplicate lines, the later one wins.
  EXPECT_EQ(get("DUP"), "2");  // an empty environment value does not hide the file
  // The line without '=' is ignored, and "=empty key" sets the empty key.
  EXPECT_EQ(get(""), "empty key");
  // " #" inside a value is kept, not treated as a comment.
  EXPECT_EQ(get("VELKOR_MGR_TOKEN"), "tok # not a comment");
  {
    ScopedEnv env("DUP", "from env");
    EXPECT_EQ(get("DUP"), "from env");
  }
  const Cloud cloud = loadCloud(get);
  EXPECT_EQ(cloud.url, "http://h/prefix");
  EXPECT_EQ(cloud.token, "tok # not a comment");
}

TEST(DeviceSettings, MissingFileAndTrailingSlashes) {
  testing::TempDir dir;
  ScopedEnv a("VELKOR_MGR_URL", " http://h/// "), b("VELKOR_MGR_TOKEN", std::nullopt);
  const Cloud cloud = loadCloud(deviceSettings(dir.path()));
  // Leading and trailing spaces are kept, and since the value ends in a space its slashes are not
  // trailing, so nothing is removed.
  EXPECT_EQ(cloud.url, " http://h/// ");  // nothing but trailing slashes is removed
  ScopedEnv c("VELKOR_MGR_URL", "http://h///");
  // All three trailing slashes are removed.
  EXPECT_EQ(loadCloud(deviceSettings(dir.path())).url, "http://h");
  EXPECT_EQ(loadCloud(deviceSettings(dir.path())).token, "");
}

// A management server in this process, on a real loopback socket.
class HeartbeatTest : public ::testing::Test {
 protected:
  Cloud cloud() const { return Cloud{url_, "tok"}; }

  std::function<net::Reply(const net::Request&)> reply_;
  std::atomic<int> requests_{0};
  std::string lastPath_;
  // reply_, requests_ and lastPath_ are declared before server_, so they exist before the server
  // can call this handler, and url_ is set from server_ only after the server is built.
  testing::InProcessServer server_{[this](const net::Request& r) {
    ++requests_;
    lastPath_ = r.path;
    return reply_(r);
  }};
  const std::string url_ = server_.url();
};

TEST_F(HeartbeatTest, NotConfiguredSendsNothing) {
  // An empty URL or an empty token each make heartbeat fail before any request is sent.
  for (const Cloud& c : {Cloud{"", "t"}, Cloud{url_, ""}}) {
    const auto r = c.heartbeat(base::Context::background(), Report{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "尚未配置 VELKOR_MGR_URL / VELKOR_MGR_TOKEN");
  }
  EXPECT_EQ(requests_, 0);
}

TEST_F(HeartbeatTest, HeartbeatsOfOneCloudShareTheirConnection) {
  std::vector<uint16_t> ports;
  std::string answer = R"({"plans":[]})";
  reply_ = [&](const net::Request& r) {
    ports.push_back(r.peerPort);
    return net::jsonReply(200, answer);
  };
  const Cloud c = cloud();
  // The same peer port on all three requests shows that one kept-alive connection served them all.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.heartbeat(base::Context::background(), Report{}));
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[1], ports[0]);
  EXPECT_EQ(ports[2], ports[0]);

  // An answer with more after its first value is not read to the end, and its connection is
  // given up: the next heartbeat connects anew and still works.
  answer = R"({"plans":[]} and more)";
  reply_ = [&](const net::Request& r) {
    ports.push_back(r.peerPort);
    // The reply is sent chunked, with text after the first JSON value.
    net::Reply chunked = net::jsonReply(200, answer);
    chunked.chunked = true;
    return chunked;
  };
  ASSERT_TRUE(c.heartbeat(base::Context::background(), Report{}));
  ASSERT_TRUE(c.heartbeat(base::Context::background(), Report{}));
  ASSERT_EQ(ports.size(), 5u);
  // A different peer port on the second call shows that a fresh connection was opened.
  EXPECT_NE(ports[4], ports[3]);
}

TEST_F(HeartbeatTest, RepeatedReplyIsNotReadAgain) {
  std::string answer =
      R"({"plans":[{"appId":"a","sceneId":"s","target":1,"release":{"packageId":"p"}}]})";
  reply_ = [&](const net::Request&) { return net::jsonReply(200, answer); };
  const Cloud c = cloud();
  const auto first = c.heartbeat(base::Context::background(), Report{});
  const auto again = c.heartbeat(base::Context::background(), Report{});
  ASSERT_TRUE(first && again);
  ASSERT_EQ((*again)->size(), 1u);
  // Comparing the shared pointers checks identity: an unchanged reply hands back the stored list,
  // not a newly parsed copy.
  EXPECT_EQ(*again, *first);  // the very same list of plans
  answer = R"({"plans":[{"appId":"a","sceneId":"s","target":2,"release":{"packageId":"p"}}]})";
  const auto changed = c.heartbeat(base::Context::background(), Report{});
  ASSERT_TRUE(changed);
  EXPECT_EQ((**changed)[0].Target, 2);
  // A failed heartbeat in between does not count as the last reply.
  answer = "{}";
  // A body without plans fails, and that failure does not replace the stored reply, so the next
  // reply equal to the earlier one gives back that earlier list.
  EXPECT_FALSE(c.heartbeat(base::Context::background(), Report{}));
  answer = R"({"plans":[{"appId":"a","sceneId":"s","target":2,"release":{"packageId":"p"}}]})";
  const auto back = c.heartbeat(base::Context::background(), Report{});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *changed);  // the very same list again
}

TEST_F(HeartbeatTest, RequestAndReplies) {
  std::string body, contentType, token, method;
  reply_ = [&](const net::Request& r) {
    body = r.body;
    // Header names are looked up in lowercase here.
    contentType = r.header("content-type");
    token = r.header("x-admin-token");
    method = r.method;
    // The expected plans show that the key "PLANS" is still found, unknown keys are skipped and
    // the text after the first value is ignored.
    return net::jsonReply(200, R"({"other":1,"PLANS":[{"appId":"a","target":2}]} trailing)");
  };
  Report report;
  report.Name = "d";
  const auto plans = cloud().heartbeat(base::Context::background(), report);
  ASSERT_TRUE(plans) << plans.error().text();
  ASSERT_EQ((*plans)->size(), 1u);
  EXPECT_EQ((**plans)[0].Target, 2);
  EXPECT_EQ(method, "POST");
  EXPECT_EQ(lastPath_, "/api/clis");
  // The body sent must be exactly the JSON form of the report.
  EXPECT_EQ(body, base::toJson(report));
  EXPECT_EQ(contentType, "application/json");
  EXPECT_EQ(token, "tok");

  // "*" accepts any error text. A status other than 200 fails even with a valid body.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {200, R"({"plans":[]})", ""},
      {200, "{}", "管理端未返回场景计划 plans"},
      {200, R"({"plans":null})", "管理端未返回场景计划 plans"},
      {500, R"({"plans":[]})", "设备心跳返回 HTTP 500"},
      {404, "", "设备心跳返回 HTTP 404"},
      {200, "", "*"},
      {200, "not json", "*"},
      {200, R"({"plans":{}})", "*"},
      {200, R"({"plans":[{"target":"1"}]})", "*"},
  };
  for (const auto& c : cases) {
    reply_ = [&](const net::Request&) { return net::jsonReply(c.status, c.body); };
    // A case with an empty body replaces the JSON reply with a bare reply that carries only the
    // status.
    if (c.body.empty()) {
      reply_ = [&](const net::Request&) {
        net::Reply r;
        r.status = c.status;
        return r;
      };
    }
    const auto r = cloud().heartbeat(base::Context::background(), Report{});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_TRUE((*r)->empty());
    } else {
      ASSERT_FALSE(r) << c.body;
      if (c.error != "*") {
        EXPECT_EQ(r.error().text(), c.error);
      }
    }
  }
}

// Replies of a management server that lies or never stops: each ends in a bounded time and
// memory, with the plans or a clear error, also when it repeats the last reply.
TEST(HeartbeatBounds, StreamsThatNeverEnd) {
  struct Case {
    std::string what, head, body;
    bool endless;  // after `body`, keeps sending "{}," until the client goes
    std::string error;
  } cases[] = {
      {"announced length never reached",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n",
       R"({"plans":[]})", false, ""},
      {"chunked, never ends after the value",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "e\r\n{\"plans\":[]}  \r\n", false,
       ""},
      {"one value that never ends", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", R"({"plans":[)",
       true, "管理端心跳回复超过 33554432 字节"},
  };
  for (const auto& c : cases) {
    testing::RawServer server([&](int fd, const testing::RawServer& self) {
      testing::RawServer::readHeaders(fd);
      if (!testing::RawServer::writeAll(fd, c.head + c.body)) return;
      // 4096 copies of "{}," make 12288 bytes per write.
      const std::string more = [] {
        std::string s;
        for (int i = 0; i < 4096; ++i) s += "{},";
        return s;
      }();
      // In the cases that are not endless, the handler polls every 10ms, and recv returning 0
      // means the client closed, which ends the handler.
      while (!self.stopping()) {
        if (c.endless) {
          if (!testing::RawServer::writeAll(fd, more)) return;
        } else {
          std::this_thread::sleep_for(10ms);
          char b;
          if (::recv(fd, &b, 1, MSG_DONTWAIT) == 0) return;  // the client has gone
        }
      }
    });
    const Cloud cloud{server.url(), "tok"};
    const auto plans = cloud.heartbeat(base::Context::background(), Report{});
    // A second heartbeat to the same server must also end; where the first succeeded, it must give
    // back the same list object.
    const auto again = cloud.heartbeat(base::Context::background(), Report{});
    if (c.error.empty()) {
      ASSERT_TRUE(plans) << c.what << ": " << plans.error().text();
      EXPECT_TRUE((*plans)->empty()) << c.what;
      ASSERT_TRUE(again) << c.what << ": " << again.error().text();
      EXPECT_EQ(*again, *plans) << c.what << ": the very same list";
    } else {
      EXPECT_EQ(plans.error().text(), c.error) << c.what;
      // The endless reply fails with the same size error both times.
      EXPECT_EQ(again.error().text(), c.error) << c.what;
    }
  }
}

TEST_F(HeartbeatTest, RepliesThatAskTooMuch) {
  // Builds `count` plans with distinct scene ids; their releases share version 1.0.0, or with
  // distinctReleases each gets its own version "1.0.i".
  const auto plans = [](int count, bool distinctReleases) {
    std::string out = R"({"plans":[)";
    for (int i = 0; i < count; ++i) {
      if (i) out += ",";
      out += R"({"appId":"a","sceneId":"s)" + std::to_string(i) +
             R"(","release":{"packageId":"p","version":"1.0.)" +
             std::to_string(distinctReleases ? i : 0) + R"(","sha256":""}})";
    }
    return out + "]}";
  };
  struct Case {
    std::string what, body, error;
  } cases[] = {
      {"4096 plans", plans(4096, false), ""},
      {"4097 plans", plans(4097, false), "管理端返回 4097 个场景计划，超过上限 4096"},
      {"1024 releases", plans(1024, true), ""},
      {"1025 releases", plans(1025, true), "管理端返回 1025 个执行包，超过上限 1024"},
  };
  // Each limit is checked at its edge: 4096 plans and 1024 distinct releases pass, one more fails
  // with the count in the error.
  for (const auto& c : cases) {
    reply_ = [&](const net::Request&) { return net::jsonReply(200, c.body); };
    const auto r = cloud().heartbeat(base::Context::background(), Report{});
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.what << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.what;
    }
  }
}

TEST_F(HeartbeatTest, PathPrefixIsKept) {
  reply_ = [](const net::Request&) { return net::jsonReply(200, R"({"plans":[]})"); };
  // The getter returns the server URL plus "/base/path//" for the URL key and "t" for any other
  // key. The trailing slashes are removed and the prefix is kept before "/api/clis".
  Cloud c = loadCloud([&](const std::string& k) {
    return k == "VELKOR_MGR_URL" ? url_ + "/base/path//" : std::string("t");
  });
  ASSERT_TRUE(c.heartbeat(base::Context::background(), Report{}));
  EXPECT_EQ(lastPath_, "/base/path/api/clis");
}

TEST_F(HeartbeatTest, RedirectIsNotFollowed) {
  reply_ = [&](const net::Request& r) {
    // Any other path answers with success, so following the redirect would make the heartbeat
    // succeed and requests_ reach 2.
    if (r.path != "/api/clis") return net::jsonReply(200, R"({"plans":[]})");
    net::Reply rep;
    rep.status = 302;
    rep.headers = {{"Location", url_ + "/elsewhere"}};
    return rep;
  };
  const auto r = cloud().heartbeat(base::Context::background(), Report{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "设备心跳返回 HTTP 302");
  EXPECT_EQ(requests_, 1);
}

TEST_F(HeartbeatTest, CancellationAbortsAtOnce) {
  reply_ = [](const net::Request&) {
    net::Reply r = net::jsonReply(200, R"({"plans":[]})");
    // The server holds its reply for 30s, so only the cancel after 200ms can end the call within
    // the 1s bound.
    r.delay = 30s;
    return r;
  };
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  // The init-capture copies `cancel`, because a C++17 lambda cannot capture a structured binding
  // by name.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  const auto r = cloud().heartbeat(ctx, Report{});
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("context canceled"), std::string::npos) << r.error().text();
  EXPECT_LT(took, 1s);
}

TEST_F(HeartbeatTest, ServerThatNeverAnswersTimesOutAfterEightSeconds) {
  reply_ = [](const net::Request&) {
    net::Reply r = net::jsonReply(200, R"({"plans":[]})");
    r.delay = 60s;
    return r;
  };
  const auto start = std::chrono::steady_clock::now();
  const auto r = cloud().heartbeat(base::Context::background(), Report{});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The bounds allow 100ms early and 1.5s late around the eight-second timeout.
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9500ms);
}

}  // namespace
}  // namespace drovik::sup
