// Multipart upload, part-copy and multipart listing records.
#include "orb_qel_sdk/multipart_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/setters.hpp"

namespace orb_qel_sdk::multipart {

namespace json = qel_platform::json;
using error::QelError;
using http::HttpMethod;
using internal::map_insert;

namespace {

using internal::new_request;

template <class S>
std::unexpected<QelError> fail(S&& s) {
  return std::unexpected(std::move(s.error()));
}

// Context, "Content-MD5", SSE-C, traffic limit and query shared by the
// in-memory and streaming part uploads.
// A body CRC-64 the caller already computed travels with the request instead of being folded
// again as the body is sent.
void set_body_crc64(Request& r, const std::optional<std::uint64_t>& crc) {
  if (!crc) return;
  if (!r.request_context) r.request_context.emplace();
  r.request_context->body_crc64 = crc;
}

Result<void> upload_part_common(Request& r, const UploadPartBasicInput& in) {
  if (auto ctx = internal::make_request_context(
          {in.rate_limiter, in.data_transfer_listener, in.async_data_transfer_listener, 0}))
    r.request_context = std::move(ctx);
  map_insert(r.header, "Content-MD5", in.content_md5);
  if (auto s = internal::set_ssec_header(r.header,
                                         {in.ssec_algorithm, in.ssec_key, in.ssec_key_md5}, "");
      !s)
    return s;
  if (in.traffic_limit > 0)
    r.header.insert_or_assign("x-qel-traffic-limit", std::to_string(in.traffic_limit));
  if (auto s = internal::check_header_texts(r.header); !s) return s;
  return internal::set_multipart_upload_query(r.query_map(), in.upload_id, in.part_number);
}

}  // namespace

// ---------------------------------------------------------------- Create

CreateMultipartUploadInput CreateMultipartUploadInput::new_input(std::string bucket,
                                                                 std::string key) {
  CreateMultipartUploadInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  return in;
}

Result<Request> CreateMultipartUploadInput::trans(const config::ConfigHolder& config) const {
  Request r = new_request(operation(), HttpMethod::Post, bucket, key);
  auto& h = r.header;
  if (auto s = internal::set_http_basic_header(
          h,
          {std::nullopt, cache_control, content_type, content_language, content_encoding,
           content_disposition, expires},
          config.disable_encoding_meta);
      !s)
    return fail(s);
  if (auto s = internal::set_acl_header(
          h, {acl, grant_full_control, grant_read, grant_read_acp, grant_write, grant_write_acp});
      !s)
    return fail(s);
  if (auto s = internal::set_sse_header(h, {server_side_encryption, server_side_encryption_key_id});
      !s)
    return fail(s);
  if (auto s = internal::set_ssec_header(h, {ssec_algorithm, ssec_key, ssec_key_md5},
                                         server_side_encryption);
      !s)
    return fail(s);
  auto m = internal::trans_meta(meta, config.disable_encoding_meta);
  if (!m) return fail(m);
  r.meta = std::move(*m);
  if (auto s = internal::set_misc_header(h, {storage_class, website_redirect_location}); !s)
    return fail(s);
  map_insert(h, "x-qel-tagging", tagging);
  if (forbid_overwrite) h.insert_or_assign("x-qel-forbid-overwrite", "true");
  map_insert(h, "x-qel-if-match", if_match);
  map_insert(h, "If-None-Match", if_none_match);
  if (object_expires >= 0)
    h.insert_or_assign("x-qel-object-expires", std::to_string(object_expires));
  if (auto s = internal::check_header_texts(h); !s) return fail(s);
  auto& q = r.query_map();
  q.insert_or_assign("uploads", "");
  map_insert(q, "encoding-type", encoding_type);
  return r;
}

// ---------------------------------------------------------------- UploadPart

UploadPartInput UploadPartInput::new_with_part_number(std::string bucket, std::string key,
                                                      std::string upload_id,
                                                      std::int64_t part_number) {
  UploadPartInput in;
  in.basic_input.bucket = std::move(bucket);
  in.basic_input.key = std::move(key);
  in.basic_input.upload_id = std::move(upload_id);
  in.basic_input.part_number = part_number;
  return in;
}

void UploadPartInput::set_content(Stream body) {
  content = std::make_shared<internal::TakeOnceCell<Stream>>(std::move(body));
}

Result<Request> UploadPartInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Put, basic_input.bucket, basic_input.key);
  if (auto s = upload_part_common(r, basic_input); !s) return fail(s);
  if (content) {
    if (auto body = content->take(); body && *body) r.body = std::move(*body);
  }
  if (content_length >= 0)
    r.header.insert_or_assign("Content-Length", std::to_string(content_length));
  return r;
}

UploadPartFromBufferInput UploadPartFromBufferInput::new_input(std::string bucket, std::string key,
                                                               std::string upload_id) {
  UploadPartFromBufferInput in;
  in.basic_input.bucket = std::move(bucket);
  in.basic_input.key = std::move(key);
  in.basic_input.upload_id = std::move(upload_id);
  return in;
}

void UploadPartFromBufferInput::set_content_with_bytes_list(std::vector<reader::Chunk> chunks) {
  reader::MultiBytes list;
  for (auto& c : chunks) list.push(std::move(c));
  content = std::move(list);
}

Result<Request> UploadPartFromBufferInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Put, basic_input.bucket, basic_input.key);
  if (auto s = upload_part_common(r, basic_input); !s) return fail(s);
  if (content_length >= 0)
    r.header.insert_or_assign("Content-Length", std::to_string(content_length));
  if (content) {
    r.body = internal::multi_bytes_body(*content);
    if (content_length < 0)
      r.header.insert_or_assign("Content-Length", std::to_string(content->total_length()));
  }
  set_body_crc64(r, content_crc64);
  return r;
}

UploadPartFromFileInput UploadPartFromFileInput::new_input(std::string bucket, std::string key,
                                                           std::string upload_id) {
  UploadPartFromFileInput in;
  in.basic_input.bucket = std::move(bucket);
  in.basic_input.key = std::move(key);
  in.basic_input.upload_id = std::move(upload_id);
  return in;
}

// ---------------------------------------------------------------- Complete

CompleteMultipartUploadInput CompleteMultipartUploadInput::new_input(std::string bucket,
                                                                     std::string key,
                                                                     std::string upload_id) {
  CompleteMultipartUploadInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.upload_id = std::move(upload_id);
  return in;
}

Result<std::string> complete_parts_json(const std::vector<UploadedPart>& parts) {
  std::vector<std::reference_wrapper<const UploadedPart>> ordered(parts.begin(), parts.end());
  std::stable_sort(
      ordered.begin(), ordered.end(),
      [](const UploadedPart& a, const UploadedPart& b) { return a.part_number < b.part_number; });
  json::Writer w;
  w.begin_object().key("Parts").begin_array();
  for (const UploadedPart& p : ordered) {
    w.begin_object().member("PartNumber", p.part_number).member("ETag", p.etag).end_object();
  }
  w.end_array().end_object();
  auto body = std::move(w).finish();
  if (!body) {
    return std::unexpected(QelError::client_error_with_cause(
        "trans json error", error::GenericError::json_error(body.error().message)));
  }
  return std::move(*body);
}

Result<Request> CompleteMultipartUploadInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Post, bucket, key);
  auto& h = r.header;
  if (complete_all) {
    h.insert_or_assign("x-qel-complete-all", "yes");
  } else {
    if (parts.empty())
      return std::unexpected(QelError::client_error("empty parts for complete multipart upload"));
    auto body = complete_parts_json(parts);
    if (!body) return fail(body);
    internal::attach_json_body(r, std::move(*body), false);
  }
  map_insert(h, "x-qel-callback", callback);
  map_insert(h, "x-qel-callback-var", callback_var);
  map_insert(h, "x-qel-if-match", if_match);
  map_insert(h, "If-None-Match", if_none_match);
  if (forbid_overwrite) h.insert_or_assign("x-qel-forbid-overwrite", "true");
  if (auto s = internal::check_header_texts(h); !s) return fail(s);
  if (auto s = internal::set_upload_id(r.query_map(), upload_id); !s) return fail(s);
  return r;
}

Result<Request> AbortMultipartUploadInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Delete, bucket, key);
  if (auto s = internal::set_upload_id(r.query_map(), upload_id); !s) return fail(s);
  return r;
}

// ------------------------------------------------------------ UploadPartCopy

UploadPartCopyInput UploadPartCopyInput::new_input(std::string bucket, std::string key,
                                                   std::string src_bucket, std::string src_key,
                                                   std::string upload_id) {
  UploadPartCopyInput in;
  in.bucket = std::move(bucket);
  in.key = std::move(key);
  in.src_bucket = std::move(src_bucket);
  in.src_key = std::move(src_key);
  in.upload_id = std::move(upload_id);
  return in;
}

Result<Request> UploadPartCopyInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Put, bucket, key);
  auto& h = r.header;
  if (!copy_source_range.empty()) {
    if (copy_source_range.size() < 6 || !copy_source_range.starts_with("bytes="))
      return std::unexpected(QelError::client_error("invalid copy source range format"));
    h.insert_or_assign("x-qel-copy-source-range", copy_source_range);
  } else if (copy_source_range_start >= 0 && copy_source_range_end >= copy_source_range_start) {
    h.insert_or_assign("x-qel-copy-source-range",
                       fmt::format("bytes={}-{}", copy_source_range_start, copy_source_range_end));
  }
  if (auto s = internal::set_copy_source_header(h, {src_bucket, src_key, src_version_id}); !s)
    return fail(s);
  if (auto s = internal::set_copy_source_if_condition_header(
          h, {copy_source_if_match, copy_source_if_none_match, copy_source_if_modified_since,
              copy_source_if_unmodified_since});
      !s)
    return fail(s);
  if (auto s = internal::set_ssec_header(h, {ssec_algorithm, ssec_key, ssec_key_md5}, ""); !s)
    return fail(s);
  if (auto s = internal::set_copy_source_ssec_header(
          h, {copy_source_ssec_algorithm, copy_source_ssec_key, copy_source_ssec_key_md5});
      !s)
    return fail(s);
  if (traffic_limit > 0) h.insert_or_assign("x-qel-traffic-limit", std::to_string(traffic_limit));
  if (auto s = internal::check_header_texts(h); !s) return fail(s);
  if (auto s = internal::set_multipart_upload_query(r.query_map(), upload_id, part_number); !s)
    return fail(s);
  return r;
}

Result<Request> ListMultipartUploadsInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Get, bucket, "");
  auto& q = r.query_map();
  q.insert_or_assign("uploads", "");
  map_insert(q, "prefix", prefix);
  map_insert(q, "delimiter", delimiter);
  map_insert(q, "encoding-type", encoding_type);
  map_insert(q, "key-marker", key_marker);
  map_insert(q, "upload-id-marker", upload_id_marker);
  if (max_uploads >= 0) q.insert_or_assign("max-uploads", std::to_string(max_uploads));
  return r;
}

// ---------------------------------------------------------------- Readers

json::Status read_json(json::Reader& r, UploadedPart& out) {
  return r.read_record("UploadedPart", {
                                           json::field("PartNumber", out.part_number),
                                           json::field("ETag", out.etag),
                                           json::field("Size", out.size),
                                           json::field("LastModified", out.last_modified),
                                       });
}

json::Status read_json(json::Reader& r, CreateMultipartUploadOutput& out) {
  return r.read_record("CreateMultipartUploadOutput",
                       {
                           json::field("Bucket", out.bucket),
                           json::field("Key", out.key),
                           json::field("UploadId", out.upload_id),
                           json::field("EncodingType", out.encoding_type),
                       });
}

json::Status read_json(json::Reader& r, CompleteMultipartUploadOutput& out) {
  return r.read_record("CompleteMultipartUploadOutput",
                       {
                           json::field("Bucket", out.bucket),
                           json::field("Key", out.key),
                           json::field("ETag", out.etag),
                           json::field("Location", out.location),
                           json::field("CompletedParts", out.completed_parts),
                       });
}

json::Status read_json(json::Reader& r, ListedUpload& out) {
  return r.read_record("ListedUpload", {
                                           json::field("Key", out.key),
                                           json::field("UploadId", out.upload_id),
                                           json::field("Owner", out.owner),
                                           json::field("StorageClass", out.storage_class),
                                           json::field("Initiated", out.initiated_text),
                                       });
}

json::Status read_json(json::Reader& r, ListMultipartUploadsOutput& out) {
  return r.read_record("ListMultipartUploadsOutput",
                       {
                           json::field("Bucket", out.bucket),
                           json::field("Prefix", out.prefix),
                           json::field("KeyMarker", out.key_marker),
                           json::field("UploadIdMarker", out.upload_id_marker),
                           json::field("MaxUploads", out.max_uploads),
                           json::field("Delimiter", out.delimiter),
                           json::field("IsTruncated", out.is_truncated),
                           json::field("EncodingType", out.encoding_type),
                           json::field("NextKeyMarker", out.next_key_marker),
                           json::field("NextUploadIdMarker", out.next_upload_id_marker),
                           json::field("CommonPrefixes", out.common_prefixes),
                           json::field("Uploads", out.uploads),
                       });
}

}  // namespace orb_qel_sdk::multipart
