// "QEL4-HMAC-SHA256" request signing: canonical request, string to sign and
// a signing key derived from the secret through date, region, "qel" and
// "request".
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "orb_qel_sdk/config.hpp"
#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::internal {

using HmacValue = std::array<std::uint8_t, 32>;

// SHA-256 as 64 lower-case hexadecimal digits.
std::string hex_sha256(std::string_view data);
// HMAC-SHA256 with a key of any length, or with a previous HMAC as key.
std::expected<HmacValue, QelError> hmac_sha256(std::string_view key, std::string_view data);
std::expected<HmacValue, QelError> hmac_sha256(const HmacValue& key, std::string_view data);

}  // namespace orb_qel_sdk::internal

namespace orb_qel_sdk::auth {

inline constexpr std::string_view ALGORITHM = "QEL4-HMAC-SHA256";
inline constexpr std::string_view HEADER_DATE = "x-qel-date";
inline constexpr std::string_view HEADER_SECURITY_TOKEN = "x-qel-security-token";
inline constexpr std::string_view HEADER_HOST = "Host";
inline constexpr std::string_view HEADER_AUTHORIZATION = "Authorization";
inline constexpr std::string_view HEADER_CONTENT_SHA256 = "x-qel-content-sha256";
inline constexpr std::string_view EMPTY_PAYLOAD_HASH =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
inline constexpr std::string_view SERVICE = "qel";
inline constexpr std::string_view REQUEST_TERMINATOR = "request";
inline constexpr std::string_view LOG_TARGET = "orb_qel_sdk::auth";

struct DateAndScope {
  std::string date_time;         // "%Y%m%dT%H%M%SZ"
  std::string date;              // "%Y%m%d"
  std::string credential_scope;  // date/region/qel/request
};

struct CanonicalHeaders {
  std::string canonical_headers;            // "name:value\n" per signed header
  std::string signed_headers;               // "name;name"
  std::optional<std::string> content_hash;  // trimmed "x-qel-content-sha256"
};

// The fixed time when given, else now.
DateAndScope calc_date_and_credential_scope(std::string_view region,
                                            std::optional<DateTime> fixed_time);

// Signs "host", "content-type" and "x-qel-*" headers (every header with
// `sign_all`), names lower-cased and sorted, values trimmed.
CanonicalHeaders calc_canonical_headers(const http::HeaderMap& header, const http::MetaMap* meta,
                                        bool sign_all = false);

// Replaces every value of `query` by its percent-encoded form.
std::string calc_canonical_request(std::string_view method, std::optional<http::QueryMap>& query,
                                   std::string_view key, std::string_view canonical_headers,
                                   std::string_view signed_headers, std::string_view payload_hash);

std::string calc_string_to_sign(std::string_view date_time, std::string_view credential_scope,
                                std::string_view canonical_request);

std::expected<std::string, QelError> calc_signature(std::string_view string_to_sign,
                                                    std::string_view date, std::string_view region,
                                                    std::string_view secret_access_key);

// The parts of a request the signer reads and changes.
struct SignTarget {
  http::HttpMethod method;
  std::string_view bucket;
  std::string_view key;
  http::HeaderMap& header;
  std::optional<http::QueryMap>& query;
  const std::optional<http::MetaMap>& meta;
};

std::expected<void, QelError> sign_request(SignTarget request, std::string_view access_key_id,
                                           std::string_view secret_access_key,
                                           std::string_view security_token,
                                           const config::ConfigHolder& config,
                                           const common::GenericInput& extras,
                                           bool is_control_operation = false);

// Adds "x-qel-security-token", "Host", "x-qel-date", the caller's extra
// headers and query parameters and, with credentials, "Authorization";
// encodes the query values in place. Without an access key id or secret the
// request stays unsigned.
template <class B>
std::expected<void, QelError> sign_header(http::HttpRequest<B>& request,
                                          std::string_view access_key_id,
                                          std::string_view secret_access_key,
                                          std::string_view security_token,
                                          const config::ConfigHolder& config,
                                          const common::GenericInput& extras,
                                          bool is_control_operation = false) {
  return sign_request(SignTarget{request.method, request.bucket, request.key, request.header,
                                 request.query, request.meta},
                      access_key_id, secret_access_key, security_token, config, extras,
                      is_control_operation);
}

// True for headers whose values are secrets (the security token and the
// SSE-C customer keys); the debug log shows them masked.
bool is_secret_header(std::string_view name);

// The canonical request as logged: the values of secret headers replaced by
// "******". `canonical_headers` is the block the request was built with.
std::string mask_canonical_request(std::string_view canonical_request,
                                   std::string_view canonical_headers,
                                   const http::HeaderMap& header, const http::MetaMap* meta);

}  // namespace orb_qel_sdk::auth
