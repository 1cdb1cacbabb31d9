// TLS material given in a client's settings (an extra trusted root, a client
// identity), parsed and checked once when the client is built.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel_platform/http.hpp"

namespace qel_platform::http_internal {

// The read-ahead buffer of a TLS connection (set_up_tls_context): four full records.
inline constexpr long kTlsReadAhead = 4 * (16384 + 512);

// TLS material given in the settings, parsed once.
struct TlsMaterial {
  X509* extra_root = nullptr;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::vector<X509*> chain;
  // The identity re-encoded for libcurl: certificate chain, then key.
  std::string cert_pem, key_pem;

  ~TlsMaterial() {
    if (extra_root) X509_free(extra_root);
    if (cert) X509_free(cert);
    if (key) EVP_PKEY_free(key);
    for (X509* c : chain) X509_free(c);
  }
  bool any() const { return extra_root || cert; }
};

// The material of `settings`; null when they name none; an error text when
// it cannot be read.
std::expected<std::shared_ptr<TlsMaterial>, std::string> load_tls_material(
    const HttpSettings& settings);

// The roots of one bundle file, parsed once for every connection of a
// client. libcurl would parse the bundle once per connection pool, that is
// once per driver thread, and the parse is slow: about 0.1 s of CPU for a
// system's bundle, with the drivers contending on OpenSSL's locks while they
// all parse it at the start. Like libcurl's own cache, the file is read again
// once a day, so that a renewed bundle is seen by long-lived clients.
class SharedRoots {
 public:
  // `extra_root` (may be null) is trusted next to the bundle's roots.
  SharedRoots(std::string bundle, X509* extra_root);
  ~SharedRoots();
  SharedRoots(const SharedRoots&) = delete;
  SharedRoots& operator=(const SharedRoots&) = delete;

  // The store, with a reference for the caller; null when the bundle cannot
  // be read.
  X509_STORE* acquire();

 private:
  static constexpr std::chrono::hours kReloadAfter{24};
  std::string bundle_;
  X509* extra_root_ = nullptr;
  std::mutex mu_;
  X509_STORE* store_ = nullptr;
  std::chrono::steady_clock::time_point loaded_;
};

// The set-up of a new TLS connection's context (from CURLOPT_SSL_CTX_FUNCTION):
// gives it the client's shared roots (`shared`, may be null), else the extra
// root of `material` (may be null), keeps its record buffers and, with
// `read_ahead`, has it read ahead into a buffer of kTlsReadAhead (the driver
// has libcurl take what is read so: HttpDriver::kick_buffered).
CURLcode set_up_tls_context(void* ssl_ctx, const TlsMaterial* material, SharedRoots* shared,
                            bool read_ahead);

}  // namespace qel_platform::http_internal
