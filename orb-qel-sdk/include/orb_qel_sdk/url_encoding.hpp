// Percent-encoding of texts for URLs and headers, and the decoding header reader.
#pragma once

#include <cstddef>
#include <qel_platform/url_encoding.hpp>
#include <qel_platform/utf8.hpp>
#include <string>
#include <string_view>

#include "orb_qel_sdk/response_headers.hpp"

namespace orb_qel_sdk::constant {

// One CJK unified ideograph, U+4E00 to U+9FA5.
inline constexpr std::string_view CHINESE_REGEX = "[\\x{4e00}-\\x{9fa5}]";

}  // namespace orb_qel_sdk::constant

namespace orb_qel_sdk::internal {

// Percent-encoding and -decoding are the platform's (every byte but the
// RFC 3986 unreserved characters and the ASCII `safe` ones encoded as "%XX";
// only U+4E00 to U+9FA5 encoded; decoding that fails on a non-UTF-8 result).
using qel_platform::append_url_encoded;
using qel_platform::url_decode;
using qel_platform::url_encode_chinese;
using qel_platform::url_encode_with_safe;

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
