// Shared plumbing of the operation records.
#include "orb_qel_sdk/record_support.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "orb_qel_sdk/setters.hpp"

namespace orb_qel_sdk::internal {

// Gathers the optional transfer hooks and returns nullopt when none is set. A synchronous listener
// wins: if both kinds are given, the async one is not passed on. A pre_data_crc64 of 0 counts as
// not set.
std::optional<http::RequestContext> make_request_context(const TransferExtras& extras) {
  http::RequestContext ctx;
  ctx.rate_limiter = extras.rate_limiter;
  if (extras.data_transfer_listener) {
    ctx.data_transfer_listener = extras.data_transfer_listener;
  } else {
    ctx.async_data_transfer_listener = extras.async_data_transfer_listener;
  }
  if (extras.pre_data_crc64 != 0) ctx.pre_data_crc64 = extras.pre_data_crc64;
  if (ctx.empty()) return std::nullopt;
  return ctx;
}

// Both headers are computed from body before it is moved into the reader, so the move has to stay
// last. Existing entries under these names are overwritten.
void attach_json_body(Request& request, std::string body, bool with_content_md5) {
  if (with_content_md5) request.header.insert_or_assign("Content-MD5", content_md5(body));
  request.header.insert_or_assign("Content-Length", std::to_string(body.size()));
  request.body = std::make_shared<reader::InternalReader>(
      reader::BuildBufferReader::create(reader::StreamVec(std::move(body))));
}

RequestBody multi_bytes_body(const reader::MultiBytes& content) {
  return std::make_shared<reader::InternalReader>(reader::BuildMultiBufferReader::create(content));
}

// Stops at the first value that fails. The error gives the header's name but not the rejected
// value.
Result<void> check_header_texts(const http::HeaderMap& header) {
  for (const auto& [name, value] : header) {
    if (!is_safe_header_text(value)) {
      return std::unexpected(
          error::QelError::client_error(fmt::format("invalid header value for {}", name)));
    }
  }
  return {};
}

}  // namespace orb_qel_sdk::internal
