// TLS material given in a client's settings (an extra trusted root, a client
// identity), parsed and checked once when the client is built.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "qel_platform/http.hpp"

namespace qel_platform::http_internal {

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

// CURLOPT_SSL_CTX_FUNCTION: adds the extra root to the connection's store.
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user);

}  // namespace qel_platform::http_internal
