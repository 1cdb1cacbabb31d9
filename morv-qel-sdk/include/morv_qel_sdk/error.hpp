// The internal object-storage SDK's error value: a client error with an optional typed cause, or
// a server error made from a failed response; and the service's V1 error document.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

namespace qel_platform::json {
class Reader;
struct Error;
}  // namespace qel_platform::json

namespace morv_qel_sdk {

// The facts of one completed request: kept by every output record and copied into server errors.
struct RequestInfo {
  // "x-qel-request-id" of the response; empty when absent.
  std::string request_id;
  // Every response header under its lower-case name (values that are not tab or visible ASCII
  // read as empty).
  std::unordered_map<std::string, std::string> header;
  std::int64_t status_code = 0;
};

// The cause of a client error; the six kinds in this order.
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
  static GenericError io_error(std::string text) { return {Kind::IoError, std::move(text)}; }
  static GenericError json_error(std::string text) { return {Kind::JsonError, std::move(text)}; }
  static GenericError http_request_error(std::string text) {
    return {Kind::HttpRequestError, std::move(text)};
  }
  Kind kind() const noexcept { return kind_; }
  // The failing component's own description; also the display text.
  const std::string& text() const noexcept { return text_; }
  std::string& text() noexcept { return text_; }

 private:
  Kind kind_;
  std::string text_;
};

struct QelClientError {
  std::string message;
  std::optional<GenericError> cause;
};

struct QelServerError {
  std::string message;
  std::string code;
  std::string host_id;
  std::string resource;
  std::string request_id;
  std::string ec;
  std::unordered_map<std::string, std::string> header;
  std::int64_t status_code = 0;
};

class QelError {
 public:
  QelError(QelClientError e) : inner_(std::move(e)) {}
  QelError(QelServerError e) : inner_(std::move(e)) {}

  // A client error with that message and no cause.
  static QelError client_error(std::string message) {
    return QelClientError{std::move(message), std::nullopt};
  }
  static QelError client_error_with_cause(std::string message, GenericError cause) {
    return QelClientError{std::move(message), std::move(cause)};
  }
  // A server error: the message, and request id, headers and status of `info`; other texts empty.
  static QelError server_error(std::string message, RequestInfo info);

  std::variant<QelClientError, QelServerError>& inner() noexcept { return inner_; }
  const std::variant<QelClientError, QelServerError>& inner() const noexcept { return inner_; }
  bool is_client() const noexcept { return std::holds_alternative<QelClientError>(inner_); }
  bool is_server() const noexcept { return std::holds_alternative<QelServerError>(inner_); }
  const QelClientError* client() const noexcept { return std::get_if<QelClientError>(&inner_); }
  const QelServerError* server() const noexcept { return std::get_if<QelServerError>(&inner_); }

  // "message: {}" / "message: {}, cause: {}" for a client error; "status_code: {}, code: {},
  // request_id: {}[, ec: {}], message: {}" for a server error.
  std::string error() const;
  std::string to_string() const { return error(); }

 private:
  std::variant<QelClientError, QelServerError> inner_;
};

template <class T>
using Result = std::expected<T, QelError>;

namespace error {
using morv_qel_sdk::GenericError;
using morv_qel_sdk::QelClientError;
using morv_qel_sdk::QelError;
using morv_qel_sdk::QelServerError;

// Detail of the V1 error document.
struct V1Error {
  std::int64_t code = 0;
  std::string message;
  std::string request_id;
  std::string ec;
};

// The body with which the service explains a failed request: {"Success": i32, "error": {...}}.
struct V1ErrorResponse {
  std::int32_t success = 0;
  V1Error error;
};

std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r,
                                                         V1Error& out);
std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r,
                                                         V1ErrorResponse& out);
}  // namespace error

}  // namespace morv_qel_sdk

template <>
struct fmt::formatter<morv_qel_sdk::QelError> : fmt::formatter<std::string_view> {
  auto format(const morv_qel_sdk::QelError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.error(), ctx);
  }
};
