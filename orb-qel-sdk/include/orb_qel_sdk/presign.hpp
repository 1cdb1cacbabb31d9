// Pre-signed URLs: the signature travels in the query string, so that a
// holder without credentials can perform one request for a limited time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>

#include "orb_qel_sdk/config.hpp"
#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::auth {

struct PreSignedURLInput {
  http::HttpMethod http_method = http::HttpMethod::Get;
  std::string bucket;
  std::string key;
  std::int64_t expires = 0;  // seconds; 0 or less: 3600
  std::unordered_map<std::string, std::string> header;
  std::unordered_map<std::string, std::string> query;
  std::string alternative_endpoint;
  std::optional<bool> is_custom_domain;
  bool sign_all_headers = false;
};

struct PreSignedURLOutput {
  std::string signed_url;
  // The headers to send with the URL: the input's plus "Host"; empty
  // without credentials.
  std::unordered_map<std::string, std::string> signed_header;
};

// `now` replaces the current time (for reproducible URLs).
std::expected<PreSignedURLOutput, QelError> pre_signed_url(
    const config::ConfigHolder& config, std::string_view access_key_id,
    std::string_view secret_access_key, std::string_view security_token,
    const PreSignedURLInput& input, std::optional<DateTime> now = std::nullopt);

}  // namespace orb_qel_sdk::auth
