#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.h"
#include "net/http_client.h"
#include "platform/output_keeper.h"
#include "platform/signals.h"
#include "sup/output_keeper.h"

int main(int argc, char** argv) {
  // Started by a daemon as its output keeper: nothing of the command line applies.
  const std::string_view self = argv[0] != nullptr ? argv[0] : "";
  if (self == drovik::platform::kOutputKeeperName && argc == 2) {
    return drovik::sup::keepOutput(argv[1]);
  }
  drovik::net::globalInit();
  drovik::platform::ignoreBrokenPipes();
  std::vector<std::string> args(argv + 1, argv + argc);
  const drovik::base::Error err = drovik::cli::run(args);
  if (err) {
    std::string line = err.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
