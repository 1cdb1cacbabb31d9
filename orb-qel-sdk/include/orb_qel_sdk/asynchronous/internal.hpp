// Response checking: the request identity and header maps of a response,
// the service error of a failed status, bounded body reading, and the
// asynchronous translation contract of inputs whose body is a local file.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <qel_platform/http.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/record_support.hpp"

namespace orb_qel_sdk::asynchronous::internal {

using orb_qel_sdk::internal::Request;
using orb_qel_sdk::internal::RequestBody;
using orb_qel_sdk::internal::Result;
using HttpResponse = qel_platform::HttpResponse;
using UserMeta = std::unordered_map<std::string, std::string>;

// Bound of every body read into memory.
inline constexpr std::uint64_t MAX_RESPONSE_BODY_BYTES = 52428800;

// What the headers of a response tell before its status is judged.
struct ResponseFacts {
  orb_qel_sdk::common::RequestInfo request_info;
  UserMeta meta;   // "x-qel-meta-" headers, name and value percent-decoded
  std::string ec;  // last "x-qel-ec"
};

// Percent-decodes `text` ("%" and two hex digits; everything else, "+"
// included, unchanged); none when the result is not valid UTF-8.
std::optional<std::string> decode_meta_text(std::string_view text);

// Header map, user metadata, request id, id2 and error code of a response.
ResponseFacts collect_response_facts(const HttpResponse& response);

// The whole body (at most 52,428,800 bytes), or "response body too large:
// ..." / "stream read error" (IoError).
asio::awaitable<Result<std::string>> read_response(HttpResponse response);

// The JSON error document of a failed response.
asio::awaitable<Result<error::ErrorResponse>> parse_json(HttpResponse response);

// The service error of a response whose status is 300 or more.
asio::awaitable<error::QelError> failure_from_response(const Request& request,
                                                       HttpResponse response, ResponseFacts facts);

// The reader of one output record from a successful response: each record
// type specialises this with
//   static asio::awaitable<Result<Out>> parse(Request request, HttpResponse response,
//                                             orb_qel_sdk::common::RequestInfo info, UserMeta
//                                             meta);
// The record keeps `info`.
template <class Out>
struct OutputParser;

// Checks the status of `response`: 299 or below goes to the record's parser
// (`parse`, by default OutputParser<Out>::parse), anything else becomes a
// QelServerError.
template <class Out, class Parse>
asio::awaitable<Result<Out>> check_and_parse(Request request, HttpResponse response,
                                             Parse&& parse) {
  ResponseFacts facts = collect_response_facts(response);
  if (response.status() <= 299) {
    co_return co_await parse(std::move(request), std::move(response), std::move(facts.request_info),
                             std::move(facts.meta));
  }
  co_return std::unexpected(
      co_await failure_from_response(request, std::move(response), std::move(facts)));
}

template <class Out>
asio::awaitable<Result<Out>> check_and_parse(Request request, HttpResponse response) {
  co_return co_await check_and_parse<Out>(
      std::move(request), std::move(response),
      [](Request rq, HttpResponse rs, orb_qel_sdk::common::RequestInfo info, UserMeta meta) {
        return OutputParser<Out>::parse(std::move(rq), std::move(rs), std::move(info),
                                        std::move(meta));
      });
}

}  // namespace orb_qel_sdk::asynchronous::internal
