#include "orb_qel_sdk/asynchronous/internal.hpp"

#include <fmt/format.h>

#include "orb_qel_sdk/asynchronous/reader.hpp"
#include "orb_qel_sdk/response_helpers.hpp"

namespace orb_qel_sdk::asynchronous::internal {
namespace {

constexpr std::string_view kMetaPrefix = "x-qel-meta-";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_meta_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  if (!valid_utf8(out)) return std::nullopt;
  return out;
}

ResponseFacts collect_response_facts(const HttpResponse& response) {
  ResponseFacts facts;
  const auto& headers = response.headers();
  facts.request_info.header.reserve(headers.size());
  for (const auto& [name, raw] : headers) {
    std::string value = http::is_usable_header_value(raw) ? raw : std::string();
    if (name == "x-qel-ec") {
      facts.ec = value;
    } else if (name == "x-qel-id-2") {
      facts.request_info.id2 = value;
    } else if (name == "x-qel-request-id") {
      facts.request_info.request_id = value;
    } else if (name.size() >= kMetaPrefix.size() && name.starts_with(kMetaPrefix)) {
      auto k = decode_meta_text(std::string_view(name).substr(kMetaPrefix.size()));
      auto v = decode_meta_text(value);
      if (k && v) facts.meta.insert_or_assign(std::move(*k), std::move(*v));
    }
    facts.request_info.header.insert_or_assign(name, std::move(value));
  }
  facts.request_info.status_code = response.status();
  return facts;
}

asio::awaitable<Result<std::string>> read_response(HttpResponse response) {
  std::string buffer;
  const std::optional<std::uint64_t> declared = response.content_length();
  std::optional<std::int64_t> size;
  if (declared) {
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
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  co_return orb_qel_sdk::internal::parse_json_by_buf<error::ErrorResponse>(*bytes);
}

asio::awaitable<error::QelError> failure_from_response(const Request& request,
                                                       HttpResponse response, ResponseFacts facts) {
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
      e.status_code = facts.request_info.status_code;
      e.request_id = std::move(facts.request_info.request_id);
      e.id2 = std::move(facts.request_info.id2);
      e.header = std::move(facts.request_info.header);
      co_return error::QelError(std::move(e));
    }
  }
  const auto status = facts.request_info.status_code;
  co_return error::QelError::server_error_with_code(
      "", std::move(facts.ec), "", fmt::format("unexpected status code: {:03}", status), "", "",
      std::move(facts.request_info));
}

}  // namespace orb_qel_sdk::asynchronous::internal
