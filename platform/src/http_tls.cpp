#include "http_tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

CURLcode set_up_tls_context(void* ssl_ctx, const TlsMaterial* material, SharedRoots* shared,
                            bool read_ahead) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  // libcurl asks OpenSSL to free a connection's record buffers whenever they
  // are drained, which is after nearly every record: a 64 KiB body cost six
  // allocations and frees of 16 KiB. A connection keeps its two buffers
  // (about 33 KiB, 83 KiB with the read-ahead below) instead.
  SSL_CTX_clear_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Read-ahead: a socket read takes as many records as the buffer holds (a 64 KiB body arrives in
  // one or two reads rather than two per 16 KiB record). libcurl does not know of the records
  // buffered this way; the driver has it read them (HttpDriver::kick_buffered).
  if (read_ahead) {
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kTlsReadAhead);
  }
  if (shared) {
    // The shared store holds the extra root already.
    X509_STORE* roots = shared->acquire();
    if (!roots) return CURLE_SSL_CACERT_BADFILE;  // nothing to verify the peer with
    SSL_CTX_set1_cert_store(ctx, roots);
    X509_STORE_free(roots);
    return CURLE_OK;
  }
  if (material && material->extra_root) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    if (X509_STORE_add_cert(store, material->extra_root) != 1)
      ERR_clear_error();  // already present
  }
  return CURLE_OK;
}

namespace {
// OpenSSL decodes a certificate's extensions the first time a verification looks at it, and
// writes what it found into the certificate. A root shared by connections of several driver
// threads is decoded here, before any of them can look at it at once.
void cache_extensions(X509* cert) {
  X509_check_purpose(cert, -1, 0);
  ERR_clear_error();
}
}  // namespace

std::expected<std::shared_ptr<TlsMaterial>, std::string> load_tls_material(
    const HttpSettings& settings) {
  auto fail = [](std::string m) { return std::unexpected(std::move(m)); };
  auto tls = std::make_shared<TlsMaterial>();
  if (!settings.extra_root_der.empty()) {
    auto* p = reinterpret_cast<const unsigned char*>(settings.extra_root_der.data());
    tls->extra_root = d2i_X509(nullptr, &p, static_cast<long>(settings.extra_root_der.size()));
    if (!tls->extra_root)
      return fail(fmt::format("invalid DER certificate: {}", openssl_error_text()));
    cache_extensions(tls->extra_root);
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

SharedRoots::SharedRoots(std::string bundle, X509* extra_root) : bundle_(std::move(bundle)) {
  if (extra_root && X509_up_ref(extra_root) == 1) extra_root_ = extra_root;
}

SharedRoots::~SharedRoots() {
  if (store_) X509_STORE_free(store_);
  if (extra_root_) X509_free(extra_root_);
}

X509_STORE* SharedRoots::acquire() {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (!store_ || now - loaded_ >= kReloadAfter) {
    X509_STORE* fresh = X509_STORE_new();
    bool ok = fresh && X509_STORE_load_file(fresh, bundle_.c_str()) == 1;
    if (ok && extra_root_ && X509_STORE_add_cert(fresh, extra_root_) != 1)
      ERR_clear_error();  // already in the bundle
    // libcurl's own defaults: partial chains accepted, trusted roots tried
    // first. It sets them again on every connection's store (this one too)
    // after the callback: the flags never change once the store is shared.
    ok = ok &&
         X509_STORE_set_flags(fresh, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST) == 1;
    if (ok) {
      STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(fresh);
      for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        if (X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
          cache_extensions(root);
    }
    if (!ok) {
      ERR_clear_error();
      if (fresh) X509_STORE_free(fresh);
      // A store loaded before stays in use until a reload succeeds.
      if (!store_) return nullptr;
    } else {
      if (store_) X509_STORE_free(store_);
      store_ = fresh;
    }
    loaded_ = now;
  }
  X509_STORE_up_ref(store_);
  return store_;
}

}  // namespace qel_platform::http_internal
