#pragma once

#include <string>

namespace drovik::sup {

// Runs this process as the output keeper of `runsDir` (platform/output_keeper.h), writing each
// pipe into its rotating log exactly as the daemon would. Returns the exit status.
int keepOutput(const std::string& runsDir);

}  // namespace drovik::sup
