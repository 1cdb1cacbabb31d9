#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

orb_qel_sdk::error::QelError new_qel_error(std::string_view message) {
  return orb_qel_sdk::error::QelClientError{std::string(message), std::nullopt, {}};
}

orb_qel_sdk::error::QelError new_qel_error_with_string(std::string message) {
  return orb_qel_sdk::error::QelClientError{std::move(message), std::nullopt, {}};
}

orb_qel_sdk::error::QelError trans_pav_error(orb_pav_sdk::Error error) {
  if (auto* api = std::get_if<orb_pav_sdk::Error::Api>(&error.kind())) {
    orb_pav_sdk::PavError& e = api->error;
    orb_qel_sdk::error::QelServerError server;
    server.message = std::move(e.message);
    server.code = std::move(e.code);
    server.request_id = e.request_id ? std::move(*e.request_id) : std::string();
    server.status_code = e.status ? static_cast<std::int64_t>(*e.status) : 0;
    server.header.reserve(e.headers.size());
    for (auto& [name, value] : e.headers) server.header.emplace(name, std::move(value));
    return server;
  }
  return new_qel_error_with_string(error.to_string());
}

namespace {

orb_qel_sdk::error::GenericError::Kind same_kind(morv_qel_sdk::GenericError::Kind kind) {
  using From = morv_qel_sdk::GenericError::Kind;
  using To = orb_qel_sdk::error::GenericError::Kind;
  switch (kind) {
    case From::UrlParseError:
      return To::UrlParseError;
    case From::DateTimeParseError:
      return To::DateTimeParseError;
    case From::HttpRequestError:
      return To::HttpRequestError;
    case From::IoError:
      return To::IoError;
    case From::JsonError:
      return To::JsonError;
    case From::DefaultError:
      return To::DefaultError;
  }
  return To::DefaultError;
}

}  // namespace

orb_qel_sdk::error::QelError trans_morv_qel_error(morv_qel_sdk::QelError error) {
  if (auto* c = std::get_if<morv_qel_sdk::QelClientError>(&error.inner())) {
    orb_qel_sdk::error::QelClientError client;
    client.message = std::move(c->message);
    if (c->cause) {
      client.cause.emplace(same_kind(c->cause->kind()), std::move(c->cause->text()));
    }
    return client;
  }
  auto& s = std::get<morv_qel_sdk::QelServerError>(error.inner());
  orb_qel_sdk::error::QelServerError server;
  server.message = std::move(s.message);
  server.code = std::move(s.code);
  server.host_id = std::move(s.host_id);
  server.resource = std::move(s.resource);
  server.request_id = std::move(s.request_id);
  server.ec = std::move(s.ec);
  server.header.reserve(s.header.size());
  for (auto& [name, value] : s.header) server.header.emplace(name, std::move(value));
  server.status_code = s.status_code;
  return server;
}

}  // namespace qelnativeclient_core
