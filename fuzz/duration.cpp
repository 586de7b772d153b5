// Durations from descriptors ("restartDelay") and settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/duration.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)drovik::base::parseDuration(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
