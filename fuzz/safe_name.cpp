// Names from packages: the safe-name rule and case folding (which must be idempotent, or two
// names that differ only in letter case could be told apart).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/case_fold.h"
#include "sup/packages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (drovik::sup::safeName(text)) {
    // A safe name has no empty, "." or ".." element and no backslash.
    if (text.find('\\') != std::string_view::npos || text.starts_with('/') || text.ends_with('/'))
      std::abort();
  }
  const std::string folded = drovik::base::foldCase(text);
  if (drovik::base::foldCase(folded) != folded) std::abort();
  return 0;
}
