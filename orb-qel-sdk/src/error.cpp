#include "orb_qel_sdk/error.hpp"

#include <algorithm>
#include <vector>

namespace orb_qel_sdk::error {

namespace {

void append_field(std::string& out, std::string_view name, std::string_view value,
                  bool first = false) {
  out += first ? " { " : ", ";
  out += name;
  out += ": ";
  append_debug_quoted(out, value);
}

}  // namespace

std::string_view kind_name(GenericError::Kind kind) noexcept {
  switch (kind) {
    case GenericError::Kind::UrlParseError:
      return "UrlParseError";
    case GenericError::Kind::DateTimeParseError:
      return "DateTimeParseError";
    case GenericError::Kind::HttpRequestError:
      return "HttpRequestError";
    case GenericError::Kind::IoError:
      return "IoError";
    case GenericError::Kind::JsonError:
      return "JsonError";
    case GenericError::Kind::DefaultError:
      return "DefaultError";
  }
  return "DefaultError";
}

std::string GenericError::debug() const {
  std::string out(kind_name(kind_));
  out.push_back('(');
  append_debug_quoted(out, text_);
  out.push_back(')');
  return out;
}

QelError QelError::client_error(std::string_view message) {
  return QelClientError{std::string(message), std::nullopt, {}};
}

QelError QelError::client_error_with_cause(std::string_view message, GenericError cause) {
  return QelClientError{std::string(message), std::move(cause), {}};
}

QelError QelError::server_error_with_code(std::string_view code, std::string ec,
                                          std::string_view key, std::string message,
                                          std::string_view host_id, std::string_view resource,
                                          common::RequestInfo info) {
  QelServerError e;
  e.message = std::move(message);
  e.code = std::string(code);
  e.host_id = std::string(host_id);
  e.resource = std::string(resource);
  e.status_code = info.status_code;
  e.request_id = std::move(info.request_id);
  e.ec = std::move(ec);
  e.key = std::string(key);
  e.id2 = std::move(info.id2);
  e.header = std::move(info.header);
  return e;
}

void QelError::set_request_url(std::string url) {
  std::visit([&](auto& e) { e.request_url = std::move(url); }, inner_);
}

const std::string& QelError::message() const noexcept {
  return std::visit([](const auto& e) -> const std::string& { return e.message; }, inner_);
}

const std::string& QelError::request_url() const noexcept {
  return std::visit([](const auto& e) -> const std::string& { return e.request_url; }, inner_);
}

std::string QelError::error() const {
  if (const auto* c = as_client_error()) {
    if (c->cause) return fmt::format("message: {}, cause: {}", c->message, c->cause->text());
    return fmt::format("message: {}", c->message);
  }
  const auto& s = std::get<QelServerError>(inner_);
  if (!s.ec.empty()) {
    return fmt::format("status_code: {}, code: {}, request_id: {}, ec: {}, message: {}",
                       s.status_code, s.code, s.request_id, s.ec, s.message);
  }
  return fmt::format("status_code: {}, code: {}, request_id: {}, message: {}", s.status_code,
                     s.code, s.request_id, s.message);
}

const GenericError* QelError::source() const noexcept {
  if (const auto* c = as_client_error(); c && c->cause) return &*c->cause;
  return nullptr;
}

std::string QelError::debug() const {
  std::string out;
  if (const auto* c = as_client_error()) {
    out = "QelClientError";
    append_field(out, "message", c->message, true);
    out += ", cause: ";
    out += c->cause ? "Some(" + c->cause->debug() + ")" : std::string("None");
    append_field(out, "request_url", c->request_url);
    out += " }";
    return out;
  }
  const auto& s = std::get<QelServerError>(inner_);
  out = "QelServerError";
  append_field(out, "message", s.message, true);
  append_field(out, "code", s.code);
  append_field(out, "host_id", s.host_id);
  append_field(out, "resource", s.resource);
  out += fmt::format(", status_code: {}", s.status_code);
  append_field(out, "request_id", s.request_id);
  append_field(out, "ec", s.ec);
  append_field(out, "key", s.key);
  append_field(out, "id2", s.id2);
  // Sorted so that the text does not depend on the map's layout.
  std::vector<std::pair<std::string_view, std::string_view>> headers(s.header.begin(),
                                                                     s.header.end());
  std::sort(headers.begin(), headers.end());
  out += ", header: {";
  bool first = true;
  for (const auto& [k, v] : headers) {
    out += first ? "" : ", ";
    first = false;
    append_debug_quoted(out, k);
    out += ": ";
    append_debug_quoted(out, v);
  }
  out += "}";
  append_field(out, "request_url", s.request_url);
  out += " }";
  return out;
}

}  // namespace orb_qel_sdk::error
