// The command line: arguments separated by NUL bytes, resolved as an invocation would be (flags,
// command, panel address) in directories that do not exist.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "cli/launch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string arg;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(std::move(arg));
      arg.clear();
    } else {
      arg.push_back(static_cast<char>(data[i]));
    }
  }
  if (!arg.empty()) args.push_back(std::move(arg));
  std::ostringstream diag;
  (void)drovik::cli::resolveLaunch(args, "/nonexistent/drovik-fuzz/bin", "/nonexistent/drovik-fuzz",
                                   diag);
  return 0;
}
