// The device environment file: the strict reader of start-up and the lenient one of the settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cli/env_file.h"
#include "sup/cloud.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)drovik::cli::parseDeviceEnv(text);
  (void)drovik::sup::parseSettings(text);
  return 0;
}
