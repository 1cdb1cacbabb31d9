// Object read, head, put, append and modify records.
#include "orb_qel_sdk/object_records.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/setters.hpp"
#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::object {

namespace {

// An input whose bucket and key live in its `basic_input`, otherwise default.
template <class In>
In with_basic_bucket_and_key(std::string_view bucket, std::string_view key) {
  In in;
  in.basic_input.bucket = std::string(bucket);
  in.basic_input.key = std::string(key);
  return in;
}

using error::QelError;
using http::HttpMethod;
using internal::map_insert;

using internal::new_request;

void insert_decimal(http::HeaderMap& map, std::string_view name, std::int64_t value) {
  map.insert_or_assign(std::string(name), std::to_string(value));
}

// "bytes={start}-{end}" when start >= 0 and end >= start, a valid range text
// unchanged, or the range error.
Result<void> set_range_header(http::HeaderMap& header, std::string_view name, std::string_view text,
                              std::int64_t start, std::int64_t end,
                              std::string_view error_message) {
  if (!text.empty()) {
    if (text.size() < 6 || !text.starts_with("bytes=")) {
      return std::unexpected(QelError::client_error(error_message));
    }
    header.insert_or_assign(std::string(name), std::string(text));
    return {};
  }
  if (start >= 0 && end >= start) {
    header.insert_or_assign(std::string(name), fmt::format("bytes={}-{}", start, end));
  }
  return {};
}

internal::TransferExtras extras(std::shared_ptr<common::RateLimiter> limiter,
                                std::shared_ptr<common::DataTransferSender> blocking,
                                std::shared_ptr<common::AsyncDataTransferSender> async,
                                std::uint64_t pre_crc) {
  return internal::TransferExtras{std::move(limiter), std::move(blocking), std::move(async),
                                  pre_crc};
}

// The headers every put shares, in the order the service expects them.
Result<void> put_headers(Request& r, const PutObjectBasicInput& in, bool disable_encoding_meta) {
  auto& h = r.header;
  if (auto s = internal::set_http_basic_header(
          h,
          {in.content_length, in.cache_control, in.content_type, in.content_language,
           in.content_encoding, in.content_disposition, in.expires},
          disable_encoding_meta);
      !s)
    return s;
  if (auto s = internal::set_acl_header(h, {in.acl, in.grant_full_control, in.grant_read,
                                            in.grant_read_acp, in.grant_write, in.grant_write_acp});
      !s)
    return s;
  if (auto s = internal::set_sse_header(
          h, {in.server_side_encryption, in.server_side_encryption_key_id});
      !s)
    return s;
  if (auto s = internal::set_ssec_header(h, {in.ssec_algorithm, in.ssec_key, in.ssec_key_md5},
                                         in.server_side_encryption);
      !s)
    return s;
  auto meta = internal::trans_meta(in.meta, disable_encoding_meta);
  if (!meta) return std::unexpected(std::move(meta.error()));
  r.meta = std::move(*meta);
  if (auto s = internal::set_misc_header(h, {in.storage_class, in.website_redirect_location}); !s)
    return s;
  map_insert(h, "x-qel-callback", in.callback);
  map_insert(h, "x-qel-callback-var", in.callback_var);
  map_insert(h, "Content-MD5", in.content_md5);
  map_insert(h, "x-qel-content-sha256", in.content_sha256);
  if (in.forbid_overwrite) h.insert_or_assign("x-qel-forbid-overwrite", "true");
  if (in.traffic_limit > 0) insert_decimal(h, "x-qel-traffic-limit", in.traffic_limit);
  map_insert(h, "x-qel-if-match", in.if_match);
  map_insert(h, "If-None-Match", in.if_none_match);
  map_insert(h, "x-qel-tagging", in.tagging);
  if (in.object_expires >= 0) insert_decimal(h, "x-qel-object-expires", in.object_expires);
  map_insert(h, "x-qel-notification-custom-parameters", in.notification_custom_parameters);
  return internal::check_header_texts(h);
}

// A body CRC-64 the caller already computed travels with the request instead of being folded
// again as the body is sent.
void set_body_crc64(Request& r, const std::optional<std::uint64_t>& crc) {
  if (!crc) return;
  if (!r.request_context) r.request_context.emplace();
  r.request_context->body_crc64 = crc;
}

// Body over a chunk list, with "Content-Length" from its total when the
// caller gave no length.
void attach_chunks(Request& r, const std::optional<reader::MultiBytes>& content,
                   std::int64_t content_length) {
  if (!content) return;
  r.body = internal::multi_bytes_body(*content);
  if (content_length < 0) insert_decimal(r.header, "Content-Length", content->total_length());
}

Result<ModifyRequestParts> modify_parts(
    std::int64_t offset, std::int64_t content_length, std::int64_t traffic_limit,
    std::string_view notification, std::string_view if_match,
    const std::shared_ptr<common::AsyncDataTransferSender>& listener, std::uint64_t pre_crc) {
  if (offset < 0)
    return std::unexpected(QelError::client_error("invalid offset for modify object"));
  ModifyRequestParts parts;
  parts.request_context =
      internal::make_request_context(extras(nullptr, nullptr, listener, pre_crc));
  auto& h = parts.header;
  if (content_length >= 0) insert_decimal(h, "Content-Length", content_length);
  if (traffic_limit > 0) insert_decimal(h, "x-qel-traffic-limit", traffic_limit);
  map_insert(h, "x-qel-notification-custom-parameters", notification);
  map_insert(h, "x-qel-if-match", if_match);
  if (auto s = internal::check_header_texts(h); !s) return std::unexpected(std::move(s.error()));
  parts.query.emplace("modify", "");
  parts.query.emplace("offset", std::to_string(offset));
  return parts;
}

// The date of a restore marker, without one closing double quote.
Result<std::optional<DateTime>> restore_date(std::string_view text) {
  if (text.ends_with('"')) text.remove_suffix(1);
  return internal::parse_date_time_rfc1123(text);
}

}  // namespace

// ---------------------------------------------------------------- GetObject

GetObjectInput GetObjectInput::new_input(std::string_view bucket, std::string_view key) {
  GetObjectInput in;
  in.bucket = std::string(bucket);
  in.key = std::string(key);
  return in;
}

Result<Request> GetObjectInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Get, bucket, key);
  r.body_lender = body_lender;
  if (auto ctx = internal::make_request_context(
          extras(rate_limiter, data_transfer_listener, async_data_transfer_listener, 0)))
    r.request_context = std::move(ctx);
  if (auto s = internal::set_if_condition_header(
          r.header, {if_match, if_none_match, if_modified_since, if_unmodified_since});
      !s)
    return std::unexpected(std::move(s.error()));
  if (auto s = internal::set_ssec_header(r.header, {ssec_algorithm, ssec_key, ssec_key_md5}, "");
      !s)
    return std::unexpected(std::move(s.error()));
  if (auto s = set_range_header(r.header, "Range", range, range_start, range_end,
                                "invalid range format");
      !s)
    return std::unexpected(std::move(s.error()));
  if (traffic_limit > 0) insert_decimal(r.header, "x-qel-traffic-limit", traffic_limit);
  if (auto s = internal::check_header_texts(r.header); !s)
    return std::unexpected(std::move(s.error()));
  auto& q = r.query_map();
  map_insert(q, "versionId", version_id);
  map_insert(q, "uploadId", upload_id);
  if (part_number > 0) q.insert_or_assign("partNumber", std::to_string(part_number));
  internal::set_rewrite_response_query(
      q, {response_cache_control, response_content_disposition, response_content_encoding,
          response_content_language, response_content_type, response_expires});
  internal::set_data_process_query(
      q, {process, save_bucket, save_object, doc_page, doc_src_type, doc_dst_type});
  if (q.empty()) r.query.reset();
  return r;
}

// --------------------------------------------------------------- HeadObject

HeadObjectInput HeadObjectInput::new_input(std::string_view bucket, std::string_view key) {
  HeadObjectInput in;
  in.bucket = std::string(bucket);
  in.key = std::string(key);
  return in;
}

Result<Request> HeadObjectInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Head, bucket, key);
  if (!version_id.empty()) r.query_map().insert_or_assign("versionId", version_id);
  if (auto s = internal::set_if_condition_header(
          r.header, {if_match, if_none_match, if_modified_since, if_unmodified_since});
      !s)
    return std::unexpected(std::move(s.error()));
  if (auto s = internal::set_ssec_header(r.header, {ssec_algorithm, ssec_key, ssec_key_md5}, "");
      !s)
    return std::unexpected(std::move(s.error()));
  return r;
}

namespace {

// The headers a head record reads, each found once in a single pass over the response's list.
enum HeadField : std::size_t {
  kEtag,
  kLastModified,
  kLastModifiedNs,
  kDeleteMarker,
  kSsecAlgorithm,
  kSsecKeyMd5,
  kVersionId,
  kWebsiteRedirectLocation,
  kObjectType,
  kHashCrc64ecma,
  kContentLength,
  kCacheControl,
  kContentDisposition,
  kContentEncoding,
  kContentLanguage,
  kContentType,
  kExpires,
  kRestore,
  kRestoreRequestDate,
  kRestoreExpiryDays,
  kRestoreTier,
  kServerSideEncryption,
  kServerSideEncryptionKeyId,
  kStorageClass,
  kReplicationStatus,
  kTaggingCount,
  kSymlinkTargetSize,
  kExpiration,
  kDirectory,
  kHeadFields
};

constexpr http::HeaderNameSet<kHeadFields> kHeadFieldNames(
    std::array<std::string_view, kHeadFields>{
        "ETag",
        "Last-Modified",
        "x-qel-last-modified-ns",
        "x-qel-delete-marker",
        "x-qel-server-side-encryption-customer-algorithm",
        "x-qel-server-side-encryption-customer-key-md5",
        "x-qel-version-id",
        "x-qel-website-redirect-location",
        "x-qel-object-type",
        "x-qel-hash-crc64ecma",
        "Content-Length",
        "Cache-Control",
        "Content-Disposition",
        "Content-Encoding",
        "Content-Language",
        "Content-Type",
        "Expires",
        "x-qel-restore",
        "x-qel-restore-request-date",
        "x-qel-restore-expiry-days",
        "x-qel-restore-tier",
        "x-qel-server-side-encryption",
        "x-qel-server-side-encryption-kms-key-id",
        "x-qel-storage-class",
        "x-qel-replication-status",
        "x-qel-tagging-count",
        "x-qel-symlink-target-size",
        "x-qel-expiration",
        "x-qel-directory",
    });

}  // namespace

// The fields are read in a fixed order: the first unreadable one is the error.
Result<void> HeadObjectOutput::read_headers(HeadObjectOutput& out,
                                            const http::ResponseHeaders& headers) {
  std::array<std::optional<std::string_view>, kHeadFields> found;
  headers.find_each(kHeadFieldNames, found);
  auto text = [&](HeadField f) { return internal::header_text(found[f]); };
  auto date = [&](HeadField f) { return internal::parse_date_time_rfc1123(text(f)); };

  out.etag = text(kEtag);

  auto last_modified = date(kLastModified);
  if (!last_modified) return std::unexpected(std::move(last_modified.error()));
  out.last_modified = *last_modified;

  auto ns = internal::header_number(text(kLastModifiedNs), std::uint64_t{0});
  if (!ns) return std::unexpected(std::move(ns.error()));
  if (*ns != 0 && out.last_modified) {
    out.last_modified_ns = *out.last_modified + std::chrono::seconds(*ns / 1000000000) +
                           std::chrono::nanoseconds(*ns % 1000000000);
  }

  out.delete_marker = text(kDeleteMarker) == "true";
  out.ssec_algorithm = text(kSsecAlgorithm);
  out.ssec_key_md5 = text(kSsecKeyMd5);
  out.version_id = text(kVersionId);
  out.website_redirect_location = text(kWebsiteRedirectLocation);
  out.object_type = text(kObjectType);

  auto crc = internal::header_number(text(kHashCrc64ecma), std::uint64_t{0});
  if (!crc) return std::unexpected(std::move(crc.error()));
  out.hash_crc64ecma = *crc;
  auto length = internal::header_number(text(kContentLength), std::int64_t{-1});
  if (!length) return std::unexpected(std::move(length.error()));
  out.content_length = *length;

  out.cache_control = text(kCacheControl);
  if (const std::string_view disposition = text(kContentDisposition); !disposition.empty()) {
    std::string decoded;
    if (internal::url_decode(disposition, decoded)) out.content_disposition = std::move(decoded);
  }
  out.content_encoding = text(kContentEncoding);
  out.content_language = text(kContentLanguage);
  out.content_type = text(kContentType);

  auto expires = date(kExpires);
  if (!expires) return std::unexpected(std::move(expires.error()));
  out.expires = *expires;

  // Restore state.
  {
    static constexpr std::string_view ongoing = "ongoing-request=\"true\"";
    static constexpr std::string_view finished = "ongoing-request=\"false\", expiry-date=\"";
    const std::string_view restore = internal::trim_space(text(kRestore));
    if (restore == ongoing) {
      RestoreInfo info;
      info.ongoing_request = true;
      RestoreParam param;
      auto request_date = date(kRestoreRequestDate);
      if (!request_date) return std::unexpected(std::move(request_date.error()));
      param.request_date = *request_date;
      auto days = internal::header_number(text(kRestoreExpiryDays), std::int64_t{0});
      if (!days) return std::unexpected(std::move(days.error()));
      param.expiry_days = *days;
      param.tier = enumeration::tier_from(text(kRestoreTier));
      info.restore_param = std::move(param);
      out.restore_info = std::move(info);
    } else if (auto pos = restore.find(finished);
               !restore.empty() && pos != std::string_view::npos) {
      RestoreInfo info;
      auto expiry = restore_date(restore.substr(pos + finished.size()));
      if (!expiry) return std::unexpected(std::move(expiry.error()));
      info.expiry_date = *expiry;
      out.restore_info = std::move(info);
    }
  }

  out.server_side_encryption = text(kServerSideEncryption);
  out.server_side_encryption_key_id = text(kServerSideEncryptionKeyId);
  out.storage_class = enumeration::storage_class_from(text(kStorageClass));
  out.replication_status = enumeration::replication_status_from(text(kReplicationStatus));

  auto tagging = internal::header_number(text(kTaggingCount), std::int64_t{0});
  if (!tagging) return std::unexpected(std::move(tagging.error()));
  out.tagging_count = *tagging;
  auto symlink = internal::header_number(text(kSymlinkTargetSize), std::int64_t{-1});
  if (!symlink) return std::unexpected(std::move(symlink.error()));
  out.symlink_target_size = *symlink;

  out.expiration = text(kExpiration);
  out.is_directory = text(kDirectory) == "true";
  return {};
}

Result<HeadObjectOutput> HeadObjectOutput::parse_by_header(const http::ResponseHeaders& headers,
                                                           common::RequestInfo request_info,
                                                           UserMeta meta) {
  // One record, returned in place on either outcome.
  Result<HeadObjectOutput> out(std::in_place);
  if (auto read = read_headers(*out, headers); !read) {
    out = std::unexpected(std::move(read.error()));
  } else {
    out->meta = std::move(meta);
    out->request_info = std::move(request_info);
  }
  return out;
}

// ------------------------------------------------------------ GetFileStatus

Result<Request> GetFileStatusInput::trans(const config::ConfigHolder&) const {
  Request r = new_request(operation(), HttpMethod::Get, bucket, key);
  r.query_map().insert_or_assign("stat", "");
  return r;
}

qel_platform::json::Status read_json(qel_platform::json::Reader& r, GetFileStatusOutput& out) {
  namespace json = qel_platform::json;
  return r.read_record("GetFileStatusOutput",
                       {
                           json::field("Key", out.key),
                           json::field("Size", out.size),
                           json::field("LastModified", out.last_modified_text),
                           json::field("CRC32", out.crc32),
                           json::field("CRC64", out.crc64),
                           json::field("ETag", out.etag),
                           json::field("Type", out.file_type),
                       });
}

// ---------------------------------------------------------------- PutObject

PutObjectInput PutObjectInput::new_input(std::string_view bucket, std::string_view key) {
  return with_basic_bucket_and_key<PutObjectInput>(bucket, key);
}

void PutObjectInput::set_content(Stream body) {
  content = std::make_shared<internal::TakeOnceCell<Stream>>(std::move(body));
}

Result<Request> PutObjectInput::trans(const config::ConfigHolder& config) const {
  const auto& in = basic_input;
  Request r = new_request(operation(), HttpMethod::Put, in.bucket, in.key);
  if (auto ctx = internal::make_request_context(
          extras(in.rate_limiter, in.data_transfer_listener, in.async_data_transfer_listener, 0)))
    r.request_context = std::move(ctx);
  if (auto s = put_headers(r, in, config.disable_encoding_meta); !s)
    return std::unexpected(std::move(s.error()));
  if (content) {
    if (auto body = content->take(); body && *body) r.body = std::move(*body);
  }
  return r;
}

PutObjectFromBufferInput PutObjectFromBufferInput::new_input(std::string_view bucket,
                                                             std::string_view key) {
  return with_basic_bucket_and_key<PutObjectFromBufferInput>(bucket, key);
}

void PutObjectFromBufferInput::append_content_nocopy(std::vector<std::uint8_t> data) {
  if (!content) content.emplace();
  content->push(reader::Chunk(std::move(data)));
}

void PutObjectFromBufferInput::set_content_with_bytes_list(std::vector<reader::Chunk> chunks) {
  reader::MultiBytes list;
  for (auto& c : chunks) list.push(std::move(c));
  content = std::move(list);
}

Result<Request> PutObjectFromBufferInput::trans(const config::ConfigHolder& config) const {
  const auto& in = basic_input;
  Request r = new_request(operation(), HttpMethod::Put, in.bucket, in.key);
  if (auto ctx = internal::make_request_context(
          extras(in.rate_limiter, in.data_transfer_listener, in.async_data_transfer_listener, 0)))
    r.request_context = std::move(ctx);
  if (auto s = put_headers(r, in, config.disable_encoding_meta); !s)
    return std::unexpected(std::move(s.error()));
  attach_chunks(r, content, in.content_length);
  set_body_crc64(r, content_crc64);
  return r;
}

PutObjectFromFileInput PutObjectFromFileInput::new_input(std::string_view bucket,
                                                         std::string_view key) {
  return with_basic_bucket_and_key<PutObjectFromFileInput>(bucket, key);
}

// --------------------------------------------------------- Append and modify

AppendObjectFromBufferInput AppendObjectFromBufferInput::new_input(std::string_view bucket,
                                                                   std::string_view key) {
  return with_basic_bucket_and_key<AppendObjectFromBufferInput>(bucket, key);
}

void AppendObjectFromBufferInput::set_content_with_bytes_list(std::vector<reader::Chunk> chunks) {
  reader::MultiBytes list;
  for (auto& c : chunks) list.push(std::move(c));
  content = std::move(list);
}

Result<Request> AppendObjectFromBufferInput::trans(const config::ConfigHolder& config) const {
  const auto& in = basic_input;
  if (in.offset < 0)
    return std::unexpected(QelError::client_error("invalid offset for append object"));
  // The request is built as "AppendObject" and named after its body kind once complete.
  Request r = new_request("AppendObject", HttpMethod::Post, in.bucket, in.key);
  if (auto ctx = internal::make_request_context(extras(in.rate_limiter, in.data_transfer_listener,
                                                       in.async_data_transfer_listener,
                                                       in.pre_hash_crc64ecma)))
    r.request_context = std::move(ctx);
  auto& h = r.header;
  if (auto s = internal::set_http_basic_header(
          h,
          {in.content_length, in.cache_control, in.content_type, in.content_language,
           in.content_encoding, in.content_disposition, in.expires},
          config.disable_encoding_meta);
      !s)
    return std::unexpected(std::move(s.error()));
  if (auto s = internal::set_acl_header(h, {in.acl, in.grant_full_control, in.grant_read,
                                            in.grant_read_acp, in.grant_write, in.grant_write_acp});
      !s)
    return std::unexpected(std::move(s.error()));
  auto meta = internal::trans_meta(in.meta, config.disable_encoding_meta);
  if (!meta) return std::unexpected(std::move(meta.error()));
  r.meta = std::move(*meta);
  if (auto s = internal::set_misc_header(h, {in.storage_class, in.website_redirect_location}); !s)
    return std::unexpected(std::move(s.error()));
  if (in.traffic_limit > 0) insert_decimal(h, "x-qel-traffic-limit", in.traffic_limit);
  map_insert(h, "x-qel-if-match", in.if_match);
  map_insert(h, "If-None-Match", in.if_none_match);
  if (in.object_expires >= 0) insert_decimal(h, "x-qel-object-expires", in.object_expires);
  map_insert(h, "x-qel-notification-custom-parameters", in.notification_custom_parameters);
  if (auto s = internal::check_header_texts(h); !s) return std::unexpected(std::move(s.error()));
  auto& q = r.query_map();
  q.insert_or_assign("append", "");
  q.insert_or_assign("offset", std::to_string(in.offset));
  r.operation = std::string(operation());
  attach_chunks(r, content, in.content_length);
  set_body_crc64(r, content_crc64);
  return r;
}

AppendObjectFromFileInput AppendObjectFromFileInput::new_input(std::string_view bucket,
                                                               std::string_view key) {
  return with_basic_bucket_and_key<AppendObjectFromFileInput>(bucket, key);
}

ModifyObjectFromBufferInput ModifyObjectFromBufferInput::new_input(std::string_view bucket,
                                                                   std::string_view key) {
  ModifyObjectFromBufferInput in;
  in.bucket = std::string(bucket);
  in.key = std::string(key);
  return in;
}

void ModifyObjectFromBufferInput::append_content_nocopy(std::vector<std::uint8_t> data) {
  if (!content) content.emplace();
  content->push(reader::Chunk(std::move(data)));
}

Result<Request> ModifyObjectFromBufferInput::trans(const config::ConfigHolder&) const {
  auto parts = modify_parts(offset, content_length, traffic_limit, notification_custom_parameters,
                            if_match, async_data_transfer_listener, pre_hash_crc64ecma);
  if (!parts) return std::unexpected(std::move(parts.error()));
  Request r = new_request(operation(), HttpMethod::Post, bucket, key);
  r.request_context = std::move(parts->request_context);
  r.header = std::move(parts->header);
  r.query = std::move(parts->query);
  attach_chunks(r, content, content_length);
  return r;
}

ModifyObjectFromFileInput ModifyObjectFromFileInput::new_input(std::string_view bucket,
                                                               std::string_view key) {
  ModifyObjectFromFileInput in;
  in.bucket = std::string(bucket);
  in.key = std::string(key);
  return in;
}

Result<ModifyRequestParts> ModifyObjectFromFileInput::inner_trans() const {
  return modify_parts(offset, content_length, traffic_limit, notification_custom_parameters,
                      if_match, async_data_transfer_listener, pre_hash_crc64ecma);
}

}  // namespace orb_qel_sdk::object
