#include "orb_qel_sdk/inputs.hpp"

namespace orb_qel_sdk::internal {

namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the UTF-8 character starting at `s[0]`; returns its length in
// bytes, or 0 when the bytes are not a well-formed character.
std::size_t decode_utf8(std::string_view s, char32_t& out) noexcept {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t len;
  char32_t c;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if ((len == 3 && (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF))) ||
      (len == 4 && (c < 0x10000 || c > 0x10FFFF)))
    return 0;
  out = c;
  return len;
}

}  // namespace

std::string_view trim_space(std::string_view text) noexcept {
  while (!text.empty()) {
    char32_t c;
    const std::size_t n = decode_utf8(text, c);
    if (n == 0 || !is_white_space(c)) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // Start of the last character: at most three continuation bytes back.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t c;
    const std::size_t n = decode_utf8(text.substr(start), c);
    if (n == 0 || start + n != text.size() || !is_white_space(c)) break;
    text.remove_suffix(n);
  }
  return text;
}

Result<void> check_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63) {
    return std::unexpected(
        error::QelError::client_error("invalid bucket name, the length must be [3, 63]"));
  }
  if (bucket.front() == '-' || bucket.back() == '-') {
    return std::unexpected(
        error::QelError::client_error("invalid bucket name, the bucket name can be neither "
                                      "starting with '-' nor ending with '-'"));
  }
  for (char c : bucket) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) {
      return std::unexpected(
          error::QelError::client_error("invalid bucket name, the character set is illegal"));
    }
  }
  return {};
}

Result<CheckedNames> check_bucket_and_key(const InputDescriptor& input, bool is_custom_domain) {
  std::string_view key;
  if (auto k = input.key()) {
    if (k->empty()) return std::unexpected(error::QelError::client_error("invalid object name"));
    key = *k;
  }
  std::string_view bucket;
  if (auto b = input.bucket()) {
    bucket = *b;
    if (!is_custom_domain) {
      if (auto r = check_bucket(trim_space(bucket)); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  return CheckedNames{input.operation(), bucket, key};
}

}  // namespace orb_qel_sdk::internal
