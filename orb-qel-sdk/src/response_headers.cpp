#include "orb_qel_sdk/response_headers.hpp"

namespace orb_qel_sdk::http {

namespace {

bool is_token_char(unsigned char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

unsigned char lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

const std::string* ResponseHeaders::find(std::string_view name) const noexcept {
  if (name.empty()) return nullptr;
  for (unsigned char c : name) {
    if (!is_token_char(c)) return nullptr;  // not a header name: finds nothing
  }
  for (const auto& [n, v] : entries()) {
    if (equals_ignore_case(n, name)) return &v;
  }
  return nullptr;
}

bool is_usable_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

}  // namespace orb_qel_sdk::http
