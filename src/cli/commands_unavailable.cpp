// Handlers for the commands this build does not provide yet. They fail plainly, so that nothing
// claims to have done work it has not.
#include "base/format.h"
#include "cli/run.h"

namespace drovik::cli {

base::Error runDaemon(const LaunchOptions&, const std::string&) {
  return base::Error("命令 daemon 在此版本中尚不可用");
}

base::Error runClient(const LaunchOptions& opts, const std::string&) {
  return base::errorf("命令 %s 在此版本中尚不可用", opts.command);
}

}  // namespace drovik::cli
