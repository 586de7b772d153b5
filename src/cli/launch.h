#pragma once

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cli/env_file.h"

namespace drovik::cli {

inline constexpr std::string_view kDefaultAddr = "127.0.0.1:8799";

// What one invocation of drovik is to do, resolved from the command line, the executable's and the
// current directory, the process environment and the first .env.local found.
struct LaunchOptions {
  std::string command;        // daemon, status, reload, logs, ui or shutdown
  std::string dir;            // working directory
  std::string name;           // device name (daemon) or worker name (logs); may be empty
  std::string addr;           // panel address, never empty
  std::optional<EnvMap> env;  // values of the .env.local found; absent when none was found
};

// `dir` when it is absolute by the host's rules (cleaned), otherwise `base` joined with `dir`.
std::string resolveDir(std::string_view base, std::string_view dir);

// The first non-empty process-environment value of `keys`, else the first non-empty value of
// `env`, else the empty text. Values are returned unchanged.
std::string launchSetting(const std::optional<EnvMap>& env,
                          std::initializer_list<std::string_view> keys);

// Resolves an invocation. `args` is the command line without the program name; `exeDir` and `cwd`
// are absolute. Flag diagnostics and usage are written to `diag`.
base::Result<LaunchOptions> resolveLaunch(const std::vector<std::string>& args,
                                          std::string_view exeDir, std::string_view cwd,
                                          std::ostream& diag);

}  // namespace drovik::cli
