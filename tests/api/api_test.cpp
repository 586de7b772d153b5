/*
 * Checks the API layer's input guards and its access token: which instance names and Host values
 * are accepted, how the panel page embeds a token, and how EnsureToken creates, reuses or replaces
 * the token file in a directory. Each TokenTest gets a fresh temporary directory from its fixture,
 * so token files never carry over from one test to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api/server.h"
#include "api/token.h"
#include "base/json_read.h"
#include "support/test_support.h"

namespace drovik::api {
namespace {

// Accepted names are "scene-", exactly 32 lowercase hex digits, a dash and one or more decimal
// digits, with nothing before or after. Each refused case breaks one part: no digits, no dash, 31
// or 33 hex digits, uppercase hex, trailing text or a path, a capital S, a leading path, or an
// empty name.
TEST(InstanceName, Pattern) {
  const std::string hex = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"scene-" + hex + "-1", true},
      {"scene-" + hex + "-1234567890", true},
      {"scene-" + hex + "-", false},
      {"scene-" + hex + "1", false},
      {"scene-" + hex.substr(1) + "-1", false},
      {"scene-" + hex + "0-1", false},
      {"scene-0123456789ABCDEF0123456789abcdef-1", false},
      {"scene-" + hex + "-1x", false},
      {"scene-" + hex + "-1/../x", false},
      {"Scene-" + hex + "-1", false},
      {"../scene-" + hex + "-1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isInstanceName(c.name), c.ok) << c.name;
}

TEST(OwnHost, Names) {
  for (const char* ok : {"localhost", "LocalHost", "localhost:80", "127.0.0.1", "127.0.0.1:8799",
                         "127.255.255.254", "[::1]", "[::1]:8799", "devicebox", "DeviceBox:8799"}) {
    EXPECT_TRUE(isOwnHost(ok, "devicebox")) << ok;
  }
  for (const char* bad : {"", "evil.example", "localhost.evil", "devicebox.evil", "128.0.0.1",
                          "127.0.0.1.evil", "127.0.0", "127.0.0.256", "[::2]", "::1", "localhost:x",
                          "[::1]x", "0.0.0.0", "127.0.0.1:", "[127.0.0.1]", "8.8.8.8", ":80"}) {
    EXPECT_FALSE(isOwnHost(bad, "devicebox")) << bad;
  }
  // An empty device name must not let an empty host match.
  EXPECT_FALSE(isOwnHost("", ""));
}

TEST(PanelPage, TokenIsInsertedAsAJsonStringLiteral) {
  const std::string page = panelPage("a\"b\\c<d>&e</script>");
  EXPECT_EQ(page.find("__TOKEN__"), std::string::npos);
  EXPECT_NE(page.find(R"("a\"b\\c\u003cd\u003e\u0026e\u003c/script\u003e")"), std::string::npos);
  EXPECT_EQ(page.find("</script>\""), std::string::npos);
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(page.find("<title>Velkor 设备运行状态</title>"), std::string::npos);
}

class TokenTest : public ::testing::Test {
 protected:
  std::string file() const { return dir_ / ".cli-token"; }
  testing::TempDir dir_;
};

// A fresh token is 48 lowercase hex characters, stored with one trailing newline in a file of mode
// 0600, and a second call reads back the same token.
TEST_F(TokenTest, GeneratesAndKeeps) {
  auto [token, err] = EnsureToken(dir_.path());
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(token.size(), 48u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing::readFileOrDie(file()), token + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(EnsureToken(dir_.path()).first, token);
}

// Content that trims to fewer than 16 characters is discarded: the blank ones and both
// 15-character ones get a new 48-character token written over them.
TEST_F(TokenTest, ShortOrBlankContentIsReplaced) {
  for (const std::string& content : {std::string(), std::string("\n"),
                                     std::string("  0123456789abcde  \n"), std::string(15, 'x')}) {
    testing::writeFile(file(), content);
    auto [token, err] = EnsureToken(dir_.path());
    EXPECT_TRUE(err.ok());
    EXPECT_EQ(token.size(), 48u) << content;
    EXPECT_EQ(testing::readFileOrDie(file()), token + "\n");
  }
}

// From 16 trimmed characters on, the content is the token whatever its alphabet, and the file is
// left as it was, white space included.
TEST_F(TokenTest, LongEnoughContentIsUsedTrimmedAndLeftAlone) {
  testing::writeFile(file(), "\t0123456789abcdef  \r\n");
  EXPECT_EQ(EnsureToken(dir_.path()).first, "0123456789abcdef");
  EXPECT_EQ(testing::readFileOrDie(file()), "\t0123456789abcdef  \r\n");
  testing::writeFile(file(), "Not Hex But Long Enough!");
  EXPECT_EQ(EnsureToken(dir_.path()).first, "Not Hex But Long Enough!");
}

// The token file is replaced, never written through: a link planted in its place (to a file the
// link's owner could then read) is replaced by a private file, and so is a world-readable file.
TEST_F(TokenTest, NewTokenNeverGoesThroughWhatIsThere) {
  testing::writeFile(dir_ / "elsewhere", "");
  ASSERT_EQ(::chmod((dir_ / "elsewhere").c_str(), 0666), 0);
  ASSERT_EQ(::symlink((dir_ / "elsewhere").c_str(), file().c_str()), 0);
  auto [token, err] = EnsureToken(dir_.path());
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(testing::readFileOrDie(dir_ / "elsewhere"), "");
  struct stat st {};
  ASSERT_EQ(::lstat(file().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::readFileOrDie(file()), token + "\n");
  // A FIFO in its place is not waited on: it is replaced like a short token.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto [second, err2] = EnsureToken(dir_.path());
  ASSERT_TRUE(err2.ok()) << err2.text();
  EXPECT_EQ(testing::readFileOrDie(file()), second + "\n");
}

// Even when the file cannot be written, a 48-character token is returned alongside the error.
TEST_F(TokenTest, UnwritableDirectoryIsAnError) {
  auto [token, err] = EnsureToken(dir_ / "missing");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(token.size(), 48u);
}

}  // namespace
}  // namespace drovik::api
