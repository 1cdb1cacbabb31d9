/*
 * Reads what a response says about itself, first its headers and then its body.
 * collect_response_facts gathers status, ids and metadata without touching the body. read_response
 * loads the body into memory under a fixed size bound, and parse_json decodes it as an error
 * document. failure_from_response joins both sides into one error, so the facts must be collected
 * before the response is moved into it.
 */
#include "orb_qel_sdk/asynchronous/internal.hpp"

#include <fmt/format.h>

#include "orb_qel_sdk/asynchronous/reader.hpp"
#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::asynchronous::internal {
namespace {

constexpr std::string_view kMetaPrefix = "x-qel-meta-";

}  // namespace

std::optional<std::string> decode_meta_text(std::string_view text) {
  std::string out;
  if (!orb_qel_sdk::internal::url_decode(text, out)) return std::nullopt;
  return out;
}

ResponseFacts collect_response_facts(const HttpResponse& response) {
  ResponseFacts facts;
  auto& header = facts.request_info.header;
  header.reserve(response.header_count());
  // Read from the response's lines in place: each name and value is copied once, into the map.
  response.each_header([&](std::string_view name, std::string_view raw) {
    // An unusable value is replaced by an empty one, so the header still appears in the map by
    // name. The name comparisons below are exact and match lower case only.
    const std::string_view value = http::is_usable_header_value(raw) ? raw : std::string_view();
    if (name == "x-qel-ec") {
      facts.ec = value;
    } else if (name == "x-qel-id-2") {
      facts.request_info.id2 = value;
    } else if (name == "x-qel-request-id") {
      facts.request_info.request_id = value;
    } else if (name.size() >= kMetaPrefix.size() && name.starts_with(kMetaPrefix)) {
      auto k = decode_meta_text(name.substr(kMetaPrefix.size()));
      auto v = decode_meta_text(value);
      // A pair enters the metadata only if both name and value decode; otherwise it is left out
      // there, while the raw line is still kept in `header`. When a name repeats, the last line
      // wins.
      if (k && v) facts.meta.insert_or_assign(std::move(*k), std::move(*v));
    }
    header.insert_or_assign(std::string(name), std::string(value));
  });
  facts.request_info.status_code = response.status();
  return facts;
}

asio::awaitable<Result<std::string>> read_response(HttpResponse response) {
  std::string buffer;
  const std::optional<std::uint64_t> declared = response.content_length();
  std::optional<std::int64_t> size;
  if (declared) {
    // Checked before the reserve below, so a declared length cannot force an allocation beyond the
    // bound. The response is cancelled without reading its body.
    if (*declared > MAX_RESPONSE_BODY_BYTES) {
      response.cancel();
      co_return std::unexpected(error::QelError::client_error(
          fmt::format("response body too large: {} bytes, max allowed: {} bytes", *declared,
                      MAX_RESPONSE_BODY_BYTES)));
    }
    buffer.reserve(static_cast<std::size_t>(*declared));
    size = static_cast<std::int64_t>(*declared);
  } else {
    buffer.reserve(8192);
  }
  auto source = std::make_shared<reader::StreamAdapter>(std::move(response));
  reader::InternalReader body =
      size ? reader::InternalReader::sized(source, *size) : reader::InternalReader::create(source);
  // One byte past the bound tells a body of unknown length that is too long
  // from one that fits exactly.
  auto got = co_await reader::read_at_most(body, buffer, MAX_RESPONSE_BODY_BYTES + 1);
  if (!got) {
    co_return std::unexpected(error::QelError::client_error_with_cause(
        "stream read error", error::GenericError::io_error(got.error())));
  }
  if (*got > MAX_RESPONSE_BODY_BYTES) {
    co_return std::unexpected(error::QelError::client_error(fmt::format(
        "response body too large: more than {} bytes of unknown length", MAX_RESPONSE_BODY_BYTES)));
  }
  co_return buffer;
}

asio::awaitable<Result<error::ErrorResponse>> parse_json(HttpResponse response) {
  auto bytes = co_await read_response(std::move(response));
  // A body that could not be read is returned as that error and is not parsed.
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return orb_qel_sdk::internal::parse_json_by_buf<error::ErrorResponse>(*bytes);
}

asio::awaitable<error::QelError> failure_from_response(const Request& request,
                                                       HttpResponse response, ResponseFacts facts) {
  // A response to HEAD carries no body, so there is no error document to read and the status has
  // to do.
  if (request.method != http::HttpMethod::Head) {
    auto body = co_await parse_json(std::move(response));
    if (body) {
      error::QelServerError e;
      e.message = std::move(body->message);
      e.code = std::move(body->code);
      e.host_id = std::move(body->host_id);
      e.resource = std::move(body->resource);
      e.ec = std::move(body->ec);
      e.key = std::move(body->key);
      // The document supplies message and code, while status, ids and headers come from the
      // collected facts. These are moved only in this branch, so the fallback below still finds
      // them whole.
      e.status_code = facts.request_info.status_code;
      e.request_id = std::move(facts.request_info.request_id);
      e.id2 = std::move(facts.request_info.id2);
      e.header = std::move(facts.request_info.header);
      co_return error::QelError(std::move(e));
    }
  }
  const auto status = facts.request_info.status_code;
  // Also reached when the body could not be read or parsed; that second error is dropped in favour
  // of the status, for example "unexpected status code: 404". Here `ec` comes from the header.
  co_return error::QelError::server_error_with_code(
      "", std::move(facts.ec), "", fmt::format("unexpected status code: {:03}", status), "", "",
      std::move(facts.request_info));
}

}  // namespace orb_qel_sdk::asynchronous::internal
