// V1 request signing: the signer built from credentials, the string to sign and its signature,
// and the two entry points that write the signature headers into a request.
#pragma once

#include <cstdint>
#include <memory>
#include <qel_platform/time.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "morv_qel_sdk/config.hpp"
#include "morv_qel_sdk/credential.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/http.hpp"

namespace morv_qel_sdk::signer {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view SIGNATURE_HEADER = "X-Qel-Signature";
inline constexpr std::string_view COPY_SIGNATURE_HEADER = "X-Qel-Copy-Signature";
inline constexpr std::string_view SECURITY_TOKEN_HEADER = "x-qel-security-token";

class SignerV1 {
 public:
  SignerV1(std::string access_key, std::string secret_key, std::string security_token)
      : access_key_(std::move(access_key)),
        secret_key_(std::move(secret_key)),
        security_token_(std::move(security_token)) {}

  // (lower-case name, value) of the signed headers ("range", "x-qel-copy-source",
  // "x-qel-copy-destination"), sorted by name.
  static Pairs get_signed_headers(const common::TextMap& headers);
  // Query pairs except the never-signed names; not sorted.
  static Pairs get_signed_query(const std::optional<common::TextMap>& query);
  // The text to sign (exposed for tests and diagnostics).
  static std::string string_to_sign(std::string_view method, std::string_view path,
                                    std::string_view extra, const Pairs& headers, Pairs query,
                                    std::int64_t expiration);
  // HMAC-SHA256 of the text to sign, URL-safe base64 without padding, first 30 characters.
  Result<std::string> do_sign(std::string_view method, std::string_view path,
                              std::string_view extra, const Pairs& headers, const Pairs& query,
                              std::int64_t expiration) const;

  // "QEL-HMAC-SHA256 expiration={},signame=,signature={}[,credentials={}]".
  std::string authorization(std::int64_t expiration, std::string_view signature,
                            qel_platform::UtcDateTime at, std::string_view region) const;

  const std::string& access_key() const { return access_key_; }
  const std::string& secret_key() const { return secret_key_; }
  const std::string& security_token() const { return security_token_; }

 private:
  std::string access_key_;
  std::string secret_key_;
  std::string security_token_;
};

struct AnonymousSigner {};

// The client's signer: V1, or none (requests go out unsigned).
class SignerImpl {
 public:
  explicit SignerImpl(std::variant<SignerV1, AnonymousSigner> s) : inner_(std::move(s)) {}
  const SignerV1* v1() const { return std::get_if<SignerV1>(&inner_); }
  bool is_anonymous() const { return v1() == nullptr; }
  // 0 for a V1 signer, 3 for none.
  std::uint8_t dialect() const { return v1() ? 0 : 3; }

  // Signs the request in place at the given instant (now when not given).
  template <class B>
  Result<void> sign_header(http::HttpRequest<B>& request, const config::ConfigHolder& config,
                           qel_platform::UtcDateTime now = qel_platform::UtcDateTime::now()) const {
    return sign_header_parts(request.method, request.bucket, request.key, request.header,
                             request.query, config, now);
  }
  // Signs the copy source, writing "X-Qel-Copy-Signature".
  template <class B>
  Result<void> sign_copy(http::HttpRequest<B>& request, const config::ConfigHolder& config,
                         std::string_view copy_source,
                         qel_platform::UtcDateTime now = qel_platform::UtcDateTime::now()) const {
    return sign_copy_parts(request.method, request.header, config, copy_source, now);
  }

  Result<void> sign_header_parts(http::HttpMethod method, std::string_view bucket,
                                 std::string_view key, common::TextMap& header,
                                 const std::optional<common::TextMap>& query,
                                 const config::ConfigHolder& config,
                                 qel_platform::UtcDateTime now) const;
  Result<void> sign_copy_parts(http::HttpMethod method, common::TextMap& header,
                               const config::ConfigHolder& config, std::string_view copy_source,
                               qel_platform::UtcDateTime now) const;

 private:
  std::variant<SignerV1, AnonymousSigner> inner_;
};

// The signer of the credentials: V1 for the three keyed forms, none for the anonymous one.
std::shared_ptr<const SignerImpl> create_signer(const credential::Credentials& credentials);

}  // namespace morv_qel_sdk::signer
