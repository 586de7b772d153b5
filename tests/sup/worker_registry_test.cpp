/*
 * Tests the worker registry and the journal files it reads and writes. The RegistryTest fixture
 * builds a WorkerRegistry for device "d" over a temporary runs directory and a FaultyDisk. Forked
 * sleeping children stand for live workers, and reaped children give pids that name no process.
 * Tests write journals as JSON files, call recover, drainAll, exited, release and writeJournal,
 * and then check both the registry's maps and the files left on disk. The fixture's destructor
 * kills and reaps every child made through child().
 */
#include "sup/worker_registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/process.h"
#include "support/fakes.h"
#include "support/test_support.h"

namespace drovik::sup {
namespace {

// Keys come out in a fixed order, and empty fields (packageId, version, ownerStart, processStart)
// are left out. The signature is never written, and a full journal read back with read()
// serialises to the same text.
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
  // Set only to show that it appears in neither expected text below.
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
  // Round trip: read() must accept every key toJson writes, or the re-serialised text would differ
  // from `full`.
  Process back;
  ASSERT_TRUE(read(*base::parseJson(full), back).ok());
  EXPECT_EQ(base::toJson(back), full);
}

// processStart gives a stable, non-empty stamp for a live pid. sameProcess accepts a pid with its
// own stamp or with an empty one. It rejects a wrong stamp and any pid of zero or below.
TEST(ProcessIdentity, StampsAndLiveness) {
  const int64_t self = ::getpid();
  const std::string stamp = platform::processStart(self);
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(platform::processStart(self), stamp);
  EXPECT_TRUE(platform::processAlive(self));
  EXPECT_TRUE(sameProcess(self, stamp));
  // An empty stamp records nothing, so only liveness decides.
  EXPECT_TRUE(sameProcess(self, ""));
  // One extra character makes the stamp differ from the real one, so the pid counts as another
  // process.
  EXPECT_FALSE(sameProcess(self, stamp + "0"));
  EXPECT_FALSE(sameProcess(0, ""));
  EXPECT_FALSE(sameProcess(-1, ""));
  EXPECT_TRUE(platform::processAlive(1));  // init: exists, perhaps not ours to signal

  // A child that has exited but is not reaped yet (a zombie) is not alive.
  const pid_t child = ::fork();
  if (child == 0) _exit(0);
  // Polls rather than checking once, because the child may not have exited yet when fork returns
  // in the parent.
  ASSERT_TRUE(
      testing::waitUntil([&] { return !platform::processAlive(child); }, std::chrono::seconds(5)));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(platform::processAlive(child));
  // Once reaped, the pid names no process and so has no stamp.
  EXPECT_EQ(platform::processStart(child), "");
}

// A registry over a temporary runs directory, with children to stand for workers.
class RegistryTest : public ::testing::Test {
 protected:
  // Kills and reaps each child made through child(), so no sleeper outlives the test and no zombie
  // stays behind.
  ~RegistryTest() override {
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // A live process standing for a worker: a child that sleeps until the test ends.
  pid_t child() {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      // Reached only when execl fails.
      _exit(127);
    }
    children_.push_back(pid);
    return pid;
  }
  // A pid that names no process.
  pid_t deadPid() {
    // The child exits at once and is reaped below, so the pid it leaves no longer names a live
    // process.
    const pid_t pid = ::fork();
    if (pid == 0) _exit(0);
    ::waitpid(pid, nullptr, 0);
    return pid;
  }

  // Writes the journal `id`.json as a daemon would have.
  void journal(const std::string& id, const std::string& name, int64_t pid,
               const std::string& device = "d", int64_t owner = 0) {
    Process p;
    p.Name = name;
    p.AppID = "a";
    p.SceneID = "s";
    p.Slot = 1;
    p.Running = true;
    p.PID = pid;
    // Keeps the drain file inside the runs directory; the "drain file elsewhere" case below relies
    // on this path starting with dir_.
    p.DrainFile = dir_ / (id + ".drain");
    p.Device = device;
    p.OwnerPID = owner;
    testing::writeFile(dir_ / (id + ".json"), base::toJson(p));
  }

  // Declared before registry_, which is built from dir_ and disk_; members are initialised in
  // declaration order.
  testing::TempDir dir_;
  testing::FaultyDisk disk_;
  WorkerRegistry registry_{dir_.path(), "d", disk_};
  std::vector<pid_t> children_;
};

// One recovery over three journals. This device's live worker is adopted and asked to drain, so
// its drain file is written. The dead worker's journal and drain file are removed. The other
// device's journal is left as it is, with no drain file.
TEST_F(RegistryTest, RecoveryAdoptsAndDrainsLiveWorkersAndCleansUpAfterDeadOnes) {
  journal("live", "w-live", child());
  journal("dead", "w-dead", deadPid());
  journal("other", "w-other", child(), "another-device");
  testing::writeFile(dir_ / "dead.drain", "drain\n");
  ASSERT_TRUE(registry_.recover(::getpid()).ok());

  // Only w-live stays: w-dead is gone and w-other belongs to another device.
  ASSERT_EQ(registry_.workers().size(), 1u);
  const Process& p = *registry_.workers().at("w-live");
  EXPECT_TRUE(p.recovered);
  EXPECT_TRUE(p.Draining);
  EXPECT_EQ(p.journal, dir_ / "live.json");
  EXPECT_EQ(testing::readFileOrDie(dir_ / "live.drain"), "drain\n");
  EXPECT_FALSE(testing::pathExists(dir_ / "dead.json"));
  EXPECT_FALSE(testing::pathExists(dir_ / "dead.drain"));
  EXPECT_TRUE(testing::pathExists(dir_ / "other.json"));  // another device's
  EXPECT_FALSE(testing::pathExists(dir_ / "other.drain"));

  // Once the adopted worker has gone, it is forgotten and its files go.
  ::kill(children_[0], SIGKILL);
  ::waitpid(children_[0], nullptr, 0);
  // The adopted child is now killed and reaped, so reapRecovered drops it and deletes both of its
  // files.
  registry_.reapRecovered();
  EXPECT_TRUE(registry_.workers().empty());
  EXPECT_FALSE(testing::pathExists(dir_ / "live.json"));
  EXPECT_FALSE(testing::pathExists(dir_ / "live.drain"));
}

// Each case writes a bad x.json and expects recover to fail with an error whose text starts with
// the case's prefix. The file is then removed so that the next case starts clean. The "live owner"
// case names this test's parent, a live process, as the owning daemon.
TEST_F(RegistryTest, RecoveryRefusesJournalsItCannotTrust) {
  const std::string runs = dir_.path();
  struct Case {
    std::string what;
    std::function<void()> write;
    std::string error;
  } cases[] = {
      {"not JSON", [&] { testing::writeFile(dir_ / "x.json", "{"); }, "读取运行记录 x.json: "},
      {"no name", [&] { journal("x", "", child()); }, "无效运行记录 x.json"},
      {"no pid", [&] { journal("x", "w", 0); }, "无效运行记录 x.json"},
      {"drain file elsewhere",
       [&] {
         journal("x", "w", child());
         std::string text = testing::readFileOrDie(dir_ / "x.json");
         // Swaps the first occurrence of the runs directory path for /tmp, which moves drainFile
         // outside the runs directory.
         text.replace(text.find(runs), runs.size(), "/tmp");
         testing::writeFile(dir_ / "x.json", text);
       },
       "无效运行记录 x.json"},
      {"live owner", [&] { journal("x", "w", child(), "d", ::getppid()); },
       "设备 d 已由守护进程 PID " + std::to_string(::getppid()) + " 管理"},
  };
  for (const Case& c : cases) {
    c.write();
    const base::Error err = registry_.recover(::getpid());
    // Compares only the prefix, because the not-JSON message goes on with the parser's own error.
    EXPECT_EQ(err.text().substr(0, c.error.size()), c.error) << c.what << ": " << err.text();
    ::unlink((dir_ / "x.json").c_str());
  }
}

// A drain whose file cannot be written leaves the worker not Draining, so the next drainAll tries
// again. Once it is written, Draining stays set and later calls write nothing.
TEST_F(RegistryTest, ADrainFileThatCannotBeWrittenIsTriedAgain) {
  auto p = std::make_shared<Process>();
  p->Name = "w";
  p->DrainFile = dir_ / "r.drain";
  registry_.add(p);
  // Fails writeFile on any path that contains "r.drain".
  disk_.fail(testing::FaultyDisk::Call::writeFile, "r.drain", "disk full");
  registry_.drainAll();
  EXPECT_FALSE(p->Draining);
  EXPECT_FALSE(testing::pathExists(p->DrainFile));
  disk_.heal();
  registry_.drainAll();
  EXPECT_TRUE(p->Draining);
  EXPECT_EQ(testing::readFileOrDie(p->DrainFile), "drain\n");
  // Asked once: a second drain writes nothing.
  ::unlink(p->DrainFile.c_str());
  registry_.drainAll();
  EXPECT_FALSE(testing::pathExists(p->DrainFile));
}

// An exit that was not asked for removes the worker and holds its name until now + restartDelay (5
// s here); release lifts the hold. A drained worker's exit sets no hold. An old object's exit
// leaves a newer worker of the same name tracked.
TEST_F(RegistryTest, ExitsHoldUnrequestedNamesBackForTheRestartDelay) {
  const SteadyTime now = std::chrono::steady_clock::now();
  auto p = std::make_shared<Process>();
  p->Name = "w";
  p->DrainFile = dir_ / "r.drain";
  p->restartDelay = std::chrono::seconds(5);
  registry_.add(p);
  // True: nobody asked for this exit.
  EXPECT_TRUE(registry_.exited(p, now));
  EXPECT_TRUE(registry_.workers().empty());
  EXPECT_EQ(registry_.heldBack().at("w"), now + std::chrono::seconds(5));
  registry_.release({"w"});
  EXPECT_TRUE(registry_.heldBack().empty());

  // A drained worker's exit was asked for: no hold.
  auto drained = std::make_shared<Process>(*p);
  registry_.add(drained);
  registry_.drain(*drained);
  EXPECT_FALSE(registry_.exited(drained, now));
  EXPECT_TRUE(registry_.heldBack().empty());

  // The exit of a worker whose name another worker has taken meanwhile leaves that one tracked.
  auto newer = std::make_shared<Process>(*p);
  registry_.add(newer);
  // p is no longer the object tracked under "w", so newer must stay.
  registry_.exited(p, now);
  EXPECT_EQ(registry_.workers().at("w"), newer);

  // A delay of centuries holds the name for good instead of overflowing.
  p->restartDelay = std::chrono::nanoseconds::max();
  registry_.exited(p, now);
  EXPECT_EQ(registry_.heldBack().at("w"), SteadyTime::max());
}

// When replaceFile fails, writeJournal returns that error text and leaves no file at the journal
// path. After heal() the journal is written and reads back.
TEST_F(RegistryTest, AJournalThatCannotBeWrittenLeavesNoFile) {
  Process p;
  p.Name = "w";
  p.journal = dir_ / "j.json";
  disk_.fail(testing::FaultyDisk::Call::replaceFile, "j.json", "sync failed");
  EXPECT_EQ(writeJournal(disk_, p).text(), "sync failed");
  EXPECT_FALSE(testing::pathExists(p.journal));
  disk_.heal();
  ASSERT_TRUE(writeJournal(disk_, p).ok());
  Process back;
  ASSERT_TRUE(read(*base::parseJson(testing::readFileOrDie(p.journal)), back).ok());
  EXPECT_EQ(back.Name, "w");
}

}  // namespace
}  // namespace drovik::sup
