#pragma once

// A supervisor run in the test's own process against a development server, on a clock and a
// disk the test controls: the rules that take seconds or minutes in a daemon (restart delays,
// the install retry, the drain after a minute without heartbeats) run in milliseconds.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "sup/manager.h"
#include "support/fakes.h"
#include "support/harness.h"

namespace drovik::testing {

class InProcessSupervisor {
 public:
  struct Options {
    std::string dir;  // working directory; must exist
    std::string name = "dev-1";
    bool legacy = false;         // legacy descriptor mode
    bool packages = false;       // the package host in `dir` and Node.js 22 on PATH
    FakeClock* clock = nullptr;  // the supervisor's time; must outlive it
    FaultyDisk* disk = nullptr;  // the supervisor's disk calls; must outlive it
  };
  // Starts the supervisor's loop against `dev`.
  InProcessSupervisor(DevServerProcess& dev, Options opts);
  // Ends the loop, which drains every worker and waits for them to exit.
  ~InProcessSupervisor();
  InProcessSupervisor(const InProcessSupervisor&) = delete;
  InProcessSupervisor& operator=(const InProcessSupervisor&) = delete;

  sup::Status status() const { return manager_->Status(); }
  // Asks for a cycle and waits until one that started after the call has ended.
  bool cycle();
  // Asks for cycles until `pred` holds for the status.
  bool waitStatus(const std::function<bool(const sup::Status&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  DevServerProcess& dev_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<sup::Manager> manager_;
  base::Context::CancelFunc stop_;
  std::thread loop_;
};

}  // namespace drovik::testing
