// URLs as the management URL and download paths give them.
#include "base/url.h"

#include <gtest/gtest.h>

namespace drovik::base {
namespace {

// Hosts keep their brackets and port, and percent escapes are decoded in the path. In a bracketed
// zone only %25 is allowed, so %20 is refused there. A port must be digits after a single colon,
// and every error is prefixed with parse and the quoted input.
TEST(ParseUrl, SplitsAndRefuses) {
  struct Case {
    std::string raw;
    std::string scheme, host, path, query, error;  // error "" means it parses
  } cases[] = {
      {"http://h:8799/a%20b?x=1#f", "http", "h:8799", "/a b", "x=1", ""},
      {"HTTPS://[::1]:443/", "https", "[::1]:443", "/", "", ""},
      {"http://[fe80::1%25eth0]:80/", "http", "[fe80::1%eth0]:80", "/", "", ""},
      {"/api/x?y", "", "", "/api/x", "y", ""},
      {"http://[::1]:8:0/", "", "", "", "", "invalid port \":8:0\" after host"},
      {"http://[::1]x/", "", "", "", "", "invalid port \"x\" after host"},
      {"http://h:8x/", "", "", "", "", "invalid port \":8x\" after host"},
      {"http://h%20x/", "", "", "", "", "invalid URL escape \"%20\""},
      {"http://[fe80::1%20]/", "", "", "", "", "invalid URL escape \"%20\""},
      {"http://h/%zz", "", "", "", "", "invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    const Result<Url> u = parseUrl(c.raw);
    if (!c.error.empty()) {
      EXPECT_EQ(u.error().text(), "parse \"" + c.raw + "\": " + c.error) << c.raw;
      continue;
    }
    ASSERT_TRUE(u) << c.raw << ": " << u.error().text();
    EXPECT_EQ(u->scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->host, c.host) << c.raw;
    EXPECT_EQ(u->path, c.path) << c.raw;
    EXPECT_EQ(u->rawQuery, c.query) << c.raw;
  }
}

}  // namespace
}  // namespace drovik::base
