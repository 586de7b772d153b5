// Unpacking any bytes as a release archive into a fresh directory, which is then removed.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "sup/unpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace drovik;
  // Built once per process and tagged with the process id, so fuzzing processes running side by
  // side each overwrite only their own archive file.
  static const std::string archive =
      "/tmp/drovik-fuzz-unpack-" + std::to_string(::getpid()) + ".zip";
  // A true result from the write is taken as failure, and that input is skipped.
  if (platform::writeFile(archive, std::string_view(reinterpret_cast<const char*>(data), size),
                          0600)) {
    return 0;
  }
  base::Result<std::string> dest = platform::makeTempDir("/tmp", "drovik-fuzz-unpack-");
  if (!dest) return 0;
  // A native runtime with entry main.js; the declared size passed to unpack is the input's real
  // byte count.
  sup::Manifest m;
  m.Entry = "main.js";
  m.Runtime = "native";
  (void)sup::unpack(archive, static_cast<int64_t>(size), *dest, m);
  (void)platform::removeAll(*dest);
  return 0;
}
