// Digests and byte encodings: SHA-256, HMAC-SHA256, MD5, hexadecimal and
// base64 (standard and URL-safe alphabets). Byte input is taken as a
// string_view (any bytes) or a span of bytes such as a digest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qel_platform {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;
using ByteSpan = std::span<const std::uint8_t>;

Sha256Digest sha256(std::string_view data);
// Lower-case hexadecimal SHA-256 (64 characters).
std::string sha256_hex(std::string_view data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
inline Sha256Digest hmac_sha256(ByteSpan key, std::string_view data) {
  return hmac_sha256(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), data);
}
Md5Digest md5(std::string_view data);

// The key of date-scoped request signing: HMAC chained over the secret, then the date, the
// region, the service and the terminator word. Each thread keeps the last few keys it derived
// (by secret, date, region, service and terminator), so a request signs with one HMAC instead of
// five; a new day, region or secret derives a new key.
Sha256Digest scoped_signing_key(std::string_view secret, std::string_view date,
                                std::string_view region, std::string_view service,
                                std::string_view terminator);

// Lower-case hexadecimal.
std::string hex_encode(std::string_view data);
inline std::string hex_encode(ByteSpan data) {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// Upper- or lower-case digits, even length; none for anything else.
std::optional<std::string> hex_decode(std::string_view text);

// Standard alphabet ("+", "/") with "=" padding.
std::string base64_encode(std::string_view data);
inline std::string base64_encode(ByteSpan data) {
  return base64_encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}
// URL-safe alphabet ("-", "_"), padded only when `pad` is set.
std::string base64_url_encode(std::string_view data, bool pad);
inline std::string base64_url_encode(ByteSpan data, bool pad) {
  return base64_url_encode(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), pad);
}
// Strict decoders: the alphabet only, no white space, padding where the
// encoding puts it (required for the standard alphabet, optional for the
// URL-safe one), unused trailing bits zero. None for anything else.
std::optional<std::string> base64_decode(std::string_view text);
std::optional<std::string> base64_url_decode(std::string_view text);

}  // namespace qel_platform
