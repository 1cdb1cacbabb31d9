#include "orb_qel_sdk/inputs.hpp"

#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::internal {

namespace {

bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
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
