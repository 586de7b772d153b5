// The platform layer's Windows rules, on the real system calls (run under Wine in CI).
#include <winsock2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "base/context.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"
#include "support/test_support.h"
// After windows.h, which it needs.
#include <shellapi.h>

namespace drovik {
namespace {

using namespace std::chrono_literals;
namespace win = platform::win;

// Builds a command line from quoteArg of each case and lets the system's own parser split it back,
// so every case must round-trip exactly. The cases cover empty strings, embedded quotes, backslash
// runs before a quote or at the end, and non-ASCII text.
TEST(WindowsCommandLine, QuotedArgumentsComeBackUnchanged) {
  const std::vector<std::string> cases = {
      "plain",      "",         "two words",          "tab\there", R"(say "hi")", R"(trailing\)",
      R"(dir\ x\)", R"(a\\"b)", R"(\\server\share\)", "数据 目录", R"("")",
  };
  // Element 0 is the program name, which is why the checks expect cases.size() + 1 arguments and
  // compare from argv[i + 1].
  std::wstring line = L"prog.exe";
  // Each argument gets one leading space. An empty case must still yield its own argument, or the
  // count check fails.
  for (const std::string& c : cases) line += L" " + win::quoteArg(*win::widen(c));
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &n);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(n, static_cast<int>(cases.size()) + 1);
  // narrow turns each result back into UTF-8, so the comparison runs against the original strings.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(win::narrow(argv[i + 1]), cases[i]);
  ::LocalFree(argv);
}

// A value set under one spelling must be readable under any other spelling. An empty value stays
// distinct from an absent one, which reads as std::nullopt. setEnv returns a falsy value on
// success.
TEST(WindowsEnvironment, NamesCompareWithoutCase) {
  ASSERT_FALSE(platform::setEnv("DrovikTestVar", "1"));
  EXPECT_EQ(platform::getEnv("DROVIKTESTVAR"), "1");
  // Overwrites the same variable through a different spelling of its name.
  ASSERT_FALSE(platform::setEnv("DROVIKTESTVAR", ""));
  EXPECT_EQ(platform::getEnv("droviktestvar"), "");  // set but empty is not unset
  EXPECT_EQ(platform::getEnv("DrovikTestUnset"), std::nullopt);
}

// The nested path grows past 400 characters, beyond the classic 260-character Windows limit. A
// file with a non-ASCII name is then written, read, listed and removed along with the whole tree.
TEST(WindowsFiles, NonAsciiAndLongPathsWork) {
  testing::TempDir tmp;
  const std::string dir = platform::pathJoin(tmp.path(), "数据");
  std::string deep = dir;
  while (deep.size() < 400) deep = platform::pathJoin(deep, "a-rather-long-directory-name");
  // makeDirs must create every missing level in one call.
  ASSERT_FALSE(platform::makeDirs(deep, 0755));
  const std::string file = platform::pathJoin(deep, "文件.txt");
  ASSERT_FALSE(platform::writeFile(file, "内容", 0644));
  // The limit of 100 bytes is ample: "内容" is 6 bytes in UTF-8.
  EXPECT_EQ(platform::readFile(file, 100).value(), "内容");
  auto entries = platform::listDir(deep);
  ASSERT_TRUE(entries);
  // Exactly one entry shows that listDir leaves out "." and "..".
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "文件.txt");
  // Removing the top directory must take the whole deep tree with it, which the stat check then
  // confirms.
  EXPECT_FALSE(platform::removeAll(dir));
  EXPECT_FALSE(platform::statPath(dir).ok());
}

TEST(WindowsFiles, ReadFileRefusesDirectoriesAndLargeFiles) {
  testing::TempDir tmp;
  EXPECT_NE(platform::readFile(tmp.path(), 100).error().text().find("not a regular file"),
            std::string::npos);
  ASSERT_FALSE(platform::writeFile(tmp / "f", "12345", 0600));
  // "12345" is 5 bytes against a limit of 4, so the read must fail rather than return a truncated
  // prefix.
  EXPECT_FALSE(platform::readFile(tmp / "f", 4).ok());
  EXPECT_TRUE(platform::readFile(tmp / "missing", 4).error().is(base::ErrorKind::kNotFound));
}

TEST(WindowsFiles, RenamesReplaceOnlyWhenAsked) {
  testing::TempDir tmp;
  ASSERT_FALSE(platform::writeFile(tmp / "a", "a", 0600));
  ASSERT_FALSE(platform::writeFile(tmp / "b", "b", 0600));
  // renameNoReplace refuses with kExists and leaves the source in place.
  EXPECT_TRUE(platform::renameNoReplace(tmp / "a", tmp / "b").is(base::ErrorKind::kExists));
  ASSERT_FALSE(platform::makeDir(tmp / "d", 0700));
  // The source "a" still exists because the rename above failed. A directory target is refused the
  // same way as a file.
  EXPECT_TRUE(platform::renameNoReplace(tmp / "a", tmp / "d").is(base::ErrorKind::kExists));
  // A plain rename overwrites the existing target, so "b" now holds "a".
  EXPECT_FALSE(platform::renameFile(tmp / "a", tmp / "b"));
  EXPECT_EQ(testing::readFileOrDie(tmp / "b"), "a");
  EXPECT_FALSE(platform::replaceFile(tmp / "b", "new", 0600, true));
  EXPECT_EQ(testing::readFileOrDie(tmp / "b"), "new");
}

// tryLock yields a handle that is empty when someone else holds the file. Resetting the first
// handle releases the lock, so a third attempt succeeds.
TEST(WindowsFiles, LockRefusesEveryOtherHolderUntilReleased) {
  testing::TempDir tmp;
  const std::string path = tmp / "x.lock";
  auto first = platform::tryLock(path);
  // Both must be truthy: the call succeeded and the lock was actually taken.
  ASSERT_TRUE(first && *first);
  auto second = platform::tryLock(path);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // busy: a sharing violation, not an error
  // Without this release, the third attempt would meet the same busy state as the second.
  first->reset();
  auto third = platform::tryLock(path);
  ASSERT_TRUE(third && *third);
  EXPECT_TRUE(platform::statPath(path).ok());  // the file stays
}

// lookPath must try each PATHEXT extension on a bare name. With .CMD listed, "tool" resolves to
// tool.cmd. With only .EXE, the lookup fails with "executable file not found".
TEST(WindowsLookPath, TriesTheExecutableExtensions) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "tool.cmd", "@echo off\r\n");
  testing::ScopedEnv path("PATH", tmp.path());
  testing::ScopedEnv ext("PATHEXT", ".COM;.EXE;.CMD");
  auto found = platform::lookPath("tool");
  ASSERT_TRUE(found) << found.error().text();
  // pathClean normalises the found path before it is compared with the joined expected path.
  EXPECT_EQ(platform::pathClean(*found), platform::pathJoin(tmp.path(), "tool.cmd"));
  // Narrows PATHEXT to .EXE, so tool.cmd no longer matches.
  testing::ScopedEnv onlyExe("PATHEXT", ".EXE");
  auto missing = platform::lookPath("tool");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().text().find("executable file not found"), std::string::npos);
}

TEST(WindowsProcess, StartStampIsCreationTimeInNanoseconds) {
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user));
  // FILETIME holds a 64-bit count of 100 ns ticks in two halves, joined here.
  const int64_t ticks = static_cast<int64_t>((static_cast<uint64_t>(created.dwHighDateTime) << 32) |
                                             created.dwLowDateTime);
  // After the constant is subtracted, multiplying by 100 turns ticks into nanoseconds; a
  // difference of 5 ticks gives "500".
  EXPECT_EQ(platform::processStart(platform::processId()),
            std::to_string((ticks - 116444736000000000LL) * 100));
  EXPECT_TRUE(platform::processAlive(platform::processId()));
  // pid 0 gets an empty stamp, and -1 is never reported as alive.
  EXPECT_EQ(platform::processStart(0), "");
  EXPECT_FALSE(platform::processAlive(-1));
}

// A worker behind its gate, and what it saw once let through.
class GatedChildTest : public ::testing::Test {
 protected:
  // Runs the test worker with the given arguments in dir_, passing this process's environment,
  // which each test may then extend.
  platform::SpawnSpec spec(const std::vector<std::string>& args) {
    platform::SpawnSpec s;
    s.exec = DROVIK_TEST_WORKER;
    s.args = args;
    s.dir = dir_;
    s.env = platform::environment();
    return s;
  }
  // Must stay declared before dir_: members initialise in declaration order, and dir_ reads
  // tmp_.path().
  testing::TempDir tmp_;
  // The working directory contains a space and non-ASCII text, so every spawn also tests how the
  // directory reaches the child.
  const std::string dir_ = platform::pathJoin(tmp_.path(), "工作 目录");
  void SetUp() override { testing::makeDir(dir_); }
};

// The child must exist, alive with a stable start stamp, yet write nothing before open. After
// open, its dump shows the arguments, directory, window state and environment it received.
// Creating the drain file then ends it, which fires the exit callback.
TEST_F(GatedChildTest, RunsOnlyOnceOpenedAndKeepsTheContract) {
  const std::string dump = platform::pathJoin(dir_, "dump.txt");
  platform::SpawnSpec s = spec({"--dump", dump, "--print", "hello", "a b", R"(q"uote)"});
  // Two names differing only in case: the child must receive only the later entry.
  s.env.push_back("DROVIK_CASE=first");
  s.env.push_back("drovik_case=last");
  const std::string drain = platform::pathJoin(dir_, "drain");
  // The worker exits with status 0 once this file appears. The test creates it at the end to
  // finish the child.
  s.env.push_back("VELKOR_DRAIN_FILE=" + drain);
  auto child = platform::GatedChild::start(s);
  ASSERT_TRUE(child) << child.error().text();
  const int64_t pid = child->pid();
  EXPECT_TRUE(platform::processAlive(pid));
  EXPECT_NE(platform::processStart(pid), "");
  const std::string stamp = platform::processStart(pid);
  // Gives a child that ignored its gate enough time to write its dump.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(testing::pathExists(dump)) << "the program ran before its gate opened";

  auto watcher = platform::ChildWatcher::create();
  ASSERT_TRUE(watcher);
  // open returns a falsy error on success.
  ASSERT_FALSE(child->open());
  EXPECT_EQ(platform::processStart(pid), stamp);  // opening the gate changes nothing
  std::mutex mu;
  std::string output;
  std::atomic<bool> done{false};
  (*watcher)->watch(
      std::move(*child),
      [&](std::string_view data) {
        // The callback may run on another thread, so mu guards output against the polling below.
        std::lock_guard<std::mutex> lock(mu);
        output.append(data);
        return base::Error();
      },
      [&](base::Error) { done = true; });
  // The worker writes its dump to a .tmp file and then renames it, so once the dump exists its
  // content is complete.
  ASSERT_TRUE(testing::waitUntil([&] { return testing::pathExists(dump); }, 10s));
  const std::string seen = testing::readFileOrDie(dump);
  EXPECT_NE(seen.find("arg a b\n"), std::string::npos) << seen;
  // The embedded quote must arrive literally.
  EXPECT_NE(seen.find("arg q\"uote\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("cwd " + dir_), std::string::npos) << seen;
  EXPECT_NE(seen.find("show 0\n"), std::string::npos) << seen;  // SW_HIDE
  EXPECT_NE(seen.find("env drovik_case=last\n"), std::string::npos) << seen;
  // The upper-case spelling must be absent entirely, not just overridden.
  EXPECT_EQ(seen.find("DROVIK_CASE=first"), std::string::npos) << seen;
  EXPECT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        return output.find("hello") != std::string::npos;
      },
      10s));
  // The worker sees this file, prints "drained" and exits 0, which sets done.
  testing::writeFile(drain, "drain\n");
  EXPECT_TRUE(testing::waitUntil([&] { return done.load(); }, 10s));
}

// A child whose handle is destroyed before open must end without ever running: the process goes
// away and no dump appears.
TEST_F(GatedChildTest, DroppedBeforeOpeningNeverRuns) {
  const std::string dump = platform::pathJoin(dir_, "dump.txt");
  int64_t pid = 0;
  {
    auto child = platform::GatedChild::start(spec({"--dump", dump}));
    ASSERT_TRUE(child) << child.error().text();
    pid = child->pid();
  }
  EXPECT_TRUE(testing::waitUntil([&] { return !platform::processAlive(pid); }, 5s));
  // Extra margin, so that a child that ran after all would have had time to write its dump.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(testing::pathExists(dump));
}

// A program that cannot be found fails at start, and the error text names it.
TEST_F(GatedChildTest, MissingProgramIsReportedAtStart) {
  platform::SpawnSpec s = spec({});
  s.exec = "no-such-program-here";
  auto child = platform::GatedChild::start(s);
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().text().find("no-such-program-here"), std::string::npos);
}

// Watches 70 children at once, more than the 64 handles a single Windows wait can cover. Child i
// prints "child i" and exits after 200 ms with status i % 3. For example, child 5 exits with 2 and
// must be reported as "exit status 2", while child 6 reports "ok".
TEST_F(GatedChildTest, WatcherFollowsMoreThan64ChildrenToTheirExits) {
  constexpr int kChildren = 70;
  auto watcher = platform::ChildWatcher::create();
  ASSERT_TRUE(watcher);
  std::mutex mu;
  std::map<int, std::string> outputs;
  std::map<int, std::string> results;
  for (int i = 0; i < kChildren; ++i) {
    auto child =
        platform::GatedChild::start(spec({"--print", "child " + std::to_string(i), "--exit-after",
                                          "200", "--code", std::to_string(i % 3)}));
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_FALSE(child->open());
    (*watcher)->watch(
        std::move(*child),
        [&, i](std::string_view data) {
          std::lock_guard<std::mutex> lock(mu);
          outputs[i].append(data);
          return base::Error();
        },
        [&, i](base::Error err) {
          std::lock_guard<std::mutex> lock(mu);
          // An empty Error means exit status 0.
          results[i] = err ? err.text() : "ok";
        });
  }
  ASSERT_TRUE(testing::waitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mu);
        // Only exit callbacks fill results, so the wait ends once every child has been reported.
        return results.size() == kChildren;
      },
      60s));
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_NE(outputs[i].find("child " + std::to_string(i)), std::string::npos);
    EXPECT_EQ(results[i], i % 3 == 0 ? "ok" : "exit status " + std::to_string(i % 3));
  }
}

// Builds a real loopback TCP connection and asks tcpPeerIsSameUser about it twice: once with the
// client's true port, and once with a port one higher that has no connection.
TEST(WindowsNetIdentity, LoopbackPeerOfThisUserIsRecognised) {
  WSADATA wsa;
  ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // addr's port is still 0, so the system picks a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const SOCKET client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The accepted socket keeps the connection established while the checks run.
  const SOCKET accepted = ::accept(listener, nullptr, nullptr);
  sockaddr_in peer{};
  len = sizeof peer;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&peer), &len);
  const uint16_t localPort = ntohs(addr.sin_port), peerPort = ntohs(peer.sin_port);
  // Both checks run before the sockets close, while the connection is still in the system's table.
  const bool same = platform::tcpPeerIsSameUser("127.0.0.1", localPort, "127.0.0.1", peerPort);
  const bool other = platform::tcpPeerIsSameUser("127.0.0.1", localPort, "127.0.0.1",
                                                 static_cast<uint16_t>(peerPort + 1));
  ::closesocket(accepted);
  ::closesocket(client);
  ::closesocket(listener);
  EXPECT_FALSE(other);  // no such connection: never "same user"
  if (!same) GTEST_SKIP() << "Wine's TCP table names no owning process for a connection";
  EXPECT_TRUE(platform::isLocalAddress("127.0.0.1"));
  EXPECT_FALSE(platform::isLocalAddress("192.0.2.1"));
}

// The first run prints "v1.2.3" and exits at once with status 4. The second uses --ignore-drain,
// so only the 500 ms deadline can end it.
TEST(WindowsRunCapture, CapturesOutputAndEndsAtTheDeadline) {
  auto r = platform::runCapture(base::Context::background(), DROVIK_TEST_WORKER,
                                {"--print", "v1.2.3", "--exit-after", "0", "--code", "4"}, 4096);
  ASSERT_TRUE(r) << r.error().text();
  // A non-zero exit still counts as a successful run; the code comes back in the result, not as an
  // error.
  EXPECT_EQ(r->exitCode, 4);
  EXPECT_NE(r->output.find("v1.2.3"), std::string::npos);

  auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), 500ms);
  const auto start = std::chrono::steady_clock::now();
  auto slow = platform::runCapture(ctx, DROVIK_TEST_WORKER, {"--ignore-drain"}, 4096);
  EXPECT_FALSE(slow);
  // The 10 s bound is far below the worker's own 600 s life limit, so only the deadline can
  // explain an early end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // Releases the timeout context once the test is done with it.
  cancel();
}

}  // namespace
}  // namespace drovik
