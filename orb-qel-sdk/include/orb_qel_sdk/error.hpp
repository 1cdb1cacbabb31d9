// The object-storage SDK's error value and the facts of a completed request.
//
// `QelError` is either a client error (refused input, local failure,
// transport or parser failure) or a server error (a failed response).
// Errors are plain values: copyable, movable between threads, never thrown.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "qel_platform/utf8.hpp"

namespace orb_qel_sdk::common {

// Header map of a response: lower-case name to value.
using ResponseHeaderMap = std::unordered_map<std::string, std::string>;

// The facts of a completed request; every output record carries one first.
struct RequestInfo {
  std::string request_id;  // "x-qel-request-id"
  std::string id2;         // "x-qel-id-2"
  std::int64_t status_code = 0;
  ResponseHeaderMap header;  // every response header, name in lower case

  friend bool operator==(const RequestInfo&, const RequestInfo&) = default;
};

}  // namespace orb_qel_sdk::common

namespace orb_qel_sdk::error {

// Appends `s` in double quotes with the escapes of a debug rendering.
using qel_platform::append_debug_quoted;

// The typed cause a client error may carry. Every kind holds the failing
// component's own description of the failure.
class GenericError {
 public:
  enum class Kind : std::uint8_t {
    UrlParseError,
    DateTimeParseError,
    HttpRequestError,
    IoError,
    JsonError,
    DefaultError,
  };

  GenericError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static GenericError url_parse_error(std::string t) { return {Kind::UrlParseError, std::move(t)}; }
  static GenericError date_time_parse_error(std::string t) {
    return {Kind::DateTimeParseError, std::move(t)};
  }
  static GenericError http_request_error(std::string t) {
    return {Kind::HttpRequestError, std::move(t)};
  }
  static GenericError io_error(std::string t) { return {Kind::IoError, std::move(t)}; }
  static GenericError json_error(std::string t) { return {Kind::JsonError, std::move(t)}; }
  static GenericError default_error(std::string t) { return {Kind::DefaultError, std::move(t)}; }

  Kind kind() const noexcept { return kind_; }
  // The stored description; also the display text of every kind.
  const std::string& text() const noexcept { return text_; }
  std::string to_string() const { return text_; }
  // Kind name with its value in parentheses, e.g. `IoError("broken pipe")`.
  std::string debug() const;
  // A cause has no cause of its own.
  const GenericError* source() const noexcept { return nullptr; }

  friend bool operator==(const GenericError&, const GenericError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(GenericError::Kind kind) noexcept;

struct QelClientError {
  std::string message;
  std::optional<GenericError> cause;
  std::string request_url;

  friend bool operator==(const QelClientError&, const QelClientError&) = default;
};

struct QelServerError {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::int64_t status_code = 0;
  std::string request_id;
  std::string ec;
  std::string key;
  std::string id2;
  common::ResponseHeaderMap header;
  std::string request_url;

  friend bool operator==(const QelServerError&, const QelServerError&) = default;
};

class QelError {
 public:
  QelError(QelClientError e) : inner_(std::move(e)) {}
  QelError(QelServerError e) : inner_(std::move(e)) {}

  static QelError client_error(std::string_view message);
  static QelError client_error_with_cause(std::string_view message, GenericError cause);
  static QelError server_error_with_code(std::string_view code, std::string ec,
                                         std::string_view key, std::string message,
                                         std::string_view host_id, std::string_view resource,
                                         common::RequestInfo info);

  // Replaces the request URL of either kind.
  void set_request_url(std::string url);

  bool is_client_error() const noexcept { return std::holds_alternative<QelClientError>(inner_); }
  bool is_server_error() const noexcept { return std::holds_alternative<QelServerError>(inner_); }
  // The kind's record, or nullptr when the error is of the other kind.
  const QelClientError* as_client_error() const noexcept {
    return std::get_if<QelClientError>(&inner_);
  }
  const QelServerError* as_server_error() const noexcept {
    return std::get_if<QelServerError>(&inner_);
  }
  QelClientError* as_client_error() noexcept { return std::get_if<QelClientError>(&inner_); }
  QelServerError* as_server_error() noexcept { return std::get_if<QelServerError>(&inner_); }
  const std::variant<QelClientError, QelServerError>& inner() const noexcept { return inner_; }

  // Fields common to both kinds.
  const std::string& message() const noexcept;
  const std::string& request_url() const noexcept;

  // The display text (see the formatter below).
  std::string error() const;
  std::string to_string() const { return error(); }
  // The cause of a client error; nullptr for no cause and for server errors.
  const GenericError* source() const noexcept;
  // Kind name followed by every field with its name.
  std::string debug() const;

  friend bool operator==(const QelError&, const QelError&) = default;

 private:
  std::variant<QelClientError, QelServerError> inner_;
};

inline std::ostream& operator<<(std::ostream& os, const QelError& e) { return os << e.error(); }
inline std::ostream& operator<<(std::ostream& os, const GenericError& e) { return os << e.text(); }

// The JSON body of a failed response. The last three keys are read and not
// kept by any error field.
struct ErrorResponse {
  std::string code;                // "Code"
  std::string message;             // "Message"
  std::string host_id;             // "HostId"
  std::string resource;            // "Resource"
  std::string ec;                  // "EC"
  std::string key;                 // "Key"
  std::string canonical_request;   // "canonical_request"
  std::string string_to_sign;      // "StringToSign"
  std::string signature_provided;  // "SignatureProvided"

  friend bool operator==(const ErrorResponse&, const ErrorResponse&) = default;
};

}  // namespace orb_qel_sdk::error

namespace orb_qel_sdk {
using error::GenericError;
using error::QelError;
}  // namespace orb_qel_sdk

template <>
struct fmt::formatter<orb_qel_sdk::error::QelError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orb_qel_sdk::error::QelError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.error(), ctx);
  }
};

template <>
struct fmt::formatter<orb_qel_sdk::error::GenericError> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const orb_qel_sdk::error::GenericError& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
