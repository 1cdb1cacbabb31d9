/*
 * Percent-encodes and decodes text byte by byte. The URL and form encoders differ in which bytes
 * pass unchanged; a third encoder escapes just a range of Chinese characters, found with
 * decode_utf8. Decoding undoes the escapes and checks that the result is UTF-8.
 */
#include "qel_platform/url_encoding.hpp"

namespace qel_platform {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_escape(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void append_url_encoded(std::string& out, std::string_view text, std::string_view safe) {
  out.reserve(out.size() + text.size() * 3);
  for (unsigned char c : text) {
    // Bytes from 0x80 up are escaped even if listed in safe, so a multi-byte character is never
    // partly escaped.
    if (is_unreserved(c) ||
        (c < 0x80 && safe.find(static_cast<char>(c)) != std::string_view::npos)) {
      out.push_back(static_cast<char>(c));
    } else {
      append_escape(out, c);
    }
  }
}

std::string url_encode_with_safe(std::string_view text, std::string_view safe) {
  std::string out;
  append_url_encoded(out, text, safe);
  return out;
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      // A '+' in the input is escaped as %2B, so it cannot be confused with a space.
      out.push_back('+');
    } else {
      append_escape(out, c);
    }
  }
  return out;
}

std::string url_encode_chinese(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t cp = 0;
    std::size_t n = decode_utf8(text, cp);
    if (n == 0) n = 1;  // a stray byte is copied as it is
    // Everything else, '%' and spaces included, is copied. U+4E2D, bytes E4 B8 AD, becomes
    // "%E4%B8%AD".
    if (n == 3 && cp >= 0x4E00 && cp <= 0x9FA5) {
      for (std::size_t i = 0; i < 3; ++i) append_escape(out, static_cast<unsigned char>(text[i]));
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

bool url_decode(std::string_view text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Incomplete or non-hex escapes are copied as they stand, and '+' is not turned into a space.
    // "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  // out holds the decoded bytes even when this returns false.
  return is_valid_utf8(out);
}

}  // namespace qel_platform
