// The JSON readers of every record from outside: the first byte picks the reader, the rest is the
// text. A record read without error is written back and read again, which must give the same
// JSON: what the daemon journals and reports it must be able to read back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json_read.h"
#include "base/json_writer.h"
#include "meta/meta.h"
#include "sup/journal.h"
#include "sup/records.h"

namespace {

using drovik::base::Json;

template <class T>
void roundTrip(const Json& json) {
  T first;
  if (drovik::sup::read(json, first)) return;
  const std::string written = drovik::base::toJson(first);
  drovik::base::Result<Json> again = drovik::base::parseJson(written);
  if (!again) std::abort();
  T second;
  if (drovik::sup::read(*again, second)) std::abort();
  if (drovik::base::toJson(second) != written) std::abort();
}

// The heartbeat reply as the daemon reads it: the first value of a stream, found by the scanner.
void heartbeatReply(std::string_view text) {
  drovik::base::FirstValueScanner scanner;
  size_t fed = 0;
  for (; fed < text.size() && !scanner.complete(); fed += 7) scanner.feed(text.substr(fed, 7));
  drovik::base::Result<Json> json = drovik::base::parseFirstJsonValue(text.substr(0, fed));
  if (!json) return;
  std::optional<std::vector<drovik::sup::Plan>> plans;
  drovik::base::ObjectReader reader(*json, "heartbeat reply");
  reader.custom("plans", [&](const Json& v) { return drovik::sup::read(v, plans); });
  (void)reader.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 5 == 0) {
    heartbeatReply(text);
    return 0;
  }
  if (data[0] % 5 == 1) {
    (void)drovik::meta::decodeDescriptor(text);
    return 0;
  }
  drovik::base::Result<Json> json = drovik::base::parseJson(text);
  if (!json) return 0;
  switch (data[0] % 5) {
    case 2:
      roundTrip<drovik::sup::Release>(*json);
      break;
    case 3:
      roundTrip<drovik::sup::Process>(*json);
      break;
    default:
      roundTrip<drovik::sup::Plan>(*json);
      break;
  }
  return 0;
}
