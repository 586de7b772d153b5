#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/launch.h"

namespace drovik::cli {

// The whole command behaviour: resolves the launch and dispatches on the command word. `args` is
// the command line without the program name.
base::Error run(const std::vector<std::string>& args);

// Command handlers; each takes the resolved options and the panel URL ("http://" + address).
base::Error runDaemon(const LaunchOptions& opts, const std::string& panelUrl);
base::Error runClient(const LaunchOptions& opts, const std::string& panelUrl);

}  // namespace drovik::cli
