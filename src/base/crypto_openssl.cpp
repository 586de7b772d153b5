/*
 * Backs the Sha256 hasher, secret comparison and random bytes with OpenSSL. Each Sha256 owns one
 * EVP digest context through its Impl; the constructor sets it up for SHA-256, update() feeds it
 * and finish() finalises it into the digest.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace drovik::base {
namespace {

const EVP_MD* sha256Md() {
  // Fetched once on first use and shared by every instance.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, sha256Md(), nullptr) != 1) {
    std::abort();  // only on allocation failure or a broken OpenSSL installation
  }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t size) {
  // Empty input is skipped without calling OpenSSL.
  if (size != 0) EVP_DigestUpdate(impl_->ctx, data, size);
}

std::string Sha256::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Different lengths return false before any byte is read; only equal lengths reach
  // CRYPTO_memcmp.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (n != 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error("secure random source failed");
  }
  return out;
}

}  // namespace drovik::base
