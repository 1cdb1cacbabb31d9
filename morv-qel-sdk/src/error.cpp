#include "morv_qel_sdk/error.hpp"

#include <qel_platform/json.hpp>

namespace morv_qel_sdk {

QelError QelError::server_error(std::string message, RequestInfo info) {
  QelServerError e;
  e.message = std::move(message);
  e.request_id = std::move(info.request_id);
  e.header = std::move(info.header);
  e.status_code = info.status_code;
  return e;
}

std::string QelError::error() const {
  if (const auto* c = client()) {
    if (c->cause) return fmt::format("message: {}, cause: {}", c->message, c->cause->text());
    return fmt::format("message: {}", c->message);
  }
  const auto& s = *server();
  if (s.ec.empty())
    return fmt::format("status_code: {}, code: {}, request_id: {}, message: {}", s.status_code,
                       s.code, s.request_id, s.message);
  return fmt::format("status_code: {}, code: {}, request_id: {}, ec: {}, message: {}",
                     s.status_code, s.code, s.request_id, s.ec, s.message);
}

namespace error {

namespace json = qel_platform::json;

json::Status read_json(json::Reader& r, V1Error& out) {
  return r.read_record("V1Error",
                       {json::field("code", out.code), json::field("message", out.message),
                        json::field("request_id", out.request_id), json::field("ec", out.ec)});
}

json::Status read_json(json::Reader& r, V1ErrorResponse& out) {
  return r.read_record("V1ErrorResponse",
                       {json::field("Success", out.success), json::field("error", out.error)});
}

}  // namespace error
}  // namespace morv_qel_sdk
