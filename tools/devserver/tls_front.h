#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace drovik::devserver {

// HTTPS for the development server: accepts TLS connections on a public address and relays each
// one, decrypted, to the plain server on a loopback address. Runs on a thread of its own until
// destroyed.
class TlsFront {
 public:
  // Listens on `addr` with the certificate and key of the two PEM files; when neither file
  // exists, first writes a new self-signed certificate for "localhost", 127.0.0.1 and ::1 (valid
  // for 30 days) and its key there, for clients to trust through their certificate-file setting.
  static base::Result<std::unique_ptr<TlsFront>> start(const std::string& addr,
                                                       const std::string& certFile,
                                                       const std::string& keyFile,
                                                       const std::string& backend);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  // The bound address as "host:port".
  std::string address() const;

  struct Impl;

 private:
  explicit TlsFront(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace drovik::devserver
