/*
 * Puts a TLS listener in front of a plain HTTP server on loopback. start loads the PEM certificate
 * and key, or writes a self-signed pair first; it then parses the public and backend addresses,
 * binds the acceptor and runs a one-thread io_context on its own thread. Each accepted socket
 * becomes a Relay, kept alive by its pending handlers. After the TLS handshake, the Relay connects
 * to the backend and runs one pump per direction until either side fails. The destructor stops the
 * io_context and joins the thread.
 */
#include "tls_front.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <ctime>
#include <thread>

#include "base/format.h"
#include "platform/platform.h"

namespace drovik::devserver {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Deleters let unique_ptr free the OpenSSL key and certificate on every early return in
// writeSelfSigned.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};

// Subject and issuer context are both `cert`, since the certificate signs itself. Returns false
// when the config string does not parse or the extension cannot be added.
bool addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Writes a PEM file through `write`; the key file is readable by its owner only.
template <class Write>
base::Error writePem(const std::string& path, bool secret, Write write) {
  // Encodes into a memory BIO first, so a failing encoder never creates the file. `write` must
  // return 1 on success, as the PEM_write_bio functions do.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || write(bio.get()) != 1) return base::errorf("encode %s: failed", path);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which stays valid until `bio` is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return platform::writeFile(path, std::string_view(data, static_cast<size_t>(size)),
                             secret ? 0600 : 0644);
}

base::Error writeSelfSigned(const std::string& certFile, const std::string& keyFile) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!key || !cert) return base::Error("cannot create a key and certificate");
  X509* x = cert.get();
  // Version value 2 means X.509 v3, which the extensions below require.
  X509_set_version(x, 2);
  // Serial is the current time in seconds, so certificates made in different seconds differ.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::time(nullptr)));
  // Starting validity an hour in the past tolerates client clocks that run slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (!addExtension(x, NID_basic_constraints, "critical,CA:TRUE") ||
      !addExtension(x, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      X509_sign(x, key.get(), EVP_sha256()) == 0) {
    return base::Error("cannot sign the certificate");
  }
  // The key goes out first, with mode 0600. The certificate is written only if that succeeds.
  if (base::Error err = writePem(keyFile, true, [&](BIO* f) {
        return PEM_write_bio_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
      })) {
    return err;
  }
  return writePem(certFile, false, [&](BIO* f) { return PEM_write_bio_X509(f, x); });
}

// Splits at the last colon so IPv6 hosts keep theirs: "[::1]:8443" gives host "::1" and port 8443,
// and ":8800" binds 0.0.0.0. The host must be an IP literal, not a name.
base::Result<tcp::endpoint> endpointOf(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::errorf("address %q has no port", addr);
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return base::errorf("address %q: %s", addr, ec.message());
  try {
    // std::stoi throws on non-numeric text, which the catch turns into an error.
    return tcp::endpoint(ip, static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  } catch (...) {
    return base::errorf("address %q has no valid port", addr);
  }
}

// One relayed connection: TLS on the outside, plain on the inside.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  // inner_ uses outer_'s executor, so both sockets' handlers run on the same single io_context
  // thread.
  Relay(tcp::socket socket, ssl::context& tls, tcp::endpoint backend)
      : outer_(std::move(socket), tls), inner_(outer_.get_executor()), backend_(backend) {}

  // Every handler captures a shared_ptr to the relay. The Relay is destroyed once no operation on
  // either socket is pending.
  void start() {
    outer_.async_handshake(
        ssl::stream_base::server, [self = shared_from_this()](boost::system::error_code ec) {
          if (ec) return self->close();
          self->inner_.async_connect(self->backend_, [self](boost::system::error_code ec) {
            if (ec) return self->close();
            // Two pumps with separate buffers let both directions flow at the same time.
            self->pump(self->outer_, self->inner_, self->fromClient_);
            self->pump(self->inner_, self->outer_, self->fromServer_);
          });
        });
  }

 private:
  // Copies what arrives on `from` to `to` until either end fails or closes.
  template <class From, class To>
  void pump(From& from, To& to, std::array<char, 16384>& buf) {
    // Each direction has at most one read or write pending, so `buf` is never refilled before its
    // bytes are sent. An error on either side closes both sockets, which also ends the other pump.
    from.async_read_some(asio::buffer(buf), [self = shared_from_this(), &from, &to, &buf](
                                                boost::system::error_code ec, size_t n) {
      if (ec) return self->close();
      asio::async_write(to, asio::buffer(buf, n),
                        [self, &from, &to, &buf](boost::system::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->pump(from, to, buf);
                        });
    });
  }
  // Closes the TCP layer directly, with no TLS shutdown; errors are ignored because the relay is
  // ending.
  void close() {
    boost::system::error_code ignored;
    outer_.lowest_layer().close(ignored);
    inner_.close(ignored);
  }

  ssl::stream<tcp::socket> outer_;
  tcp::socket inner_;
  tcp::endpoint backend_;
  std::array<char, 16384> fromClient_{};
  std::array<char, 16384> fromServer_{};
};

}  // namespace

struct TlsFront::Impl {
  asio::io_context io{1};
  ssl::context tls{ssl::context::tls_server};
  tcp::acceptor acceptor{io};
  tcp::endpoint backend;
  std::thread thread;

  // Re-arms after every accept, including failed ones. It stops only on operation_aborted.
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) std::make_shared<Relay>(std::move(socket), tls, backend)->start();
      accept();
    });
  }
};

base::Result<std::unique_ptr<TlsFront>> TlsFront::start(const std::string& addr,
                                                        const std::string& certFile,
                                                        const std::string& keyFile,
                                                        const std::string& backend) {
  auto impl = std::make_unique<Impl>();
  // A new pair is written only when both files are missing. If just one exists, the load below
  // fails and reports both paths.
  if (!platform::statPath(certFile) && !platform::statPath(keyFile)) {
    if (base::Error err = writeSelfSigned(certFile, keyFile)) return err;
  }
  boost::system::error_code ec;
  impl->tls.use_certificate_chain_file(certFile, ec);
  if (!ec) impl->tls.use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return base::errorf("TLS certificate %s / key %s: %s", certFile, keyFile, ec.message());
  base::Result<tcp::endpoint> outer = endpointOf(addr);
  if (!outer) return outer.error();
  base::Result<tcp::endpoint> inner = endpointOf(backend);
  if (!inner) return inner.error();
  impl->backend = *inner;
  impl->acceptor.open(outer->protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(*outer, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::errorf("listen %s: %s", addr, ec.message());
  // The first accept is queued before the thread starts, so run() has work and does not return at
  // once.
  impl->accept();
  Impl* running = impl.get();
  // The thread holds a raw pointer. The returned TlsFront owns Impl, and its destructor joins the
  // thread before Impl is freed.
  impl->thread = std::thread([running] { running->io.run(); });
  return std::unique_ptr<TlsFront>(new TlsFront(std::move(impl)));
}

TlsFront::TlsFront(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsFront::~TlsFront() {
  // stop() makes run() return even with handlers pending. Those handlers and their Relays are
  // destroyed along with the io_context.
  impl_->io.stop();
  impl_->thread.join();
}

// Reads the bound endpoint, so a requested port 0 reports the port actually picked. IPv6 hosts are
// bracketed, as in "[::1]:8443".
std::string TlsFront::address() const {
  boost::system::error_code ec;
  const tcp::endpoint at = impl_->acceptor.local_endpoint(ec);
  if (at.address().is_v6())
    return base::format("[%s]:%d", at.address().to_string(), static_cast<int64_t>(at.port()));
  return base::format("%s:%d", at.address().to_string(), static_cast<int64_t>(at.port()));
}

}  // namespace drovik::devserver
