/*
 * Prepares the process before any thread (standard descriptors, the HTTP client's global set-up,
 * broken pipes ignored), runs the command line, and reports a failure on standard error with exit
 * status 1.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "cli/run.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "platform/signals.h"

int main(int argc, char** argv) {
  drovik::platform::ensureStandardDescriptors();
  drovik::net::globalInit();
  drovik::platform::ignoreBrokenPipes();
  const std::vector<std::string> args = drovik::platform::commandLineArguments(argc, argv);
  const drovik::base::Error err = drovik::cli::run(args);
  if (err) {
    std::string line = err.text() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return 1;
  }
  return 0;
}
