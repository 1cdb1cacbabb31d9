/*
 * Lowercases ASCII letters independently of the locale, and reads response headers whose values
 * are percent-encoded.
 */
#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::internal {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string get_header_value_url_decoded(const http::ResponseHeaders& headers,
                                         std::string_view name) {
  const std::optional<std::string_view> value = headers.find(name);
  // A missing, unusable or undecodable value gives an empty string, so callers can't tell these
  // cases apart.
  if (!value || !http::is_usable_header_value(*value)) return {};
  std::string out;
  if (!url_decode(*value, out)) return {};
  return out;
}

}  // namespace orb_qel_sdk::internal
