// The request record every operation of the internal SDK builds, and its body-reading context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "morv_qel_sdk/common.hpp"
#include "qel_platform/body_lender.hpp"
#include "qel_platform/http_method.hpp"

namespace morv_qel_sdk::http {

// The engine's methods; qel_platform::to_string gives the name sent and signed.
using HttpMethod = qel_platform::HttpMethod;

// What the body readers and answer parsers of one request share.
struct RequestContext {
  // CRC-64 of the data that precedes this body.
  std::optional<std::uint64_t> init_crc64;
  // CRC-64 of the sent body, filled in after the answer arrived.
  std::optional<std::uint64_t> body_crc64;
  std::shared_ptr<common::RateLimiter> rate_limiter;
  bool limit_to_length = false;
};

// One request under construction, over the body kind B.
template <class B>
struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string_view operation;
  std::string bucket;
  std::string key;
  std::uint64_t retry_count = 0;
  common::TextMap header;
  std::optional<common::TextMap> query;
  std::optional<common::TextMap> meta;
  std::optional<B> body;
  std::optional<RequestContext> request_context;
  std::optional<std::string> copy_source_key;
  std::optional<std::string> copy_source_version_id;
  qel_platform::BodyLenderPtr body_lender;  // passed to the engine's request (a GET's)
};

}  // namespace morv_qel_sdk::http
