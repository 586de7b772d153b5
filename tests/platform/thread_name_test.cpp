// Thread names as the system's tools show them.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/platform.h"

namespace drovik {
namespace {

// Reads the calling thread's name from its /proc task entry, found by the kernel thread id, and
// cuts off the trailing newline. "(unreadable)" cannot equal any expected name, so a failed read
// fails the test.
std::string ownName() {
  const auto comm =
      platform::readFile("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/comm", 64);
  return comm ? comm->substr(0, comm->find('\n')) : "(unreadable)";
}

// Linux keeps at most 15 characters of a thread name, so the 26-character name is expected to show
// as its first 15.
TEST(NameThisThread, ShowsInProcAndIsCutToWhatLinuxKeeps) {
  const struct {
    const char* given;
    const char* shown;
  } cases[] = {
      {"install", "install"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& c : cases) {
    std::string seen;
    std::thread([&] {
      platform::nameThisThread(c.given);
      seen = ownName();
    }).join();
    EXPECT_EQ(seen, c.shown) << c.given;
  }
}

}  // namespace
}  // namespace drovik
