/*
 * Joins scheme, bucket, domain, key and query into one URL string. Only the key is escaped here,
 * with "/" passed as the exception, so query names and values must arrive already encoded, and the
 * scheme must bring its own "://".
 */
#include "orb_qel_sdk/url.hpp"

#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::internal {

std::string build_request_url(std::string_view bucket, std::string_view key,
                              const http::QueryMap* query, const UrlEndpoint& endpoint,
                              bool is_control_operation) {
  std::string_view scheme = endpoint.scheme;
  std::string_view domain = endpoint.domain;
  if (is_control_operation) {
    // An empty control scheme or domain leaves the ordinary one in place, each independently of
    // the other.
    if (!endpoint.control_scheme.empty()) scheme = endpoint.control_scheme;
    if (!endpoint.control_domain.empty()) domain = endpoint.control_domain;
  }
  std::string url;
  url.reserve(scheme.size() + bucket.size() + domain.size() + key.size() * 3 + 64);
  url.append(scheme);
  if (!bucket.empty() && !endpoint.is_custom_domain) {
    url.append(bucket);
    url.push_back('.');
  }
  url.append(domain);
  if (!key.empty()) {
    url.push_back('/');
    append_url_encoded(url, key, "/");
  }
  if (query && !query->empty()) {
    char sep = '?';
    for (const auto& [name, value] : *query) {
      url.push_back(sep);
      sep = '&';
      url.append(name);
      url.push_back('=');
      url.append(value);
    }
  }
  return url;
}

}  // namespace orb_qel_sdk::internal
