// Copy, rename, delete and metadata records.
#include "orb_qel_sdk/copy_records.hpp"

#include <string>
#include <utility>

#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/setters.hpp"

namespace orb_qel_sdk::object {

namespace json = qel_platform::json;
using error::QelError;
using http::HttpMethod;
using internal::map_insert;
using internal::Request;
using internal::Result;

namespace {

using internal::new_request;

template <class S>
std::unexpected<QelError> fail(S&& s) {
  return std::unexpected(std::move(s.error()));
}

}  // namespace

CopyObjectInput CopyObjectInput::new_input(std::string bucket, std::string key,
                                           std::string src_bucket, std::string src_key) {
  CopyObjectInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.src_bucket = std::move(src_bucket);
  in.src_key = std::move(src_key);
  return in;
}

Result<Request> CopyObjectInput::trans(const config::ConfigHolder& config) const {
  Request r = new_request(operation(), HttpMethod::Put, bucket, key);
  auto& h = r.header;
  if (auto s = internal::set_copy_source_header(h, {src_bucket, src_key, src_version_id}); !s)
    return fail(s);
  if (auto s = internal::set_copy_source_if_condition_header(
          h, {copy_source_if_match, copy_source_if_none_match, copy_source_if_modified_since,
              copy_source_if_unmodified_since});
      !s)
    return fail(s);
  if (auto s = internal::set_http_basic_header(
          h,
          {std::nullopt, cache_control, content_type, content_language, content_encoding,
           content_disposition, expires},
          config.disable_encoding_meta);
      !s)
    return fail(s);
  if (auto s = internal::set_sse_header(h, {server_side_encryption, server_side_encryption_key_id});
      !s)
    return fail(s);
  if (auto s = internal::set_ssec_header(h, {ssec_algorithm, ssec_key, ssec_key_md5},
                                         server_side_encryption);
      !s)
    return fail(s);
  if (auto s = internal::set_copy_source_ssec_header(
          h, {copy_source_ssec_algorithm, copy_source_ssec_key, copy_source_ssec_key_md5});
      !s)
    return fail(s);
  if (auto s = internal::set_acl_header(
          h, {acl, grant_full_control, grant_read, grant_read_acp, grant_write, grant_write_acp});
      !s)
    return fail(s);
  auto m = internal::trans_meta(meta, config.disable_encoding_meta);
  if (!m) return fail(m);
  r.meta = std::move(*m);
  if (auto s = internal::set_misc_header(h, {storage_class, website_redirect_location}); !s)
    return fail(s);
  if (metadata_directive)
    h.insert_or_assign("x-qel-metadata-directive",
                       std::string(enumeration::as_str(*metadata_directive)));
  if (forbid_overwrite) h.insert_or_assign("x-qel-forbid-overwrite", "true");
  if (traffic_limit > 0) h.insert_or_assign("x-qel-traffic-limit", std::to_string(traffic_limit));
  map_insert(h, "x-qel-if-match", if_match);
  map_insert(h, "If-None-Match", if_none_match);
  if (!tagging.empty()) {
    if (tagging_directive)
      h.insert_or_assign("x-qel-tagging-directive",
                         std::string(enumeration::as_str(*tagging_directive)));
    h.insert_or_assign("x-qel-tagging", tagging);
  }
  if (object_expires >= 0)
    h.insert_or_assign("x-qel-object-expires", std::to_string(object_expires));
  if (auto s = internal::check_header_texts(h); !s) return fail(s);
  return r;
}

Result<Request> RenameObjectInput::trans(const config::ConfigHolder&) const {
  if (new_key.empty()) return std::unexpected(QelError::client_error("empty new key"));
  Request r = new_request(operation(), HttpMethod::Put, bucket, key);
  auto& h = r.header;
  if (recursive_mkdir) h.insert_or_assign("x-qel-recursive-mkdir", "true");
  if (forbid_overwrite) h.insert_or_assign("x-qel-forbid-overwrite", "true");
  map_insert(h, "x-qel-notification-custom-parameters", notification_custom_parameters);
  if (auto s = internal::check_header_texts(h); !s) return fail(s);
  auto& q = r.query_map();
  q.insert_or_assign("rename", "");
  q.insert_or_assign("name", new_key);
  return r;
}

Result<Request> DeleteObjectInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Delete, bucket, key);
  auto& q = r.query_map();
  map_insert(q, "versionId", version_id);
  if (recursive) q.insert_or_assign("recursive", "true");
  if (skip_trash) q.insert_or_assign("skipTrash", "true");
  map_insert(r.header, "x-qel-if-match", if_match);
  if (auto s = internal::check_header_texts(r.header); !s) return fail(s);
  return r;
}

SetObjectMetaInput SetObjectMetaInput::new_input(std::string bucket, std::string key) {
  SetObjectMetaInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  return in;
}

Result<Request> SetObjectMetaInput::trans(const config::ConfigHolder& config) const {
  Request r = new_request(operation(), HttpMethod::Post, bucket, key);
  auto& h = r.header;
  if (auto s = internal::set_http_basic_header(
          h,
          {std::nullopt, cache_control, content_type, content_language, content_encoding,
           content_disposition, expires},
          config.disable_encoding_meta);
      !s)
    return fail(s);
  auto m = internal::trans_meta(meta, config.disable_encoding_meta);
  if (!m) return fail(m);
  r.meta = std::move(*m);
  if (metadata_directive)
    h.insert_or_assign("x-qel-metadata-directive",
                       std::string(enumeration::as_str(*metadata_directive)));
  auto& q = r.query_map();
  q.insert_or_assign("metadata", "");
  map_insert(q, "versionId", version_id);
  return r;
}

Result<Request> DeleteMultiObjectsInput::trans(const config::ConfigHolder&) const {
  if (objects.empty()) return std::unexpected(QelError::client_error("empty objects for delete"));
  json::Writer w;
  w.begin_object().key("Objects").begin_array();
  for (const auto& o : objects) {
    w.begin_object().member("Key", o.key);
    if (!o.version_id.empty()) w.member("VersionId", o.version_id);
    w.end_object();
  }
  w.end_array().member("Quiet", quiet).end_object();
  auto body = std::move(w).finish();
  if (!body) {
    return std::unexpected(QelError::client_error_with_cause(
        "trans json error", error::GenericError::json_error(body.error().message)));
  }
  Request r = new_request(operation(), HttpMethod::Post, bucket, "");
  internal::attach_json_body(r, std::move(*body), true);
  auto& q = r.query_map();
  if (recursive) q.insert_or_assign("recursive", "true");
  if (skip_trash) q.insert_or_assign("skipTrash", "true");
  q.insert_or_assign("delete", "");
  return r;
}

json::Status read_json(json::Reader& r, Deleted& out) {
  return r.read_record("Deleted",
                       {
                           json::field("Key", out.key),
                           json::field("VersionId", out.version_id),
                           json::field("DeleteMarker", out.delete_marker),
                           json::field("DeleteMarkerVersionId", out.delete_marker_version_id),
                       });
}

json::Status read_json(json::Reader& r, DeleteError& out) {
  return r.read_record("DeleteError", {
                                          json::field("Key", out.key),
                                          json::field("VersionId", out.version_id),
                                          json::field("Code", out.code),
                                          json::field("Message", out.message),
                                      });
}

json::Status read_json(json::Reader& r, DeleteMultiObjectsOutput& out) {
  return r.read_record("DeleteMultiObjectsOutput",
                       {json::field("Deleted", out.deleted), json::field("Error", out.error)});
}

}  // namespace orb_qel_sdk::object
