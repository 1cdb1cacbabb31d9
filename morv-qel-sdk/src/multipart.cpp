#include "morv_qel_sdk/multipart.hpp"

#include <qel_platform/json.hpp>

namespace morv_qel_sdk::multipart {

namespace json = qel_platform::json;
using common::map_insert;

namespace {

template <class B>
http::HttpRequest<B> start(http::HttpMethod method, std::string_view operation, std::string key) {
  http::HttpRequest<B> r;
  r.method = method;
  r.operation = operation;
  r.key = std::move(key);
  return r;
}

void copy_all(TextMap& into, const TextMap& from) {
  for (const auto& [k, v] : from) into.insert(k, v);
}

// Rate limiter, "Content-MD5", the basic extra headers, upload id and part number.
template <class B>
Result<void> part_common(http::HttpRequest<B>& r, const UploadPartBasicInput& basic) {
  if (basic.rate_limiter) {
    r.request_context.emplace();
    r.request_context->rate_limiter = basic.rate_limiter;
  }
  map_insert(r.header, "Content-MD5", basic.content_md5);
  copy_all(r.header, basic.request_header);
  auto& q = r.query.emplace();
  return internal::set_multipart_upload_query(q, basic);
}

}  // namespace

UploadPartInput UploadPartInput::make(std::string key, std::string upload_id) {
  UploadPartInput in;
  in.basic.key = std::move(key);
  in.basic.upload_id = std::move(upload_id);
  return in;
}

UploadPartFromBufferInput UploadPartFromBufferInput::make(std::string key, std::string upload_id,
                                                          std::int64_t part_number) {
  UploadPartFromBufferInput in;
  in.basic.key = std::move(key);
  in.basic.upload_id = std::move(upload_id);
  in.basic.part_number = part_number;
  return in;
}

UploadPartFromFileInput UploadPartFromFileInput::make(std::string key, std::string upload_id) {
  UploadPartFromFileInput in;
  in.basic.key = std::move(key);
  in.basic.upload_id = std::move(upload_id);
  return in;
}

UploadPartCopyInput UploadPartCopyInput::make(std::string key, std::string src_key,
                                              std::string upload_id, std::int64_t part_number,
                                              std::uint64_t start_offset, std::uint64_t part_size) {
  UploadPartCopyInput in;
  in.key = std::move(key);
  in.src_key = std::move(src_key);
  in.upload_id = std::move(upload_id);
  in.part_number = part_number;
  in.start_offset = start_offset;
  in.part_size = part_size;
  return in;
}

CreateMultipartUploadInput CreateMultipartUploadInput::make(std::string key) {
  CreateMultipartUploadInput in;
  in.key = std::move(key);
  return in;
}

Result<object::VecRequest> CreateMultipartUploadInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Post, "CreateMultipartUpload", key);
  auto& h = r.header;
  if (content_length >= 0) h.insert("Content-Length", std::to_string(content_length));
  map_insert(h, "Content-Type", content_type);
  map_insert(h, "Content-Disposition", content_disposition);
  map_insert(h, "X-Qel-User-Data", user_data);
  map_insert(h, "x-qel-tagging", tagging);
  if (forbid_overwrite) h.insert("x-qel-forbid-overwrite", "true");
  map_insert(h, "x-qel-if-match", if_match);
  r.meta = common::trans_meta(meta);
  copy_all(h, request_header);
  r.query.emplace().insert("uploads", "");
  return r;
}

Result<object::StreamRequest> UploadPartInput::trans() const {
  auto r = start<reader::BoxStream>(http::HttpMethod::Put, "UploadPart", basic.key);
  if (auto s = part_common(r, basic); !s) return std::unexpected(std::move(s.error()));
  if (content) {
    if (auto s = content->take()) r.body.emplace(std::move(s));
  }
  if (content_length >= 0) r.header.insert("Content-Length", std::to_string(content_length));
  return r;
}

Result<object::BytesListRequest> UploadPartFromBufferInput::trans() const {
  auto r = start<reader::BytesListReader>(http::HttpMethod::Put, "UploadPartFromBuffer", basic.key);
  if (auto s = part_common(r, basic); !s) return std::unexpected(std::move(s.error()));
  if (content_length >= 0) r.header.insert("Content-Length", std::to_string(content_length));
  if (content_bytes_list)
    r.body.emplace(reader::new_with_bytes_list(*content_bytes_list));
  else if (content)
    r.body.emplace(reader::new_bytes_list_reader(Bytes::copy_from(content->view())));
  if (r.body && content_length < 0)
    r.header.insert("Content-Length", std::to_string(*r.body->size()));
  copy_all(r.header, request_header);
  return r;
}

asio::awaitable<Result<object::FileRequest>> UploadPartFromFileInput::trans(
    const config::ConfigHolder& config) const {
  auto r = start<reader::FileReader>(http::HttpMethod::Put, "UploadPartFromFile", basic.key);
  if (auto s = part_common(r, basic); !s) co_return std::unexpected(std::move(s.error()));
  if (offset < 0)
    co_return std::unexpected(QelError::client_error("invalid offset for upload part"));
  if (part_size >= 0) {
    r.header.insert("Content-Length", std::to_string(part_size));
    if (!r.request_context) r.request_context.emplace();
    r.request_context->limit_to_length = true;
  }
  if (file_path.empty()) co_return r;
  auto f = co_await reader::FileReader::new_with_offset_and_mode(file_path, offset,
                                                                 config.blocking_file_read);
  if (!f) co_return std::unexpected(std::move(f.error()));
  if (f->limit() && part_size < 0) r.header.insert("Content-Length", std::to_string(*f->limit()));
  r.body.emplace(std::move(*f));
  co_return r;
}

Result<object::VecRequest> UploadPartCopyInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Put, "UploadPartCopy", key);
  auto& q = r.query.emplace();
  if (auto s = internal::set_multipart_upload_query(q, upload_id, part_number); !s)
    return std::unexpected(std::move(s.error()));
  q.insert("startOffset", std::to_string(start_offset));
  q.insert("partSize", std::to_string(part_size));
  map_insert(r.header, "x-qel-copy-source-if-match", copy_source_if_match);
  copy_all(r.header, request_header);
  r.copy_source_key = src_key;
  r.copy_source_version_id = src_version_id;
  return r;
}

Result<object::VecRequest> CompleteMultipartUploadInput::trans() const {
  if (parts.empty())
    return std::unexpected(QelError::client_error("empty parts for complete multipart upload"));
  auto r = start<reader::VecReader>(http::HttpMethod::Post, "CompleteMultipartUpload", key);
  std::string text;
  for (const auto& [number, etag] : parts) {
    if (!text.empty()) text.push_back(',');
    text += std::to_string(number);
    if (!etag.empty()) {
      text.push_back(':');
      text += etag;
    }
  }
  const auto length = text.size();
  r.body.emplace(reader::new_vec_reader(Bytes::copy_from(text)));
  r.header.insert("Content-Length", std::to_string(length));
  map_insert(r.header, "x-qel-if-match", if_match);
  if (forbid_overwrite) r.header.insert("x-qel-forbid-overwrite", "true");
  auto& q = r.query.emplace();
  if (auto s = common::set_upload_id(q, upload_id); !s)
    return std::unexpected(std::move(s.error()));
  return r;
}

Result<object::VecRequest> AbortMultipartUploadInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Delete, "AbortMultipartUpload", key);
  auto& q = r.query.emplace();
  if (auto s = common::set_upload_id(q, upload_id); !s)
    return std::unexpected(std::move(s.error()));
  return r;
}

Result<object::VecRequest> ListMultipartUploadsInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Get, "ListMultipartUploads", "");
  auto& q = r.query.emplace();
  q.insert("uploads", "");
  map_insert(q, "prefix", prefix);
  map_insert(q, "delimiter", delimiter);
  map_insert(q, "key-marker", key_marker);
  map_insert(q, "upload-id-marker", upload_id_marker);
  if (max_uploads >= 0) q.insert("max-uploads", std::to_string(max_uploads));
  map_insert(q, "encoding-type", encoding_type);
  return r;
}

// ------------------------------------------------------------------- answers --

asio::awaitable<Result<CreateMultipartUploadOutput>> parse_create(http::Response response,
                                                                  RequestInfo info) {
  auto doc = co_await internal::parse_json<CreateMultipartUploadOutputSigV1>(std::move(response));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  CreateMultipartUploadOutput out;
  out.upload_id = std::move(doc->payload.upload_id);
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<ListMultipartUploadsOutput>> parse_list_uploads(http::Response response,
                                                                       RequestInfo info) {
  auto doc = co_await internal::parse_json<ListMultipartUploadsOutput>(std::move(response));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  for (auto& u : doc->uploads) {
    if (!u.initiated) continue;
    auto text = std::move(*u.initiated);
    u.initiated.reset();
    auto t = common::parse_date_time_iso8601(text);
    if (!t) co_return std::unexpected(std::move(t.error()));
    u.initiated_time = *t;
  }
  doc->request_info = std::move(info);
  co_return std::move(*doc);
}

Result<UploadPartOutput> parse_part(const std::optional<TextMap>& query,
                                    const http::Response& response, RequestInfo info) {
  auto n = internal::get_map_value_from_str(query, "partNumber", 1);
  if (!n) return std::unexpected(std::move(n.error()));
  UploadPartOutput out;
  out.part_number = *n;
  out.etag = common::get_header_value(response.headers(), "X-Qel-ETag");
  out.request_info = std::move(info);
  return out;
}

Result<UploadPartCopyOutput> parse_part_copy(const std::optional<TextMap>& query,
                                             const http::Response& response, RequestInfo info) {
  auto n = internal::get_map_value_from_str(query, "partNumber", 1);
  if (!n) return std::unexpected(std::move(n.error()));
  UploadPartCopyOutput out;
  out.part_number = *n;
  out.etag = common::get_header_value(response.headers(), "X-Qel-ETag");
  out.copy_source_version_id =
      common::get_header_value(response.headers(), "x-qel-copy-source-version-id");
  out.request_info = std::move(info);
  return out;
}

// ------------------------------------------------------------------- JSON --

object::JsonStatus read_json(json::Reader& r, CreateMultipartUploadOutput& out) {
  return r.read_record("CreateMultipartUploadOutput", {json::field("uploadID", out.upload_id)});
}

object::JsonStatus read_json(json::Reader& r, CreateMultipartUploadOutputSigV1& out) {
  return r.read_record("CreateMultipartUploadOutputSigV1",
                       {json::field("success", out.success), json::field("payload", out.payload)});
}

object::JsonStatus read_json(json::Reader& r, ListedUpload& out) {
  return r.read_record("ListedUpload", {
                                           json::field("Key", out.key),
                                           json::field("UploadId", out.upload_id),
                                           json::field("Owner", out.owner),
                                           json::field("StorageClass", out.storage_class),
                                           json::field("Initiated", out.initiated),
                                       });
}

object::JsonStatus read_json(json::Reader& r, ListMultipartUploadsOutput& out) {
  return r.read_record("ListMultipartUploadsOutput",
                       {
                           json::field("Bucket", out.bucket),
                           json::field("Prefix", out.prefix),
                           json::field("KeyMarker", out.key_marker),
                           json::field("UploadIdMarker", out.upload_id_marker),
                           json::field("MaxUploads", out.max_uploads),
                           json::field("Delimiter", out.delimiter),
                           json::field("IsTruncated", out.is_truncated),
                           json::field("NextKeyMarker", out.next_key_marker),
                           json::field("NextUploadIdMarker", out.next_upload_id_marker),
                           json::field("CommonPrefixes", out.common_prefixes),
                           json::field("EncodingType", out.encoding_type),
                           json::field("Upload", out.uploads),
                       });
}

}  // namespace morv_qel_sdk::multipart
