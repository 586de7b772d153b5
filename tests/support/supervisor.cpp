/*
 * Runs a supervisor Manager inside the test process, pointed at a DevServerProcess. The
 * constructor sets scoped environment variables before Manager::New, then runs Run on a thread
 * until the destructor cancels and joins it. cycle and waitStatus drive the manager through
 * Reload, watching the dev server's heartbeats or the manager's Status.
 */
#include "support/supervisor.h"

#include <gtest/gtest.h>

namespace drovik::testing {

InProcessSupervisor::InProcessSupervisor(DevServerProcess& dev, Options opts) : dev_(dev) {
  // Set before Manager::New so that the manager sees it; each ScopedEnv is held in env_ for the
  // object's lifetime.
  for (const auto& [key, value] : DaemonProcess::managedBy(dev)) {
    env_.push_back(std::make_unique<ScopedEnv>(key, value));
  }
  env_.push_back(std::make_unique<ScopedEnv>("DROVIK_NAME", std::nullopt));
  env_.push_back(std::make_unique<ScopedEnv>(
      "WORKER_LEGACY_DESCRIPTORS", opts.legacy ? std::optional<std::string>("1") : std::nullopt));
  if (opts.packages) {
    env_.push_back(std::make_unique<ScopedEnv>("PATH", preparePackages(opts.dir)));
  }
  auto m = sup::Manager::New(
      {.dir = opts.dir, .name = opts.name, .clock = opts.clock, .disk = opts.disk});
  // On failure neither stop_ nor loop_ is set, which is why the destructor checks both.
  if (!m) {
    ADD_FAILURE() << "supervisor did not start: " << m.error().text();
    return;
  }
  manager_ = std::move(*m);
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  stop_ = cancel;
  loop_ = std::thread([this, ctx = ctx] { manager_->Run(ctx); });
}

InProcessSupervisor::~InProcessSupervisor() {
  if (stop_) stop_();
  if (loop_.joinable()) loop_.join();
}

bool InProcessSupervisor::cycle() {
  // Cycles run one after the other: once two heartbeats asked for after this call have arrived,
  // the cycle of the first has ended.
  for (int i = 0; i < 2; ++i) {
    const size_t before = dev_.heartbeats();
    manager_->Reload();
    if (!waitUntil([&] { return dev_.heartbeats() > before; }, std::chrono::seconds(10))) {
      return false;
    }
  }
  return true;
}

bool InProcessSupervisor::waitStatus(const std::function<bool(const sup::Status&)>& pred,
                                     std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        // Reload is asked for before each test of pred, so every poll can see the result of a new
        // cycle.
        manager_->Reload();
        return pred(manager_->Status());
      },
      timeout);
}

}  // namespace drovik::testing
