// base/crypto.h on Windows: SHA-256 and secure random numbers from the system's CNG provider
// (BCrypt). It lives with the OS layer because BCrypt is the system's own; on POSIX the same
// interface is implemented on OpenSSL (base/crypto_openssl.cpp).
#include "base/crypto.h"

#include "platform/windows/win_util.h"
// After windows.h, whose types it needs.
#include <bcrypt.h>

#include <cstdlib>

namespace drovik::base {
namespace {

// One provider handle for the process's life; hash objects made from it are independent.
BCRYPT_ALG_HANDLE sha256Provider() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    if (BCryptOpenAlgorithmProvider(&h, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) std::abort();
    return h;
  }();
  return alg;
}

}  // namespace

struct Sha256::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // The provider allocates the hash object itself when no buffer is given.
  if (BCryptCreateHash(sha256Provider(), &impl_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
    std::abort();  // only when memory is exhausted
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  auto* p = static_cast<UCHAR*>(const_cast<void*>(data));  // BCrypt does not write to it
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(size > (1u << 30) ? (1u << 30) : size);
    BCryptHashData(impl_->hash, p, chunk, 0);
    p += chunk;
    size -= chunk;
  }
}

std::string Sha256::finish() {
  std::string out(32, '\0');
  BCryptFinishHash(impl_->hash, reinterpret_cast<UCHAR*>(out.data()), 32, 0);
  return out;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones were.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
    asm volatile("" : "+r"(diff));  // keeps the compiler from ending the loop early
  }
  return diff == 0;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n != 0 && BCryptGenRandom(nullptr, reinterpret_cast<UCHAR*>(out.data()),
                                static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) {
    return Error("secure random source failed");
  }
  return out;
}

}  // namespace drovik::base
