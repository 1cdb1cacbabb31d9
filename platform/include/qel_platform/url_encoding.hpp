// Percent-encoding shared by the service SDKs.
#pragma once

#include <string>
#include <string_view>

#include "qel_platform/utf8.hpp"

namespace qel_platform {

// Percent-encodes every byte of `text` except the RFC 3986 unreserved
// characters and the ASCII characters listed in `safe` ("%XX", upper case).
std::string url_encode_with_safe(std::string_view text, std::string_view safe);
// The same appended to `out`.
void append_url_encoded(std::string& out, std::string_view text, std::string_view safe);

// Form encoding of a query component: ASCII letters, digits and "*-._" kept, a space as "+",
// every other byte as "%XX" (upper case).
std::string form_encode(std::string_view text);

// Percent-encodes only the characters U+4E00 to U+9FA5; all else is copied.
std::string url_encode_chinese(std::string_view text);

// Percent-decodes `text` ("%" + two hex digits; anything else copied, "+"
// included). Returns false when the result is not valid UTF-8.
bool url_decode(std::string_view text, std::string& out);

}  // namespace qel_platform
