// Reading responses into output records: JSON bodies, text bodies, header
// values, request map values read back, and the protocol's date-times.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <qel_platform/json.hpp>
#include <string>
#include <string_view>

#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/inputs.hpp"
#include "orb_qel_sdk/request.hpp"
#include "orb_qel_sdk/response_headers.hpp"

namespace orb_qel_sdk::error {

// JSON reader of the error body ("struct ErrorResponse"; object or array form).
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ErrorResponse& out);

}  // namespace orb_qel_sdk::error

namespace orb_qel_sdk::internal {

// The client error "parse json error" with the reader's description as cause.
error::QelError json_parse_error(const qel_platform::json::Error& e);

// Reads `bytes` as one JSON document (only white space may follow) into a
// value-initialised `T` with T's reader (`read_json`, found by lookup).
template <class T>
Result<T> parse_json_by_buf(std::string_view bytes) {
  auto r = qel_platform::json::read_document<T>(bytes);
  if (!r) return std::unexpected(json_parse_error(r.error()));
  return std::move(*r);
}

// The body as text when it is valid UTF-8; else "trans string error".
Result<std::string> parse_response_string_by_buf(std::string bytes);

// A header's value (first occurrence, name matched without regard to case);
// empty when absent or when it holds a byte other than tab or 0x20-0x7E.
std::string get_header_value(const http::ResponseHeaders& headers, std::string_view name);
std::string_view get_header_value_str(const http::ResponseHeaders& headers, std::string_view name);

// A header's value as a decimal integer: `default_value` when absent, empty,
// blank or not usable as text; "parse value error with input {}" (the
// trimmed text) when it does not parse.
Result<std::int64_t> get_header_value_from_str(const http::ResponseHeaders& headers,
                                               std::string_view name, std::int64_t default_value);
Result<std::uint64_t> get_header_value_from_str(const http::ResponseHeaders& headers,
                                                std::string_view name, std::uint64_t default_value);

// The same two readings of a value found by ResponseHeaders::find (or find_each): its text,
// empty when absent or not usable; that text as a decimal integer.
std::string_view header_text(std::optional<std::string_view> raw) noexcept;
Result<std::int64_t> header_number(std::string_view text, std::int64_t default_value);
Result<std::uint64_t> header_number(std::string_view text, std::uint64_t default_value);

// Values of a request's header or query map, matched exactly.
std::string_view get_map_value_str(const http::HeaderMap& map, std::string_view name);
std::string_view get_map_value_str(const std::optional<http::HeaderMap>& map,
                                   std::string_view name);
// `default_value` when the name is absent (or there is no map); the value as
// stored must be a signed decimal, else "parse value error with input {}".
Result<std::int64_t> get_map_value_from_str(const http::HeaderMap& map, std::string_view name,
                                            std::int64_t default_value);
Result<std::int64_t> get_map_value_from_str(const std::optional<http::HeaderMap>& map,
                                            std::string_view name, std::int64_t default_value);

// Decimal integer: optional single '+' (or '-' for the signed form), digits,
// nothing else, within range.
std::optional<std::int64_t> parse_i64(std::string_view text) noexcept;
std::optional<std::uint64_t> parse_u64(std::string_view text) noexcept;

// None for the empty text; otherwise the RFC 3339 date-time as a UTC instant,
// or "parse date time error with input {}" with a date-time cause.
Result<std::optional<DateTime>> parse_date_time_iso8601(std::string_view text);
// The same for an RFC 2822 date-time ("Tue, 02 Jan 2024 03:04:05 GMT").
Result<std::optional<DateTime>> parse_date_time_rfc1123(std::string_view text);

}  // namespace orb_qel_sdk::internal
