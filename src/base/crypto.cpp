// What SHA-256 callers share, whichever library computes the digest (crypto_openssl.cpp on
// POSIX, platform/windows/crypto_bcrypt.cpp on Windows).
#include "base/crypto.h"

#include "base/hex.h"

namespace drovik::base {

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finish();
}

std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

}  // namespace drovik::base
