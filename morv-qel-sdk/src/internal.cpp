#include "morv_qel_sdk/internal.hpp"

#include <qel_platform/url_encoding.hpp>

#include "morv_qel_sdk/constant.hpp"

namespace morv_qel_sdk::internal {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space from both ends.
std::string_view trim_unicode(std::string_view s) {
  for (;;) {
    char32_t c = 0;
    std::size_t n = qel_platform::decode_utf8(s, c);
    if (n == 0 || !is_unicode_space(c)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    bool trimmed = false;
    // A UTF-8 character is at most 4 bytes: find where the last one starts.
    for (std::size_t len = 1; len <= 4 && len <= s.size(); ++len) {
      char32_t c = 0;
      std::string_view tail = s.substr(s.size() - len);
      if (qel_platform::decode_utf8(tail, c) == len) {
        if (is_unicode_space(c)) {
          s.remove_suffix(len);
          trimmed = true;
        }
        break;
      }
    }
    if (!trimmed) break;
  }
  return s;
}

}  // namespace

Result<void> check_key_and_bucket(const Result<std::string_view>& key, std::string_view bucket) {
  if (key && key->empty()) return std::unexpected(QelError::client_error("invalid object name"));
  return common::check_bucket(trim_unicode(bucket));
}

Result<std::int64_t> get_map_value_from_str(const TextMap& map, std::string_view key,
                                            std::int64_t default_value) {
  const std::string* v = map.find(key);
  if (!v) return default_value;
  if (auto n = common::parse_decimal<std::int64_t>(*v)) return *n;
  return std::unexpected(
      QelError::client_error(fmt::format("parse value error with input {}", *v)));
}

Result<std::int64_t> get_map_value_from_str(const std::optional<TextMap>& map, std::string_view key,
                                            std::int64_t default_value) {
  if (!map) return default_value;
  return get_map_value_from_str(*map, key, default_value);
}

Result<void> set_multipart_upload_query(TextMap& query, std::string_view upload_id,
                                        std::int64_t part_number) {
  if (auto r = common::set_upload_id(query, upload_id); !r) return r;
  if (part_number < 0) return std::unexpected(QelError::client_error("invalid part number"));
  query.insert("partNumber", std::to_string(part_number));
  return {};
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  if (!qel_platform::url_decode(text, out)) return std::nullopt;
  return out;
}

ResponseFacts collect_response_facts(const http::Response& response) {
  static constexpr std::string_view kMeta = "x-qel-meta-";
  ResponseFacts facts;
  facts.request_info.header.reserve(response.headers().size());
  for (const auto& [raw_name, raw_value] : response.headers()) {
    std::string name = raw_name;
    for (auto& c : name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    std::string value = common::trans_header_value(raw_value);
    if (name == "x-qel-request-id") {
      facts.request_info.request_id = value;
    } else if (name.size() >= kMeta.size() && name.starts_with(kMeta)) {
      auto k = percent_decode(std::string_view(name).substr(kMeta.size()));
      auto v = percent_decode(value);
      if (k && v) facts.meta.insert_or_assign(std::move(*k), std::move(*v));
    }
    facts.request_info.header.insert_or_assign(std::move(name), std::move(value));
  }
  facts.request_info.status_code = response.status();
  return facts;
}

asio::awaitable<Result<std::string>> read_response(http::Response response) {
  const std::optional<std::uint64_t> declared = response.content_length();
  if (declared && *declared > MAX_RESPONSE_BODY_BYTES) {
    response.cancel();
    co_return std::unexpected(QelError::client_error(
        fmt::format("response body too large: {} bytes, max allowed: {} bytes", *declared,
                    MAX_RESPONSE_BODY_BYTES)));
  }
  std::string buffer;
  buffer.reserve(declared ? static_cast<std::size_t>(*declared) : 8192);
  reader::InternalReader<std::shared_ptr<reader::BodyStream>> body(response.take_body(), declared);
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) {
      response.cancel();
      co_return std::unexpected(QelError::client_error_with_cause(
          "stream read error", GenericError::io_error(chunk.error().message)));
    }
    if (!*chunk) break;
    if (buffer.size() + (*chunk)->size() > MAX_RESPONSE_BODY_BYTES) {
      response.cancel();
      co_return std::unexpected(QelError::client_error(
          fmt::format("response body too large: more than {} bytes of unknown length",
                      MAX_RESPONSE_BODY_BYTES)));
    }
    buffer.append((*chunk)->view());
  }
  co_return buffer;
}

asio::awaitable<QelError> failure_from_response(http::Response response, RequestInfo info) {
  const auto status = response.status();
  const auto declared = response.content_length();
  if (declared && *declared != 0) {
    const auto peer = response.peer();
    auto doc = co_await parse_json<error::V1ErrorResponse>(std::move(response));
    if (doc) {
      QelServerError e;
      e.message = std::move(doc->error.message);
      e.code = std::to_string(status);
      e.host_id = peer ? http::peer_text(*peer) : std::string();
      e.request_id = std::move(info.request_id);
      e.ec = std::move(doc->error.ec);
      e.header = std::move(info.header);
      e.status_code = info.status_code;
      co_return QelError(std::move(e));
    }
  }
  co_return QelError::server_error(fmt::format("unexpected status code: {:03}", status),
                                   std::move(info));
}

// ------------------------------------------------------------------- retries --

namespace {
std::int64_t retry_after_seconds(const QelServerError& e) {
  if (e.header.empty()) return 0;
  auto it = e.header.find("Retry-After");
  if (it == e.header.end()) it = e.header.find("retry-after");
  if (it == e.header.end()) return 0;
  return common::parse_decimal<std::int64_t>(it->second).value_or(0);
}
}  // namespace

bool server_error_retryable(std::string_view operation) {
  return !constant::STREAM_UPLOAD_OPERATIONS().contains(operation);
}

RetryDecision check_need_retry(const QelError& error, std::int64_t retry_count,
                               std::int64_t max_retry_count, std::string_view operation) {
  if (retry_count >= max_retry_count) return {};
  const bool one_shot = constant::STREAM_UPLOAD_OPERATIONS().contains(operation);
  const bool not_idempotent = constant::NO_IDEMPOTENT_OPERATIONS().contains(operation);
  if (const auto* s = error.server()) {
    if (s->status_code == 408) return {0, !(not_idempotent || one_shot)};
    if (s->status_code == 429 || s->status_code == 503) return {retry_after_seconds(*s), !one_shot};
    if (s->status_code >= 500) return {0, !one_shot};
    return {};
  }
  const auto* c = error.client();
  if (c->cause && (c->cause->kind() == GenericError::Kind::HttpRequestError ||
                   c->cause->kind() == GenericError::Kind::IoError))
    return {0, !(not_idempotent || one_shot)};
  return {};
}

}  // namespace morv_qel_sdk::internal
