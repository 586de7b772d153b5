/*
 * Tests the worker-launch helpers: argument rewriting by launchArgs, journal serialisation,
 * programSignature's digest, and the process identity checks. Each test drives the helper directly
 * with literal inputs, with no registry or disk involved.
 */
#include "sup/workers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/test_support.h"

namespace drovik::sup {
namespace {

using Args = std::vector<std::string>;

// launchArgs drops every exact "--name" option, in both its "--name v" and "--name=x" forms. It
// replaces {i} with the slot and {host} with the host, then appends "--name" and the worker name.
// In the first case, "--port={i}" becomes "--port=3" and "{host}" becomes "H".
TEST(LaunchArgs, RemovesNameAndReplacesPlaceholders) {
  struct Case {
    std::optional<Args> in;
    Args want;
  } cases[] = {
      {Args{"--name", "old", "--port={i}", "--name=x", "-v", "{host}"},
       {"--port=3", "-v", "H", "--name", "W"}},
      {Args{"a", "--name"}, {"a", "--name", "W"}},
      {Args{"--names", "--NAME", "x{i}{i}", "{host}{i}"},
       {"--names", "--NAME", "x33", "H3", "--name", "W"}},
      {std::nullopt, {"--name", "W"}},
      {Args{}, {"--name", "W"}},
  };
  // A missing list and an empty list both give just the appended name.
  for (const auto& c : cases) EXPECT_EQ(launchArgs(c.in, "W", "H", 3), c.want);
  // A host name holding {i} is inserted unchanged.
  EXPECT_EQ(launchArgs(Args{"{host}"}, "W", "h{i}", 3), (Args{"h{i}", "--name", "W"}));
}

TEST(Journal, FieldsInOrderAndOmittedWhenEmpty) {
  Process p;
  p.Name = "scene-x-1";
  p.AppID = "a";
  p.SceneID = "s";
  p.Slot = 1;
  p.Running = true;
  p.PID = 42;
  p.DrainFile = "/w/.scene-runs/id.drain";
  p.Device = "d";
  p.OwnerPID = 7;
  p.signature = "not written";
  EXPECT_EQ(
      base::toJson(p),
      R"({"name":"scene-x-1","appId":"a","sceneId":"s","slot":1,"running":true,"pid":42,"drainFile":"/w/.scene-runs/id.drain","device":"d","ownerPid":7})");
  p.PackageID = "pkg";
  p.Version = "1.0.0";
  p.OwnerStart = "5";
  p.ProcessStart = "6";
  const std::string full = base::toJson(p);
  EXPECT_EQ(
      full,
      R"({"name":"scene-x-1","appId":"a","sceneId":"s","slot":1,"running":true,"pid":42,"packageId":"pkg","version":"1.0.0","drainFile":"/w/.scene-runs/id.drain","device":"d","ownerPid":7,"ownerStart":"5","processStart":"6"})");
  Process back;
  ASSERT_TRUE(read(*base::parseJson(full), back).ok());
  EXPECT_EQ(base::toJson(back), full);
}

// Gives a 64-character digest that is stable for equal input and changes with the task type, the
// method, the environment and the arguments.
TEST(Signature, ChangesWithProgramTaskTypeAndMethod) {
  meta::Meta m;
  m.Key = "k";
  m.Exec = "x";
  m.Env = {{{"A", "1"}}};
  const std::string base = programSignature(m, "t", "m");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(programSignature(m, "t", "m"), base);
  EXPECT_NE(programSignature(m, "t2", "m"), base);
  EXPECT_NE(programSignature(m, "t", "m2"), base);
  meta::Meta other = m;
  (*other.Env)["A"] = "2";
  EXPECT_NE(programSignature(other, "t", "m"), base);
  other = m;
  other.Args = Args{};
  // An empty argument list differs from no list at all.
  EXPECT_NE(programSignature(other, "t", "m"), base);  // [] is not null
}

// Same identity checks as in the registry tests: stable stamps, stamp matching, and non-positive
// pids rejected.
TEST(ProcessIdentity, StampsAndLiveness) {
  const int64_t self = ::getpid();
  const std::string stamp = platform::processStart(self);
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(platform::processStart(self), stamp);
  EXPECT_TRUE(platform::processAlive(self));
  EXPECT_TRUE(sameProcess(self, stamp));
  EXPECT_TRUE(sameProcess(self, ""));
  EXPECT_FALSE(sameProcess(self, stamp + "0"));
  EXPECT_FALSE(sameProcess(0, ""));
  EXPECT_FALSE(sameProcess(-1, ""));
  EXPECT_TRUE(platform::processAlive(1));  // init: exists, perhaps not ours to signal

  // A child that has exited but is not reaped yet (a zombie) is not alive.
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  ASSERT_TRUE(
      testing::waitUntil([&] { return !platform::processAlive(child); }, std::chrono::seconds(5)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::processAlive(child));
  EXPECT_EQ(platform::processStart(child), "");
}

}  // namespace
}  // namespace drovik::sup
