#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace drovik::base {

// Streaming SHA-256 on OpenSSL. Not thread-safe; one instance per stream.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t size);
  void update(std::string_view data) { update(data.data(), data.size()); }
  // The 32-byte digest. The object must not be updated afterwards.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The 32-byte SHA-256 digest of `data`.
std::string sha256(std::string_view data);
// The SHA-256 digest of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Compares two secrets in time that depends only on their lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

// `n` bytes from the operating system's cryptographically secure generator.
Result<std::string> randomBytes(size_t n);

}  // namespace drovik::base
