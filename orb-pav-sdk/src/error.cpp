#include "orb_pav_sdk/error.hpp"

#include <qel_platform/json.hpp>
#include <qel_platform/utf8.hpp>

namespace orb_pav_sdk {

namespace json = qel_platform::json;

std::string body_preview(std::string_view body) {
  constexpr std::size_t kMax = 16384;
  std::string out = qel_platform::utf8_lossy(body.substr(0, std::min(body.size(), kMax)));
  if (body.size() > kMax) out += "...(truncated)";
  return out;
}

// A PavError object: "Code"/"code", "Message"/"message" and
// "RequestId"/"RequestID"/"request_id"; other keys skipped.
json::Status read_json(json::Reader& r, PavError& e) {
  bool code_seen = false, message_seen = false, rid_seen = false;
  return r.read_object(
      "struct PavError", [&](std::string_view key, json::Reader& rr) -> json::Status {
        auto once = [&](bool& seen, std::string_view name) -> json::Status {
          if (seen)
            return std::unexpected(rr.error_here(fmt::format("duplicate field `{}`", name)));
          seen = true;
          return {};
        };
        if (key == "Code" || key == "code") {
          if (auto s = once(code_seen, "Code"); !s) return s;
          return rr.read(e.code);
        }
        if (key == "Message" || key == "message") {
          if (auto s = once(message_seen, "Message"); !s) return s;
          return rr.read(e.message);
        }
        if (key == "RequestId" || key == "RequestID" || key == "request_id") {
          if (auto s = once(rid_seen, "RequestId"); !s) return s;
          return rr.read(e.request_id);
        }
        return rr.skip();
      });
}

namespace {

struct ErrorEnvelope {
  std::optional<PavError> error;
};

json::Status read_json(json::Reader& r, ErrorEnvelope& e) {
  return r.read_record("ErrorEnvelope", {json::field("Error", e.error).alias("error")});
}

}  // namespace

PavError decode_error_body(std::string_view body) {
  if (auto env = json::read_document<ErrorEnvelope>(body); env && env->error)
    return std::move(*env->error);
  if (auto bare = json::read_document<PavError>(body)) return std::move(*bare);
  PavError e;
  e.code = "UnknownError";
  e.message = body_preview(body);
  return e;
}

bool Error::is_retryable() const {
  if (auto* h = std::get_if<Http>(&kind_))
    return h->kind == qel_platform::HttpErrorKind::Timeout ||
           h->kind == qel_platform::HttpErrorKind::Connect;
  if (auto* a = std::get_if<Api>(&kind_)) {
    if (!a->error.status) return false;
    switch (*a->error.status) {
      case 408:
      case 429:
      case 500:
      case 502:
      case 503:
        return true;
      default:
        return false;
    }
  }
  return false;
}

std::string Error::detailed_message() const {
  if (auto* m = std::get_if<MaxRetriesExceeded>(&kind_))
    return to_string() +
           "; source=" + (m->last_error ? m->last_error->detailed_message() : std::string());
  if (auto* h = std::get_if<Http>(&kind_)) {
    std::string chain = h->text;
    std::size_t n = 0;
    for (const auto& c : h->causes) {
      chain += " <- " + c;
      if (++n == 7) {
        chain += " <- ...";
        break;
      }
    }
    using K = qel_platform::HttpErrorKind;
    return fmt::format(
        "{}; http_engine={{timeout:{}, connect:{}, request:{}, body:{}, status:None}}; "
        "source_chain={}",
        to_string(), h->kind == K::Timeout, h->kind == K::Connect, h->in_request,
        h->in_body || h->kind == K::Body, chain);
  }
  return to_string();
}

}  // namespace orb_pav_sdk
