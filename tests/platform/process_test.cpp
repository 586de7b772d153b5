// Gated worker starts and the child watcher, with real processes.
#include "platform/process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "platform/platform.h"
#include "support/test_support.h"

namespace drovik::platform {
namespace {

using namespace std::chrono_literals;

SpawnSpec shell(const std::string& script, const std::string& dir = "/") {
  SpawnSpec spec;
  spec.exec = "/bin/sh";
  spec.args = {"-c", script};
  spec.dir = dir;
  spec.env = environment();
  return spec;
}

// Watches `child` and returns its output and exit result; `failAfter` makes the output sink fail
// from that many bytes on.
struct Watched {
  std::string output;
  base::Error result;
};
Watched watchToEnd(ChildWatcher& watcher, GatedChild child, size_t failAfter = SIZE_MAX) {
  auto out = std::make_shared<std::string>();
  std::promise<base::Error> done;
  auto finished = done.get_future();
  watcher.watch(
      std::move(child),
      [out, failAfter](std::string_view chunk) -> base::Error {
        if (out->size() >= failAfter) return base::Error("write log: no space left on device");
        out->append(chunk);
        return {};
      },
      [&done](base::Error result) { done.set_value(result); });
  EXPECT_EQ(finished.wait_for(30s), std::future_status::ready);
  return {*out, finished.get()};
}

TEST(GatedChild, NeverRunsItsProgramUnlessOpened) {
  testing::TempDir dir;
  int64_t pid = 0;
  {
    auto child = GatedChild::start(shell("touch ran", dir.path()));
    ASSERT_TRUE(child) << child.error().text();
    pid = child->pid();
    EXPECT_TRUE(processAlive(pid));
  }  // given up at the gate: the child exits and is reaped
  EXPECT_FALSE(processAlive(pid));
  EXPECT_FALSE(testing::pathExists(dir / "ran"));
}

TEST(GatedChild, KeepsItsIdentityAcrossTheGateAndRunsWithOnlyItsOwnDescriptors) {
  auto watcher = ChildWatcher::create();
  ASSERT_TRUE(watcher) << watcher.error().text();
  auto child = GatedChild::start(shell("ls /proc/self/fd; pwd", "/tmp"));
  ASSERT_TRUE(child) << child.error().text();
  const int64_t pid = child->pid();
  const std::string before = processStart(pid);
  ASSERT_TRUE(child->open().ok());
  EXPECT_EQ(processStart(pid), before) << "exec must not change the start stamp";
  const Watched w = watchToEnd(**watcher, std::move(*child));
  EXPECT_TRUE(w.result.ok()) << w.result.text();
  // 0, 1, 2 and the descriptor ls opens for the listing: nothing of the parent's.
  EXPECT_EQ(w.output, "0\n1\n2\n3\n/tmp\n");
}

TEST(GatedChild, StartErrors) {
  testing::TempDir dir;
  testing::writeFile(dir / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    SpawnSpec spec;
    std::string atStart;  // error of start(), or "" when start succeeds
    std::string atOpen;   // error of open()
  };
  SpawnSpec missing = shell("");
  missing.exec = "drovik-no-such-program";
  SpawnSpec denied = shell("");
  denied.exec = dir / "not-executable";
  SpawnSpec noDir = shell("true", dir / "gone");
  const Case cases[] = {
      {missing, "exec: \"drovik-no-such-program\": executable file not found in $PATH", ""},
      {denied, "", "fork/exec " + dir / "not-executable" + ": Permission denied"},
      {noDir, "", "chdir " + dir / "gone" + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto child = GatedChild::start(c.spec);
    if (!c.atStart.empty()) {
      ASSERT_FALSE(child);
      EXPECT_EQ(child.error().text(), c.atStart);
      continue;
    }
    ASSERT_TRUE(child) << child.error().text();
    const int64_t pid = child->pid();
    EXPECT_EQ(child->open().text(), c.atOpen);
    EXPECT_FALSE(processAlive(pid)) << "a child that failed to start is reaped";
  }
}

TEST(ChildWatcher, OutputThatCannotBeStoredIsDrainedSoTheChildNeverSeesABrokenPipe) {
  auto watcher = ChildWatcher::create();
  ASSERT_TRUE(watcher);
  // 1 MiB, far more than a pipe holds, written after the sink has failed.
  auto child = GatedChild::start(shell("head -c 1048576 /dev/zero; echo done >&2"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->open().ok());
  const Watched w = watchToEnd(**watcher, std::move(*child), 4096);
  EXPECT_EQ(w.result.text(), "write log: no space left on device");  // not "signal: broken pipe"
}

TEST(ChildWatcher, ExitResultsAndADescendantHoldingTheOutput) {
  auto watcher = ChildWatcher::create();
  ASSERT_TRUE(watcher);
  const struct {
    std::string script;
    std::string result;
  } cases[] = {
      {"exit 0", ""},
      {"exit 3", "exit status 3"},
      {"kill -TERM $$", "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto child = GatedChild::start(shell(c.script));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->open().ok());
    EXPECT_EQ(watchToEnd(**watcher, std::move(*child)).result.text(), c.result) << c.script;
  }
  // The shell exits at once; its background child keeps the output open for a while.
  auto child = GatedChild::start(shell("(sleep 0.3; echo late) &"));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->open().ok());
  EXPECT_EQ(watchToEnd(**watcher, std::move(*child)).output, "late\n");
}

}  // namespace
}  // namespace drovik::platform
