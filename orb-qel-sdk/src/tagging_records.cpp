// Object tagging records.
#include "orb_qel_sdk/tagging_records.hpp"

#include <string>
#include <utility>

#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/setters.hpp"

namespace orb_qel_sdk::object {

namespace json = qel_platform::json;
using error::QelError;
using http::HttpMethod;
using internal::Request;
using internal::Result;

namespace {

// Shared base of the get, put and delete inputs below, which pass in their own operation name,
// HTTP method and version id.
Request tagging_request(std::string_view operation, HttpMethod method, std::string_view bucket,
                        std::string_view key, std::string_view version_id) {
  Request r = internal::new_request(operation, method, bucket, key);
  auto& q = r.query_map();
  // The empty value still counts as an entry: build_request_url writes a pair like this as
  // "tagging=".
  q.insert_or_assign("tagging", "");
  internal::map_insert(q, "versionId", version_id);
  return r;
}

}  // namespace

// One tag a=b gives {"TagSet":{"Tags":[{"Key":"a","Value":"b"}]}}. With no tags the "Tags" member
// is left out and the text is {"TagSet":{}}.
Result<std::string> tag_set_json(const common::TagSet& tag_set) {
  json::Writer w;
  w.begin_object().key("TagSet").begin_object();
  if (!tag_set.tags.empty()) {
    w.key("Tags").begin_array();
    for (const auto& t : tag_set.tags)
      w.begin_object().member("Key", t.key).member("Value", t.value).end_object();
    w.end_array();
  }
  w.end_object().end_object();
  // Finishing consumes the writer, so nothing may be added afterwards. A writer failure becomes a
  // client error that keeps the writer's message as its cause.
  auto body = std::move(w).finish();
  if (!body) {
    return std::unexpected(QelError::client_error_with_cause(
        "trans json error", error::GenericError::json_error(body.error().message)));
  }
  return std::move(*body);
}

Result<Request> GetObjectTaggingInput::trans(const config::ConfigHolder&) const {
  return tagging_request(operation(), HttpMethod::Get, bucket, key, version_id);
}

Result<Request> PutObjectTaggingInput::trans(const config::ConfigHolder&) const {
  // The body comes first, so a tag set that can't be written ends the call before a request is
  // built.
  auto body = tag_set_json(tag_set);
  if (!body) return std::unexpected(std::move(body.error()));
  Request r = tagging_request(operation(), HttpMethod::Put, bucket, key, version_id);
  internal::attach_json_body(r, std::move(*body), true);
  return r;
}

Result<Request> DeleteObjectTaggingInput::trans(const config::ConfigHolder&) const {
  return tagging_request(operation(), HttpMethod::Delete, bucket, key, version_id);
}

// Fills out.tag_set from the "TagSet" member, the same name that tag_set_json writes.
json::Status read_json(json::Reader& r, GetObjectTaggingOutput& out) {
  return r.read_record("GetObjectTaggingOutput", {json::field("TagSet", out.tag_set)});
}

}  // namespace orb_qel_sdk::object
