#include "sup/worker_registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/test_support.h"

namespace drovik::sup {
namespace {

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
