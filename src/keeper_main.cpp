// drovik-output-keeper: holds the workers' output pipes for a daemon (see
// platform/output_keeper.h). A small program of its own rather than a mode of drovik, so that it
// loads none of the daemon's network and crypto libraries: it runs for as long as workers do, on
// every device, and its memory is what those libraries would otherwise cost.
#include <string>
#include <vector>

#include "platform/platform.h"

#include "sup/output_keeper.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = drovik::platform::commandLineArguments(argc, argv);
  if (args.size() != 1) return 2;  // started by the daemon only: drovik-output-keeper RUNS_DIR
  return drovik::sup::keepOutput(args[0]);
}
