/*
 * Finds the executable's directory and the current directory, resolves the launch with diagnostics
 * to standard error, and hands "daemon" to runDaemon and every other command to runClient.
 */
#include "cli/run.h"

#include <iostream>

#include "platform/platform.h"

namespace drovik::cli {

base::Error run(const std::vector<std::string>& args) {
  base::Result<std::string> exe = platform::executablePath();
  if (!exe) return exe.error();
  base::Result<std::string> cwd = platform::currentDir();
  if (!cwd) return cwd.error();
  base::Result<LaunchOptions> opts = resolveLaunch(args, platform::pathDir(*exe), *cwd, std::cerr);
  if (!opts) return opts.error();
  const std::string panelUrl = "http://" + opts->addr;
  if (opts->command == "daemon") return runDaemon(*opts, panelUrl);
  return runClient(*opts, panelUrl);
}

}  // namespace drovik::cli
