// Helpers shared by the output readers of the object, bucket and multipart
// operations.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "orb_qel_sdk/asynchronous/internal.hpp"
#include "orb_qel_sdk/common_records.hpp"
#include "orb_qel_sdk/response_headers.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

namespace orb_qel_sdk::asynchronous::ops::support {

using internal::HttpResponse;
using orb_qel_sdk::common::RequestInfo;
using orb_qel_sdk::internal::Request;
using orb_qel_sdk::internal::Result;

// The response headers in the form the header readers take.
http::ResponseHeaders headers_of(const HttpResponse& response);

// The CRC-64 the pipeline computed over the body it sent, when it did.
std::optional<std::uint64_t> local_crc64(const Request& request);

// "x-qel-hash-crc64ecma" (0 when absent) compared with the locally computed
// CRC-64 when there is one: "expect crc64 {}, actual crc64 {}" (the
// service's value first) on a difference.
Result<std::uint64_t> checked_upload_crc64(const http::ResponseHeaders& headers,
                                           const Request& request);

// The service error of a JSON error document carried by a success status.
error::QelError server_error_of(const error::ErrorResponse& doc, RequestInfo info);
// A copy result without ETag: its code and message, or, when it has neither, the message
// "the copy answer carries no ETag".
error::QelError server_error_of(const orb_qel_sdk::common::TempCopyResult& doc, RequestInfo info);

// A callback answer: with status 203 and a JSON error document, that server
// error; otherwise the body as text ("trans string error" when not UTF-8).
Result<std::string> callback_result(std::string body, const RequestInfo& info);

// The whole body read as one JSON document into T.
template <class T>
asio::awaitable<Result<T>> read_json_body(HttpResponse response) {
  auto body = co_await internal::read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return orb_qel_sdk::internal::parse_json_by_buf<T>(*body);
}

// An optional RFC 3339 text turned into an optional date-time (none for
// absent or empty text).
Result<std::optional<DateTime>> iso_date(const std::optional<std::string>& text);

}  // namespace orb_qel_sdk::asynchronous::ops::support
