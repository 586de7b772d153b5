// URLs from outside: the management URL and a release's download path (split at the first line
// feed), and the panel address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "sup/download.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)drovik::base::parseUrl(text);
  (void)drovik::base::pathUnescape(text);
  (void)drovik::base::parseHostPort(text);
  const size_t nl = text.find('\n');
  if (nl != std::string_view::npos) {
    const std::string base(text.substr(0, nl));
    const std::string rel(text.substr(nl + 1));
    drovik::base::Result<std::string> url = drovik::sup::downloadURL(base, rel);
    // What comes out must be a URL under /api/ of the management server.
    if (url) {
      drovik::base::Result<drovik::base::Url> parsed = drovik::base::parseUrl(*url);
      if (!parsed || !parsed->path.starts_with("/api/")) std::abort();
    }
  }
  return 0;
}
