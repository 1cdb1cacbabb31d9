#include "morv_qel_sdk/object.hpp"

#include <qel_platform/json.hpp>

namespace morv_qel_sdk::object {

namespace json = qel_platform::json;
using common::map_insert;

namespace {

template <class B>
HttpRequest<B> start(http::HttpMethod method, std::string_view operation, std::string key = {}) {
  HttpRequest<B> r;
  r.method = method;
  r.operation = operation;
  r.key = std::move(key);
  return r;
}

void copy_all(TextMap& into, const TextMap& from) {
  for (const auto& [k, v] : from) into.insert(k, v);
}

void with_limiter(std::optional<http::RequestContext>& ctx, const Limiter& limiter) {
  if (!limiter) return;
  if (!ctx) ctx.emplace();
  ctx->rate_limiter = limiter;
}

std::optional<TextMap> version_query(const std::string& version_id) {
  if (version_id.empty()) return std::nullopt;
  TextMap q;
  q.insert("versionId", version_id);
  return q;
}

void put_common(const PutObjectBasicInput& in, std::optional<http::RequestContext>& ctx, TextMap& h,
                std::optional<TextMap>& meta) {
  with_limiter(ctx, in.rate_limiter);
  if (in.content_length >= 0) h.insert("Content-Length", std::to_string(in.content_length));
  map_insert(h, "Content-Type", in.content_type);
  map_insert(h, "Content-Disposition", in.content_disposition);
  map_insert(h, "X-Qel-User-Data", in.user_data);
  map_insert(h, "x-qel-tagging", in.tagging);
  map_insert(h, "Content-MD5", in.content_md5);
  map_insert(h, "x-qel-if-match", in.if_match);
  if (in.forbid_overwrite) h.insert("x-qel-forbid-overwrite", "true");
  meta = common::trans_meta(in.meta);
  copy_all(h, in.request_header);
}

Result<void> append_common(const AppendObjectBasicInput& in,
                           std::optional<http::RequestContext>& ctx, TextMap& h,
                           std::optional<TextMap>& query) {
  if (in.offset < 0)
    return std::unexpected(QelError::client_error("invalid offset for append object"));
  with_limiter(ctx, in.rate_limiter);
  if (in.pre_hash_crc64ecma != 0) {
    if (!ctx) ctx.emplace();
    ctx->init_crc64 = in.pre_hash_crc64ecma;
  }
  copy_all(h, in.request_header);
  map_insert(h, "Content-Type", in.content_type);
  map_insert(h, "x-qel-if-match", in.if_match);
  if (in.content_length >= 0) h.insert("Content-Length", std::to_string(in.content_length));
  query.emplace();
  query->insert("append", "");
  query->insert("offset", std::to_string(in.offset));
  return {};
}

// The chunk body of a put or append from memory, and its Content-Length when none was given.
void buffer_body(BytesListRequest& r, const std::optional<Bytes>& content,
                 const std::optional<std::vector<Bytes>>& list, std::int64_t content_length) {
  if (list)
    r.body.emplace(reader::new_with_bytes_list(*list));
  else if (content)
    r.body.emplace(reader::new_bytes_list_reader(Bytes::copy_from(content->view())));
  else
    return;
  if (content_length < 0) r.header.insert("Content-Length", std::to_string(*r.body->size()));
}

// The file body of a put or append from a file, and its Content-Length when none was given.
asio::awaitable<Result<void>> file_body(FileRequest& r, const std::string& file_path,
                                        std::int64_t content_length,
                                        const config::ConfigHolder& config) {
  if (file_path.empty()) co_return Result<void>{};
  auto f = co_await reader::FileReader::new_with_mode(file_path, config.blocking_file_read);
  if (!f) co_return std::unexpected(std::move(f.error()));
  if (f->limit() && content_length < 0)
    r.header.insert("Content-Length", std::to_string(*f->limit()));
  r.body.emplace(std::move(*f));
  co_return Result<void>{};
}

// A listing page from its JSON answer, user metadata decoded.
template <class Output, class Response>
asio::awaitable<Result<Output>> parse_listing(http::Response response, RequestInfo info) {
  auto doc = co_await internal::parse_json<Response>(std::move(response));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  Output page = std::move(doc->payload);
  for (auto& o : page.objects) {
    o.meta = decode_meta_items(std::move(o.user_meta));
    o.user_meta.reset();
  }
  page.request_info = std::move(info);
  co_return page;
}

}  // namespace

// ------------------------------------------------------------------ translation --

Result<VecRequest> GetObjectInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Get, "GetObject", key);
  r.body_lender = body_lender;
  with_limiter(r.request_context, rate_limiter);
  if (!range.empty()) {
    if (range.size() < 6 || !range.starts_with("bytes="))
      return std::unexpected(QelError::client_error("invalid range format"));
    r.header.insert("Range", range);
  } else if (range_start >= 0 && range_end >= range_start) {
    r.header.insert("Range", fmt::format("bytes={}-{}", range_start, range_end));
  }
  map_insert(r.header, "x-qel-if-match", if_match);
  copy_all(r.header, request_header);
  r.query.emplace();
  map_insert(*r.query, "versionId", version_id);
  if (!upload_id.empty()) {
    if (auto s = common::set_upload_id(*r.query, upload_id); !s)
      return std::unexpected(std::move(s.error()));
  }
  if (part_number > 0) r.query->insert("partNumber", std::to_string(part_number));
  copy_all(*r.query, request_query);
  return r;
}

Result<VecRequest> HeadObjectInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Head, "HeadObject", key);
  r.query = version_query(version_id);
  copy_all(r.header, request_header);
  return r;
}

Result<VecRequest> DeleteObjectInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Delete, "DeleteObject", key);
  map_insert(r.header, "x-qel-if-match", if_match);
  copy_all(r.header, request_header);
  r.query = version_query(version_id);
  return r;
}

Result<VecRequest> GetFileStatusInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Get, "GetFileStatus", key);
  r.query.emplace();
  r.query->insert("stat", "");
  return r;
}

Result<VecRequest> SetObjectMetaInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Post, "SetObjectMeta", key);
  auto& h = r.header;
  if (content_length >= 0) h.insert("Content-Length", std::to_string(content_length));
  map_insert(h, "Cache-Control", cache_control);
  map_insert(h, "Content-Type", content_type);
  map_insert(h, "Content-Language", content_language);
  map_insert(h, "Content-Encoding", content_encoding);
  if (!content_disposition.empty())
    h.insert("Content-Disposition", common::url_encode_chinese(content_disposition));
  if (expires) h.insert("Expires", qel_platform::format_rfc1123(*expires));
  copy_all(h, request_header);
  r.meta = common::trans_meta(meta);
  r.query.emplace();
  r.query->insert("metadata", "");
  map_insert(*r.query, "versionId", version_id);
  return r;
}

Result<VecRequest> CopyObjectInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Post, "CopyObject", key);
  auto& h = r.header;
  copy_all(h, request_header);
  map_insert(h, "Content-Type", content_type);
  map_insert(h, "Content-Disposition", content_disposition);
  if (forbid_overwrite) h.insert("x-qel-forbid-overwrite", "true");
  map_insert(h, "x-qel-if-match", if_match);
  map_insert(h, "x-qel-copy-source-if-match", copy_source_if_match);
  map_insert(h, "x-qel-metadata-directive", metadata_directive);
  r.meta = common::trans_meta(meta);
  map_insert(h, "x-qel-tagging", tagging);
  r.copy_source_key = src_key;
  r.copy_source_version_id = src_version_id;
  r.query.emplace();
  r.query->insert("copyobject", "");
  return r;
}

Result<VecRequest> ListObjectsType2Input::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Get, "ListObjectsType2");
  auto& q = r.query.emplace();
  map_insert(q, "prefix", prefix);
  map_insert(q, "delimiter", delimiter);
  q.insert("list-type", "2");
  map_insert(q, "start-after", start_after);
  map_insert(q, "continuation-token", continuation_token);
  if (max_keys >= 0) q.insert("max-keys", std::to_string(max_keys));
  if (fetch_meta) q.insert("fetch-meta", "true");
  return r;
}

Result<VecRequest> ListObjectVersionsInput::trans() const {
  auto r = start<reader::VecReader>(http::HttpMethod::Get, "ListObjectVersions");
  auto& q = r.query.emplace();
  q.insert("versions", "");
  map_insert(q, "prefix", prefix);
  map_insert(q, "delimiter", delimiter);
  map_insert(q, "key-marker", key_marker);
  map_insert(q, "version-id-marker", version_id_marker);
  if (max_keys >= 0) q.insert("max-keys", std::to_string(max_keys));
  if (fetch_meta) q.insert("fetch-meta", "true");
  return r;
}

Result<StreamRequest> PutObjectInput::trans() const {
  auto r = start<reader::BoxStream>(http::HttpMethod::Put, "PutObject", key);
  put_common(*this, r.request_context, r.header, r.meta);
  if (content) {
    if (auto s = content->take()) r.body.emplace(std::move(s));
  }
  return r;
}

Result<BytesListRequest> PutObjectFromBufferInput::trans() const {
  auto r = start<reader::BytesListReader>(http::HttpMethod::Put, "PutObjectFromBuffer", key);
  put_common(*this, r.request_context, r.header, r.meta);
  buffer_body(r, content, content_bytes_list, content_length);
  return r;
}

asio::awaitable<Result<FileRequest>> PutObjectFromFileInput::trans(
    const config::ConfigHolder& config) const {
  auto r = start<reader::FileReader>(http::HttpMethod::Put, "PutObjectFromFile", key);
  put_common(*this, r.request_context, r.header, r.meta);
  if (auto b = co_await file_body(r, file_path, content_length, config); !b)
    co_return std::unexpected(std::move(b.error()));
  co_return r;
}

Result<BytesListRequest> AppendObjectFromBufferInput::trans() const {
  auto r = start<reader::BytesListReader>(http::HttpMethod::Post, "AppendObjectFromBuffer", key);
  if (auto s = append_common(*this, r.request_context, r.header, r.query); !s)
    return std::unexpected(s.error());
  buffer_body(r, content, content_bytes_list, content_length);
  return r;
}

asio::awaitable<Result<FileRequest>> AppendObjectFromFileInput::trans(
    const config::ConfigHolder& config) const {
  auto r = start<reader::FileReader>(http::HttpMethod::Post, "AppendObjectFromFile", key);
  if (auto s = append_common(*this, r.request_context, r.header, r.query); !s)
    co_return std::unexpected(s.error());
  if (auto b = co_await file_body(r, file_path, content_length, config); !b)
    co_return std::unexpected(std::move(b.error()));
  co_return r;
}

// ------------------------------------------------------------------- answers --

Result<HeadObjectOutput> HeadObjectOutput::parse_by_header(const http::Response& response,
                                                           RequestInfo info, UserMeta meta) {
  const auto& h = response.headers();
  HeadObjectOutput out;
  out.etag = common::get_header_value(h, "ETag");
  const std::string lm = common::get_header_value(h, "Last-Modified");
  if (!lm.empty()) {
    auto t = qel_platform::parse_rfc2822(lm);
    if (!t)
      return std::unexpected(QelError::client_error_with_cause(
          fmt::format("parse date time error with input {}", lm),
          GenericError(GenericError::Kind::DateTimeParseError,
                       std::string(qel_platform::to_string(t.error())))));
    out.last_modified = *t;
  }
  out.delete_marker = common::get_header_value(h, "x-qel-delete-marker") == "true";
  out.version_id = common::get_header_value(h, "x-qel-version-id");
  auto len = common::get_header_value_from_str<std::int64_t>(h, "Content-Length", -1);
  if (!len) return std::unexpected(std::move(len.error()));
  out.content_length = *len;
  out.content_type = common::get_header_value(h, "Content-Type");
  out.meta = std::move(meta);
  out.request_info = std::move(info);
  return out;
}

asio::awaitable<reader::ChunkResult> GetObjectOutput::next() {
  if (!content) co_return std::optional<Bytes>{};
  co_return co_await content->next();
}

Result<GetObjectOutput> parse_get(http::Response response,
                                  const std::optional<http::RequestContext>& ctx, RequestInfo info,
                                  UserMeta meta) {
  auto head = HeadObjectOutput::parse_by_header(response, std::move(info), std::move(meta));
  if (!head) return std::unexpected(std::move(head.error()));
  GetObjectOutput out;
  static_cast<HeadObjectOutput&>(out) = std::move(*head);
  const bool limit = ctx && ctx->limit_to_length;
  // A body that ends before its declared length ends in an error, never a clean end.
  std::optional<std::uint64_t> declared = response.content_length();
  reader::BoxStream body =
      std::make_shared<reader::InternalReader<reader::BoxStream>>(response.take_body(), declared);
  out.content = std::make_shared<reader::MultifunctionalReader<reader::BoxStream>>(
      std::move(body), nullptr, out.content_length, limit);
  if (ctx && ctx->rate_limiter) out.content->set_rate_limiter(ctx->rate_limiter);
  return out;
}

Result<std::uint64_t> checked_crc64(const http::Response& response,
                                    const std::optional<http::RequestContext>& ctx) {
  auto crc = common::get_header_value_from_str<std::uint64_t>(response.headers(),
                                                              "x-qel-hash-crc64ecma", 0);
  if (!crc) return crc;
  if (ctx && ctx->body_crc64 && *ctx->body_crc64 != *crc)
    return std::unexpected(QelError::client_error(
        fmt::format("expect crc64 {}, actual crc64 {}", *crc, *ctx->body_crc64)));
  return crc;
}

Result<PutObjectOutput> parse_put(const http::Response& response,
                                  const std::optional<http::RequestContext>& ctx,
                                  RequestInfo info) {
  auto crc = checked_crc64(response, ctx);
  if (!crc) return std::unexpected(std::move(crc.error()));
  PutObjectOutput out;
  out.request_info = std::move(info);
  out.etag = common::get_header_value(response.headers(), "ETag");
  out.version_id = common::get_header_value(response.headers(), "x-qel-version-id");
  out.hash_crc64ecma = *crc;
  return out;
}

Result<AppendObjectOutput> parse_append(const http::Response& response,
                                        const std::optional<http::RequestContext>& ctx,
                                        RequestInfo info) {
  auto crc = checked_crc64(response, ctx);
  if (!crc) return std::unexpected(std::move(crc.error()));
  auto next = common::get_header_value_from_str<std::int64_t>(response.headers(),
                                                              "x-qel-next-append-offset", 0);
  if (!next) return std::unexpected(std::move(next.error()));
  AppendObjectOutput out;
  out.request_info = std::move(info);
  out.next_append_offset = *next;
  out.hash_crc64ecma = *crc;
  return out;
}

asio::awaitable<Result<GetFileStatusOutput>> parse_file_status(http::Response response,
                                                               RequestInfo info) {
  auto doc = co_await internal::parse_json<FileStatusDocument>(std::move(response));
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  GetFileStatusOutput out;
  if (doc->last_modified) {
    auto t = common::parse_date_time_iso8601(*doc->last_modified);
    if (!t) co_return std::unexpected(std::move(t.error()));
    out.last_modified = *t;
  }
  out.request_info = std::move(info);
  out.key = std::move(doc->key);
  out.size = doc->size;
  out.crc32 = std::move(doc->crc32);
  out.crc64 = std::move(doc->crc64);
  out.etag = std::move(doc->etag);
  out.file_type = std::move(doc->file_type);
  co_return out;
}

namespace {

// "Success" of a copy answer: an integer, or a boolean read as 1 or 0.
JsonStatus read_success_flag(json::Reader& r, std::optional<std::int64_t>& out) {
  auto kind = r.peek();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != json::Kind::Bool) return r.read(out);
  bool flag = false;
  if (auto s = r.read(flag); !s) return s;
  out = flag ? 1 : 0;
  return {};
}

struct CopyAnswerDocument {
  std::optional<std::int64_t> success;
  std::optional<error::V1Error> error;
};

JsonStatus read_json(json::Reader& r, CopyAnswerDocument& out) {
  return r.read_record("CopyObjectAnswer", {json::field("Success", out.success, read_success_flag),
                                            json::field("error", out.error)});
}

}  // namespace

asio::awaitable<Result<CopyObjectOutput>> parse_copy(http::Response response, RequestInfo info) {
  CopyObjectOutput out;
  out.version_id = common::get_header_value(response.headers(), "x-qel-version-id");
  const auto peer = response.peer();
  auto body = co_await internal::read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto doc = json::read_document<CopyAnswerDocument>(*body);
  if (doc && (doc->success ? *doc->success <= 0 : doc->error.has_value())) {
    error::V1Error detail = std::move(doc->error).value_or(error::V1Error{});
    QelServerError e;
    e.message =
        detail.message.empty() ? "the copy answer reports no success" : std::move(detail.message);
    e.code = std::to_string(info.status_code);
    e.host_id = peer ? http::peer_text(*peer) : std::string();
    e.request_id = std::move(info.request_id);
    e.ec = std::move(detail.ec);
    e.header = std::move(info.header);
    e.status_code = info.status_code;
    co_return std::unexpected(QelError(std::move(e)));
  }
  out.request_info = std::move(info);
  co_return out;
}

asio::awaitable<Result<ListObjectsType2Output>> parse_list_objects(http::Response response,
                                                                   RequestInfo info) {
  return parse_listing<ListObjectsType2Output, ListObjectsType2OutputResponse>(std::move(response),
                                                                               std::move(info));
}

asio::awaitable<Result<ListObjectVersionsOutput>> parse_list_versions(http::Response response,
                                                                      RequestInfo info) {
  return parse_listing<ListObjectVersionsOutput, ListObjectVersionsOutputResponse>(
      std::move(response), std::move(info));
}

UserMeta decode_meta_items(std::optional<std::vector<MetaItem>> items) {
  UserMeta out;
  if (!items) return out;
  static constexpr std::string_view kPrefix = "x-qel-meta-";
  for (auto& item : *items) {
    std::string_view k = item.key;
    if (k.size() > 10 && k.starts_with(kPrefix)) k.remove_prefix(kPrefix.size());
    auto key = internal::percent_decode(k);
    auto value = internal::percent_decode(item.value);
    if (!key || !value) continue;
    for (auto& c : *key)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    out.insert_or_assign(std::move(*key), std::move(*value));
  }
  return out;
}

std::uint64_t parse_crc64_text(std::string_view text) noexcept {
  if (text.starts_with('-')) return 0;
  return common::parse_decimal<std::uint64_t>(text).value_or(0);
}

// ------------------------------------------------------------------- JSON --

JsonStatus read_json(json::Reader& r, MetaItem& out) {
  return r.read_record("MetaItem", {json::field("Key", out.key).alias("key"),
                                    json::field("Value", out.value).alias("value")});
}

JsonStatus read_json(json::Reader& r, ListedObject& out) {
  return r.read_record("ListedObject", {
                                           json::field("key", out.key),
                                           json::field("lastModified", out.last_modified),
                                           json::field("etag", out.etag),
                                           json::field("size", out.size),
                                           json::field("storageClass", out.storage_class),
                                           json::field("hashCrc64ecma", out.hash_crc64ecma_text),
                                           json::field("userMeta", out.user_meta),
                                       });
}

JsonStatus read_json(json::Reader& r, ListObjectsType2Output& out) {
  return r.read_record("ListObjectsType2Output",
                       {
                           json::field("isTruncated", out.is_truncated),
                           json::field("startAfter", out.start_after),
                           json::field("keyCount", out.key_count),
                           json::field("nextContinuationToken", out.next_continuation_token),
                           json::field("commonPrefix", out.common_prefix),
                           json::field("objects", out.objects).null_default(),
                       });
}

JsonStatus read_json(json::Reader& r, ListObjectsType2OutputResponse& out) {
  return r.read_record("ListObjectsType2OutputResponse",
                       {json::field("success", out.success), json::field("payload", out.payload)});
}

JsonStatus read_json(json::Reader& r, ListedObjectVersion& out) {
  return r.read_record("ListedObjectVersion",
                       {
                           json::field("key", out.key),
                           json::field("lastModified", out.last_modified),
                           json::field("etag", out.etag),
                           json::field("isLatest", out.is_latest),
                           json::field("size", out.size),
                           json::field("storageClass", out.storage_class),
                           json::field("versionId", out.version_id),
                           json::field("deleteMarker", out.delete_marker),
                           json::field("hashCrc64ecma", out.hash_crc64ecma_text),
                           json::field("userMeta", out.user_meta),
                       });
}

JsonStatus read_json(json::Reader& r, ListedDeleteMarker& out) {
  return r.read_record("ListedDeleteMarker", {
                                                 json::field("key", out.key),
                                                 json::field("lastModified", out.last_modified),
                                                 json::field("isLatest", out.is_latest),
                                                 json::field("versionId", out.version_id),
                                                 json::field("owner", out.owner),
                                             });
}

JsonStatus read_json(json::Reader& r, ListObjectVersionsOutput& out) {
  return r.read_record("ListObjectVersionsOutput",
                       {
                           json::field("startAfter", out.start_after),
                           json::field("startAfterVersionId", out.start_after_version_id),
                           json::field("commonPrefix", out.common_prefix).null_default(),
                           json::field("objects", out.objects).null_default(),
                           json::field("delimiter", out.delimiter),
                           json::field("encodingType", out.encoding_type),
                           json::field("isTruncated", out.is_truncated),
                           json::field("keyMarker", out.key_marker),
                           json::field("maxKeys", out.max_keys),
                           json::field("nextKeyMarker", out.next_key_marker),
                           json::field("nextVersionIdMarker", out.next_version_id_marker),
                           json::field("prefix", out.prefix),
                           json::field("versionIdMarker", out.version_id_marker),
                           json::field("deleteMarkers", out.delete_markers),
                       });
}

JsonStatus read_json(json::Reader& r, ListObjectVersionsOutputResponse& out) {
  return r.read_record("ListObjectVersionsOutputResponse",
                       {json::field("success", out.success), json::field("payload", out.payload)});
}

JsonStatus read_json(json::Reader& r, FileStatusDocument& out) {
  return r.read_record("GetFileStatusOutput", {
                                                  json::field("Key", out.key),
                                                  json::field("Size", out.size),
                                                  json::field("LastModified", out.last_modified),
                                                  json::field("CRC32", out.crc32),
                                                  json::field("CRC64", out.crc64),
                                                  json::field("ETag", out.etag),
                                                  json::field("Type", out.file_type),
                                              });
}

}  // namespace morv_qel_sdk::object
