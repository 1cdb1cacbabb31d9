// The URL a request is sent to (virtual-host form).
#pragma once

#include <string>
#include <string_view>

#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::internal {

// The parts of the client configuration a request URL is made of.
struct UrlEndpoint {
  std::string_view scheme;  // "https://" or "http://"
  std::string_view domain;  // host, with ":port" when configured
  std::string_view control_scheme;
  std::string_view control_domain;
  bool is_custom_domain = false;  // the domain already designates the bucket
};

// scheme + [bucket "."] + domain + ["/" encoded key] + ["?" name=value&...].
// Query names and values are appended as stored (the signer has encoded the
// values). Never fails.
std::string build_request_url(std::string_view bucket, std::string_view key,
                              const http::QueryMap* query, const UrlEndpoint& endpoint,
                              bool is_control_operation);

// `Config` is the client configuration (`config::ConfigHolder`).
template <class B, class Config>
std::string get_request_url(const http::HttpRequest<B>& request, const Config& config,
                            bool is_control_operation) {
  const UrlEndpoint endpoint{config.scheme, config.domain, config.control_scheme,
                             config.control_domain, config.is_custom_domain};
  return build_request_url(request.bucket, request.key, request.query ? &*request.query : nullptr,
                           endpoint, is_control_operation);
}

}  // namespace orb_qel_sdk::internal
