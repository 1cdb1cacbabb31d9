// Percent-encoding of texts for URLs and headers, and the decoding header reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <qel_platform/utf8.hpp>

#include "orb_qel_sdk/response_headers.hpp"

namespace orb_qel_sdk::constant {

// One CJK unified ideograph, U+4E00 to U+9FA5.
inline constexpr std::string_view CHINESE_REGEX = "[\\x{4e00}-\\x{9fa5}]";

}  // namespace orb_qel_sdk::constant

namespace orb_qel_sdk::internal {

// Percent-encodes every byte of `text` except the RFC 3986 unreserved
// characters and the ASCII characters listed in `safe` ("%XX", upper case).
std::string url_encode_with_safe(std::string_view text, std::string_view safe);

// Percent-encodes only the characters U+4E00 to U+9FA5; all else is copied.
std::string url_encode_chinese(std::string_view text);

// Percent-decodes `text` ("%" + two hex digits; anything else copied, "+"
// included). Returns false when the result is not valid UTF-8.
bool url_decode(std::string_view text, std::string& out);

// The percent-decoded value of a response header; empty when the header is
// absent, not usable as text or not UTF-8 once decoded.
std::string get_header_value_url_decoded(const http::ResponseHeaders& headers,
                                         std::string_view name);

// `text` with the ASCII capitals A-Z lower-cased; every other byte, UTF-8
// included, unchanged (whatever the locale).
std::string ascii_lower(std::string_view text);

// UTF-8 validity and decoding live in the platform layer.
using qel_platform::decode_utf8;
using qel_platform::is_valid_utf8;

}  // namespace orb_qel_sdk::internal
