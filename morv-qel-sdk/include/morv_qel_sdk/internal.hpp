// Request input checks, value helpers, response checking and body reading of the internal SDK,
// and the retry decision.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <qel_platform/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "morv_qel_sdk/common.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/response.hpp"

namespace morv_qel_sdk::internal {

using common::TextMap;
using UserMeta = std::unordered_map<std::string, std::string>;

// Dialect codes the pipeline derives from its signer.
inline constexpr std::uint8_t DIALECT_V1 = 0;
inline constexpr std::uint8_t DIALECT_ANONYMOUS = 3;

// Bound of every body read into memory.
inline constexpr std::uint64_t MAX_RESPONSE_BODY_BYTES = 52428800;

// What every input record tells the check: specialise with
//   static constexpr std::string_view operation = "GetObject";
//   static Result<std::string_view> key(const T&);
// Inputs without a key derive from KeylessInput.
template <class T>
struct InputDescriptor;

struct KeylessInput {
  template <class T>
  static Result<std::string_view> key(const T&) {
    return std::unexpected(QelError::client_error("invoke InputDescriptor.key"));
  }
};

// Checks the input's key (must not be empty, when it has one) and the bucket (surrounding white
// space trimmed); answers the input's operation name.
Result<void> check_key_and_bucket(const Result<std::string_view>& key, std::string_view bucket);

template <class T>
Result<std::string_view> check_bucket_and_key(const T& input, std::string_view bucket) {
  if (auto r = check_key_and_bucket(InputDescriptor<T>::key(input), bucket); !r)
    return std::unexpected(r.error());
  return InputDescriptor<T>::operation;
}

// The placeholder of the translator role an operation does not use.
struct MockAsyncInputTranslator {
  template <class Request, class... Args>
  static asio::awaitable<Result<Request>> trans(Args&&...) {
    co_return std::unexpected(QelError::client_error("invoke MockAsyncInputTranslator.trans"));
  }
  template <class Request, class... Args>
  static Result<Request> trans_sync(Args&&...) {
    return std::unexpected(QelError::client_error("invoke InputTranslator.trans"));
  }
};

template <>
struct InputDescriptor<MockAsyncInputTranslator> : KeylessInput {
  static constexpr std::string_view operation = "MockAsyncInputTranslator";
};

// The entry as a signed 64-bit decimal; the default when absent; "parse value error with input
// {}" otherwise.
Result<std::int64_t> get_map_value_from_str(const TextMap& map, std::string_view key,
                                            std::int64_t default_value);
Result<std::int64_t> get_map_value_from_str(const std::optional<TextMap>& map, std::string_view key,
                                            std::int64_t default_value);

// Puts the upload id ("uploadID") and "partNumber" into the query; a negative part number is
// "invalid part number" (the upload id stays).
Result<void> set_multipart_upload_query(TextMap& query, std::string_view upload_id,
                                        std::int64_t part_number);
template <class In>
Result<void> set_multipart_upload_query(TextMap& query, const In& input) {
  return set_multipart_upload_query(query, input.upload_id, input.part_number);
}

// ------------------------------------------------------------ response check --

// Request facts and user metadata of a response.
struct ResponseFacts {
  RequestInfo request_info;
  UserMeta meta;
};

// Percent-decodes ("%" and two hex digits; all else, "+" included, unchanged); none when the
// result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view text);

ResponseFacts collect_response_facts(const http::Response& response);

// The whole body, at most 52,428,800 bytes: "stream read error" (I/O cause) when the body
// fails or ends before its declared length; "response body too large: ..." beyond the bound.
asio::awaitable<Result<std::string>> read_response(http::Response response);

// One record read from a whole JSON text; "parse json error" (JSON cause) otherwise.
template <class T>
Result<T> parse_json_by_buf(std::string_view buffer) {
  auto r = qel_platform::json::read_document<T>(buffer);
  if (!r)
    return std::unexpected(QelError::client_error_with_cause(
        "parse json error", GenericError::json_error(r.error().message)));
  return std::move(*r);
}

template <class T>
asio::awaitable<Result<T>> parse_json(http::Response response) {
  auto bytes = co_await read_response(std::move(response));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return parse_json_by_buf<T>(*bytes);
}

// The service error of a response whose status is 300 or more.
asio::awaitable<QelError> failure_from_response(http::Response response, RequestInfo info);

// The reader of one output record from a successful response: specialise with
//   static asio::awaitable<Result<Out>> parse(Req request, http::Response response,
//                                             RequestInfo info, UserMeta meta, std::uint8_t
//                                             dialect);
template <class Out>
struct OutputParser;

// Status 299 or below goes to the record's parser; anything else becomes a server error.
template <class Out, class Req>
asio::awaitable<Result<Out>> check_and_parse(Req request, http::Response response,
                                             std::uint8_t dialect) {
  ResponseFacts facts = collect_response_facts(response);
  if (response.status() <= 299) {
    co_return co_await OutputParser<Out>::parse(std::move(request), std::move(response),
                                                std::move(facts.request_info),
                                                std::move(facts.meta), dialect);
  }
  {
    Req dropped = std::move(request);
    (void)dropped;
  }
  co_return std::unexpected(
      co_await failure_from_response(std::move(response), std::move(facts.request_info)));
}

// ------------------------------------------------------------------- retries --

// Whether a failed attempt is retried, and the wait in seconds the service asked for.
struct RetryDecision {
  std::int64_t wait_seconds = 0;
  bool retry = false;
};
RetryDecision check_need_retry(const QelError& error, std::int64_t retry_count,
                               std::int64_t max_retry_count, std::string_view operation);
// False exactly for the operations whose body is a one-shot stream.
bool server_error_retryable(std::string_view operation);

}  // namespace morv_qel_sdk::internal
