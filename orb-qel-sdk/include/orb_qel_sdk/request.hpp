// The request record an operation's input is translated into, with the
// extras that travel with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "qel_platform/body_lender.hpp"
#include "qel_platform/http_method.hpp"

namespace orb_qel_sdk {

// A UTC instant (nanosecond resolution).
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;

}  // namespace orb_qel_sdk

namespace orb_qel_sdk::common {

// Defined with the rate limiter and progress events.
class RateLimiter;
// Sending side of the blocking progress-event channel (never sent to by the body readers).
class DataTransferSender;
// Sending side of the asynchronous progress-event channel.
class AsyncDataTransferSender;

// Extras an input's caller may set; handed to the signer, never read by a translation.
struct GenericInput {
  std::string request_host;  // replaces the computed "Host" when not empty
  std::optional<std::unordered_map<std::string, std::string>> request_header;
  std::optional<std::unordered_map<std::string, std::string>> request_query;
  std::optional<DateTime> request_date;  // fixed signing time
};

}  // namespace orb_qel_sdk::common

namespace orb_qel_sdk::http {

// Name to value. Inserting a present name replaces its value; no order.
using HeaderMap = std::unordered_map<std::string, std::string>;
using QueryMap = std::unordered_map<std::string, std::string>;
using MetaMap = std::unordered_map<std::string, std::string>;

// The engine's methods; qel_platform::to_string gives the name sent and signed.
using HttpMethod = qel_platform::HttpMethod;

// Per-request extras for the body reader, copied (shared) from the input.
struct RequestContext {
  std::shared_ptr<common::RateLimiter> rate_limiter;
  std::shared_ptr<common::DataTransferSender> data_transfer_listener;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
  std::optional<std::uint64_t> pre_data_crc64;  // CRC-64 of the data preceding this body
  std::optional<std::uint64_t> crc64;  // CRC-64 of the body as sent, recorded after the exchange
  // CRC-64 of the body computed by the caller as it gathered the bytes: taken as the body's
  // CRC-64 instead of folding the body again while it is sent.
  std::optional<std::uint64_t> body_crc64;

  bool empty() const noexcept {
    return !rate_limiter && !data_transfer_listener && !async_data_transfer_listener &&
           !pre_data_crc64 && !body_crc64;
  }
};

// One request of one operation, generic over its body kind `B`.
template <class B>
struct HttpRequest {
  std::string operation;
  HttpMethod method = HttpMethod::Get;
  std::string bucket;  // trimmed of white space; empty when the input names none
  std::string key;     // unchanged; empty when the input names none
  HeaderMap header;
  std::optional<QueryMap> query;  // absent until the first parameter is set
  std::optional<MetaMap> meta;    // "x-qel-meta-" headers
  std::optional<B> body;
  std::optional<RequestContext> request_context;
  std::int64_t retry_count = 0;
  bool enable_crc = false;
  qel_platform::BodyLenderPtr body_lender;  // passed to the engine's request (a GET's)

  // The query map, created on first use.
  QueryMap& query_map() {
    if (!query) query.emplace();
    return *query;
  }

  // Stores `ctx` unless it carries nothing.
  void set_request_context(RequestContext ctx) {
    if (!ctx.empty()) request_context = std::move(ctx);
  }
};

}  // namespace orb_qel_sdk::http

namespace orb_qel_sdk::internal {

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim_space(std::string_view text) noexcept;

// The empty request a translation starts from: operation name, GET, the
// bucket trimmed of white space, the key unchanged, nothing else set.
template <class B>
http::HttpRequest<B> new_request(std::string_view operation, std::string_view bucket,
                                 std::string_view key) {
  http::HttpRequest<B> r;
  r.operation = std::string(operation);
  r.bucket = std::string(trim_space(bucket));
  r.key = std::string(key);
  return r;
}

}  // namespace orb_qel_sdk::internal
