// The file-service SDK's error value: the service's description of a failed request (PavError)
// and the SDK's error kinds with their display texts.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace orb_pav_sdk {

// The service's description of a failed request.
struct PavError {
  std::string code;
  std::string message;
  std::optional<std::string> request_id;
  std::unordered_map<std::string, std::string> headers;
  std::optional<std::uint16_t> status;

  // "[code] message", then " (request_id=...)" and " (status=...)" when present.
  std::string text() const {
    std::string t = fmt::format("[{}] {}", code, message);
    if (request_id) t += fmt::format(" (request_id={})", *request_id);
    if (status) t += fmt::format(" (status={})", *status);
    return t;
  }
};

// The first 16384 bytes of a body read as UTF-8 (invalid sequences
// replaced), "...(truncated)" appended when the body is longer.
std::string body_preview(std::string_view body);

// The service's error answer body read as a PavError: the {"Error": {...}}
// envelope ("error" also), else a bare error object, else code
// "UnknownError" with the body preview as message.
PavError decode_error_body(std::string_view body);

class Error {
 public:
  struct Http {
    std::string text;  // the HTTP client's description of the transport failure
    // How the HTTP client classified the failure.
    qel_platform::HttpErrorKind kind = qel_platform::HttpErrorKind::Transport;
    bool in_request = false;          // arose while the request was sent
    bool in_body = false;             // arose while a body was read or written
    std::vector<std::string> causes;  // underlying causes, outermost first
  };
  struct Json {
    std::string text;
  };
  struct Api {
    PavError error;
  };
  struct Client {
    std::string text;
  };
  struct InvalidResponse {
    std::string text;
  };
  struct MaxRetriesExceeded {
    std::uint32_t attempts = 0;
    std::shared_ptr<const Error> last_error;
  };
  using Kind = std::variant<Http, Json, Api, Client, InvalidResponse, MaxRetriesExceeded>;

  Error(Kind kind) : kind_(std::move(kind)) {}
  static Error client(std::string text) { return Error(Client{std::move(text)}); }
  static Error json(std::string text) { return Error(Json{std::move(text)}); }
  static Error invalid_response(std::string text) {
    return Error(InvalidResponse{std::move(text)});
  }
  // A transport failure of the HTTP client.
  static Error http(const qel_platform::HttpError& e, bool in_request, bool in_body) {
    return Error(Http{e.message, e.kind, in_request, in_body, {}});
  }

  // Whether the sending loop may try again: transport time-outs and connection
  // failures, and service answers with status 408, 429, 500, 502 or 503.
  bool is_retryable() const;
  // The display text, with the flags and cause chain of a transport failure.
  std::string detailed_message() const;

  const Kind& kind() const noexcept { return kind_; }
  Kind& kind() noexcept { return kind_; }

  std::string to_string() const {
    struct Display {
      std::string operator()(const Http& e) const { return "http error: " + e.text; }
      std::string operator()(const Json& e) const { return "json error: " + e.text; }
      std::string operator()(const Api& e) const { return "pav server error: " + e.error.text(); }
      std::string operator()(const Client& e) const { return "client error: " + e.text; }
      std::string operator()(const InvalidResponse& e) const {
        return "invalid response: " + e.text;
      }
      std::string operator()(const MaxRetriesExceeded& e) const {
        return fmt::format("max retries exceeded ({} attempts): {}", e.attempts,
                           e.last_error ? e.last_error->to_string() : std::string());
      }
    };
    return std::visit(Display{}, kind_);
  }

 private:
  Kind kind_;
};

}  // namespace orb_pav_sdk
