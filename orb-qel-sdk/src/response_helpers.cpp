/*
 * Turns raw response data into typed values: error records, text, integers and date-times. Header
 * lookups pass through one filter that makes a missing and an unusable value both read as empty,
 * and the numeric helpers built on it answer empty text with the caller's default. Malformed
 * numbers, dates and UTF-8 come back as client errors in the Result. The string_view helpers
 * return views into their input, so the headers or map must outlive the result.
 */
#include "orb_qel_sdk/response_helpers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <qel_platform/time.hpp>

#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::error {

// Binds each JSON key to a member of out. The keys are the spelling expected in the response, and
// canonical_request really differs in style from its neighbours.
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ErrorResponse& out) {
  namespace json = qel_platform::json;
  return r.read_record("ErrorResponse",
                       {
                           json::field("Code", out.code),
                           json::field("Message", out.message),
                           json::field("HostId", out.host_id),
                           json::field("Resource", out.resource),
                           json::field("EC", out.ec),
                           json::field("Key", out.key),
                           json::field("canonical_request", out.canonical_request),
                           json::field("StringToSign", out.string_to_sign),
                           json::field("SignatureProvided", out.signature_provided),
                       });
}

}  // namespace orb_qel_sdk::error

namespace orb_qel_sdk::internal {

using error::GenericError;
using error::QelError;

error::QelError json_parse_error(const qel_platform::json::Error& e) {
  return QelError::client_error_with_cause("parse json error", GenericError::json_error(e.message));
}

// Returns the bytes unchanged when they are valid UTF-8; otherwise the error gives the index where
// the valid prefix ends.
Result<std::string> parse_response_string_by_buf(std::string bytes) {
  if (!is_valid_utf8(bytes)) {
    // Locate the first bad byte for the description.
    std::size_t valid = 0;
    // valid marks the end of the good prefix, and each step tests only the bytes after it. A
    // failing piece may just be an incomplete character, so it can grow; past 4 bytes, the longest
    // UTF-8 sequence, it cannot become valid. For 'a', 'b', 0xFF, 'c' the result is index 2.
    for (std::size_t n = 1; n <= bytes.size(); ++n) {
      if (is_valid_utf8(std::string_view(bytes).substr(valid, n - valid)))
        valid = n;
      else if (n - valid > 4)
        break;
    }
    return std::unexpected(QelError::client_error_with_cause(
        "trans string error",
        GenericError::default_error(fmt::format("invalid utf-8 sequence from index {}", valid))));
  }
  return bytes;
}

// An unusable value gives the same empty view as an absent header, so callers cannot tell the two
// apart.
std::string_view header_text(std::optional<std::string_view> raw) noexcept {
  if (!raw || !http::is_usable_header_value(*raw)) return {};
  return *raw;
}

std::string_view get_header_value_str(const http::ResponseHeaders& headers, std::string_view name) {
  return header_text(headers.find(name));
}

// Copies the value, for callers that keep it longer than the headers.
std::string get_header_value(const http::ResponseHeaders& headers, std::string_view name) {
  return std::string(get_header_value_str(headers, name));
}

// Accepts one optional sign followed by decimal digits only. Empty text, a lone sign, spaces and
// values out of range give nullopt.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulate as a negative number so that the minimum fits.
  std::int64_t v = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests before multiplying, since signed overflow is undefined. With v at -922337203685477580,
    // a digit 8 passes and reaches the minimum exactly, while for 9 the limit is
    // -922337203685477579 and the text is refused.
    if (v < (kMin + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    // The minimum has no positive counterpart, so 9223372036854775808 is refused while the same
    // digits with a minus sign are accepted.
    if (v == kMin) return std::nullopt;
    v = -v;
  }
  return v;
}

// Takes a leading '+' but no '-', so even "-0" gives nullopt.
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // At v = 1844674407370955161 a last digit of 5 gives the maximum; for 6 the limit drops to
    // 1844674407370955160 and the text is refused.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Blank text yields the default, but text that is present and does not parse is an error, not the
// default. " 42 " gives 42, "4 2" fails.
template <class T, class Parse>
Result<T> number_of(std::string_view text, T default_value, Parse parse) {
  const std::string_view value = trim_space(text);
  if (value.empty()) return default_value;
  if (auto v = parse(value)) return *v;
  return std::unexpected(
      QelError::client_error(fmt::format("parse value error with input {}", value)));
}

}  // namespace

Result<std::int64_t> header_number(std::string_view text, std::int64_t default_value) {
  return number_of(text, default_value, parse_i64);
}

Result<std::uint64_t> header_number(std::string_view text, std::uint64_t default_value) {
  return number_of(text, default_value, parse_u64);
}

// A header with unusable characters arrives here as empty text and so gives default_value, whereas
// "12x" gives an error.
Result<std::int64_t> get_header_value_from_str(const http::ResponseHeaders& headers,
                                               std::string_view name, std::int64_t default_value) {
  return header_number(get_header_value_str(headers, name), default_value);
}

Result<std::uint64_t> get_header_value_from_str(const http::ResponseHeaders& headers,
                                                std::string_view name,
                                                std::uint64_t default_value) {
  return header_number(get_header_value_str(headers, name), default_value);
}

// A missing name and an empty stored value both return an empty view.
std::string_view get_map_value_str(const http::HeaderMap& map, std::string_view name) {
  const auto it = map.find(std::string(name));
  return it == map.end() ? std::string_view() : std::string_view(it->second);
}

std::string_view get_map_value_str(const std::optional<http::HeaderMap>& map,
                                   std::string_view name) {
  return map ? get_map_value_str(*map, name) : std::string_view();
}

// Unlike the header version, this parses the stored text untrimmed, and default_value covers only
// a missing name: a stored "" or " 42" is an error.
Result<std::int64_t> get_map_value_from_str(const http::HeaderMap& map, std::string_view name,
                                            std::int64_t default_value) {
  const auto it = map.find(std::string(name));
  if (it == map.end()) return default_value;
  if (auto v = parse_i64(it->second)) return *v;
  return std::unexpected(
      QelError::client_error(fmt::format("parse value error with input {}", it->second)));
}

Result<std::int64_t> get_map_value_from_str(const std::optional<http::HeaderMap>& map,
                                            std::string_view name, std::int64_t default_value) {
  if (!map) return default_value;
  return get_map_value_from_str(*map, name, default_value);
}

// ---- date-times ----

namespace {

// Shared ending of both date parsers. text is used only in the error message; a parsed time is
// converted to system time and cast to the precision of DateTime.
Result<std::optional<DateTime>> date_result(std::string_view text,
                                            const qel_platform::DateTimeParseResult& r) {
  if (!r) {
    return std::unexpected(QelError::client_error_with_cause(
        fmt::format("parse date time error with input {}", text),
        GenericError::date_time_parse_error(std::string(qel_platform::to_string(r.error())))));
  }
  return std::optional<DateTime>(std::chrono::time_point_cast<DateTime::duration>(r->to_sys()));
}

}  // namespace

// Has three outcomes: empty text succeeds with no date, valid text gives a date, anything else is
// an error. Callers must check the Result first and then the optional.
Result<std::optional<DateTime>> parse_date_time_iso8601(std::string_view text) {
  if (text.empty()) return std::optional<DateTime>{};
  return date_result(text, qel_platform::parse_rfc3339(text));
}

// Goes through the RFC 2822 parser, whose layout matches dates such as "Sun, 06 Nov 1994 08:49:37
// GMT". Empty text again means no date.
Result<std::optional<DateTime>> parse_date_time_rfc1123(std::string_view text) {
  if (text.empty()) return std::optional<DateTime>{};
  return date_result(text, qel_platform::parse_rfc2822(text));
}

}  // namespace orb_qel_sdk::internal
