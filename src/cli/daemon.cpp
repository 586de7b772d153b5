// The daemon command: claim the panel address, build the supervisor, serve the control API, and
// stop in order.
#include <cstdio>
#include <thread>

#include "api/server.h"
#include "api/token.h"
#include "base/format.h"
#include "cli/run.h"
#include "net/http_server.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "sup/manager.h"

namespace drovik::cli {

base::Error runDaemon(const LaunchOptions& opts, const std::string& panelUrl) {
  // Values from .env.local fill in what the environment lacks, for this process and its workers.
  if (opts.env) {
    for (const auto& [key, value] : *opts.env) {
      if (!platform::envValue(key).empty()) continue;
      if (base::Error err = platform::setEnv(key, value)) {
        return base::errorf("无法加载配置项 %s: %w", key, err);
      }
    }
  }

  // Before any other thread exists, so that every thread leaves the notifications to it. One
  // that arrives during start-up ends the daemon as soon as it runs.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  base::Result<std::unique_ptr<platform::InterruptWatcher>> watcher =
      platform::InterruptWatcher::start(cancel);
  if (!watcher) {
    cancel();
    return watcher.error();
  }

  platform::raiseFileLimit();  // three descriptors per worker
  base::Result<net::Listener> listener = net::Listener::listen(opts.addr);
  if (!listener) return base::errorf("监听设备面板 %s: %w", opts.addr, listener.error());

  base::Result<std::unique_ptr<sup::Manager>> manager =
      sup::Manager::New({.dir = opts.dir, .name = opts.name, .keepOutput = true});
  if (!manager) return manager.error();
  sup::Manager& m = **manager;

  auto [token, tokenErr] = api::EnsureToken(m.dir());
  if (tokenErr) return tokenErr;

  std::thread loop([&m, ctx = ctx] {
    platform::nameThisThread("cycle");
    m.Run(ctx);
  });

  const std::string line = "设备面板 " + panelUrl + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  base::Error served = api::Serve(ctx, std::move(*listener), token, m.dir(), m, cancel);

  // From here on a further interrupt ends the process at once; the next daemon re-adopts and
  // drains what is left.
  cancel();
  (*watcher)->stop();
  loop.join();
  return served;
}

}  // namespace drovik::cli
