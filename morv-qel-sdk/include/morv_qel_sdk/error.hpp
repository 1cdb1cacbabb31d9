// The internal object-storage SDK's error value: a client error with an optional typed cause, or
// a server error made from a failed response.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

namespace morv_qel_sdk {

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
  std::variant<QelClientError, QelServerError>& inner() noexcept { return inner_; }
  const std::variant<QelClientError, QelServerError>& inner() const noexcept { return inner_; }

 private:
  std::variant<QelClientError, QelServerError> inner_;
};

}  // namespace morv_qel_sdk
