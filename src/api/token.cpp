/*
 * Reuses the token file's trimmed text when it has at least 16 bytes, otherwise writes a new hex
 * token there and returns it with the write's error.
 */
#include "api/token.h"

#include "base/crypto.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace drovik::api {

std::pair<std::string, base::Error> EnsureToken(const std::string& dir) {
  const std::string path = platform::pathJoin(dir, kTokenFile);
  if (base::Result<std::string> text = platform::readFile(path, kMaxTokenFileBytes)) {
    const std::string_view trimmed = base::trimSpace(*text);
    // A file that cannot be read or is too short gets a new token.
    if (trimmed.size() >= 16) return {std::string(trimmed), {}};
  }
  base::Result<std::string> bytes = base::randomBytes(24);
  if (!bytes) return {"", bytes.error()};
  std::string token = base::hexEncode(*bytes);
  base::Error err = platform::replaceFile(path, token + "\n", 0600);
  return {std::move(token), std::move(err)};
}

}  // namespace drovik::api
