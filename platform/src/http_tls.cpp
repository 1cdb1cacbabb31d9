#include "http_tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace qel_platform::http_internal {

namespace {

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (!e) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// OpenSSL's read-ahead (fewer, larger socket reads per TLS record) is left
// off on purpose: libcurl 7.88 asks OpenSSL only for decrypted bytes still
// pending (SSL_pending), so records already read ahead into OpenSSL's buffer
// would wait for a socket event that never comes.
CURLcode ssl_ctx_callback(CURL*, void* ssl_ctx, void* user) {
  auto* tls = static_cast<const TlsMaterial*>(user);
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  if (tls->extra_root) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_add_cert(store, tls->extra_root) != 1) ERR_clear_error();  // already present
  }
  return CURLE_OK;
}

std::expected<std::shared_ptr<TlsMaterial>, std::string> load_tls_material(
    const HttpSettings& settings) {
  auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
  auto tls = std::make_shared<TlsMaterial>();
  if (!settings.extra_root_der.empty()) {
    auto* p = reinterpret_cast<const unsigned char*>(settings.extra_root_der.data());
    tls->extra_root = d2i_X509(nullptr, &p, static_cast<long>(settings.extra_root_der.size()));
    if (!tls->extra_root)
      return fail(fmt::format("invalid DER certificate: {}", openssl_error_text()));
  }
  if (!settings.client_identity_pem.empty()) {
    const auto& pem = settings.client_identity_pem;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    tls->key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      if (!tls->cert)
        tls->cert = c;
      else
        tls->chain.push_back(c);
    }
    BIO_free(bio);
    ERR_clear_error();
    if (!tls->key || !tls->cert)
      return fail("invalid PEM identity: a private key and a certificate are needed");
    if (X509_check_private_key(tls->cert, tls->key) != 1)
      return fail("invalid PEM identity: the key does not match the certificate");
    auto to_text = [](auto write) {
      BIO* out = BIO_new(BIO_s_mem());
      write(out);
      char* p = nullptr;
      long n = BIO_get_mem_data(out, &p);
      std::string text(p, static_cast<size_t>(n));
      BIO_free(out);
      return text;
    };
    tls->cert_pem = to_text([&](BIO* out) {
      PEM_write_bio_X509(out, tls->cert);
      for (X509* c : tls->chain) PEM_write_bio_X509(out, c);
    });
    tls->key_pem = to_text([&](BIO* out) {
      PEM_write_bio_PrivateKey(out, tls->key, nullptr, nullptr, 0, nullptr, nullptr);
    });
  }
  if (!tls->any()) return nullptr;
  return tls;
}

}  // namespace qel_platform::http_internal
