// Request signing with a static key pair: the request-time text, the canonical
// request, the string to sign, the signing-key chain and the "Authorization"
// value (HMAC-SHA256 over the scope date/region/service/"request").
#pragma once

#include <array>
#include <cstdint>
#include <qel_platform/time.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orb_pav_sdk::auth {

using HeaderEntries = std::vector<std::pair<std::string, std::string>>;
using Digest = std::array<std::uint8_t, 32>;

struct SigningContext {
  std::string x_date;
  std::string short_date;
  std::string canonical_request;
  std::string signed_headers;
};

// "%Y%m%dT%H%M%SZ".
std::string format_x_date(qel_platform::UtcDateTime t);

std::string sign_request(std::string_view method, std::string_view url, std::string_view path,
                         std::string_view x_date, const HeaderEntries& headers,
                         std::string_view payload_hash, std::string_view access_key,
                         std::string_view secret_key, std::string_view region,
                         std::string_view service);

SigningContext build_canonical_request(std::string_view method, std::string_view url,
                                       std::string_view path, std::string_view x_date,
                                       const HeaderEntries& headers, std::string_view payload_hash);

std::string build_string_to_sign(std::string_view x_date, std::string_view short_date,
                                 std::string_view region, std::string_view service,
                                 std::string_view canonical_request);

Digest derive_signing_key(std::string_view secret_key, std::string_view short_date,
                          std::string_view region, std::string_view service);

Digest hmac_sha256_raw(std::string_view key, std::string_view message);

std::string sha256_hex(std::string_view bytes);
inline std::string sha256_hex_str(std::string_view text) { return sha256_hex(text); }

// Percent-encodes every byte but ASCII letters, digits, "-", "_", ".", "~"
// (and "/" unless `encode_slash`), with upper-case hex digits.
std::string uri_encode(std::string_view text, bool encode_slash);

// Decodes a form-encoded query component: "%XX" (either case) and "+" as a
// space; a "%" without two hex digits stays; invalid UTF-8 becomes U+FFFD.
std::string url_decode(std::string_view text);

// Percent-decodes a URL path ("%XX" only; "+" stays), keeping raw bytes.
std::string path_decode(std::string_view text);

}  // namespace orb_pav_sdk::auth
