// The functions that turn shared option groups of operation inputs into
// request headers and query parameters, user metadata into "x-qel-meta-"
// headers, and response header values into text.
//
// An empty text means "not set" and writes nothing. Values that go into
// headers unencoded are refused when they hold CR, LF or NUL, so a caller's
// text can never add or split a header line. Every check of a setter runs
// before it writes anything (except that `set_multipart_upload_query` writes
// "uploadId" before it looks at the part number).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/inputs.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::constant {

// Header names (lower case) a caller may not add to a request as extra headers.
inline constexpr std::string_view NOT_ALLOWED_REQUEST_HEADER[] = {
    "content-length",    "host",          "connection", "x-qel-date", "range",
    "transfer-encoding", "authorization", "date",
};

inline constexpr std::string_view META_PREFIX = "x-qel-meta-";

}  // namespace orb_qel_sdk::constant

namespace orb_qel_sdk::internal {

// True when `name`, lower-cased, is one of NOT_ALLOWED_REQUEST_HEADER.
bool is_not_allowed_request_header(std::string_view name) noexcept;

// Inserts a copy of `value` under `name` unless `value` is empty.
void map_insert(std::unordered_map<std::string, std::string>& map, std::string_view name,
                std::string_view value);
// Inserts `value` (moved in) under `name` unless it is empty.
void map_insert_string(std::unordered_map<std::string, std::string>& map, std::string_view name,
                       std::string value);

// UTC date as "%a, %d %b %Y %H:%M:%S GMT", e.g. "Tue, 05 Mar 2024 07:08:09 GMT".
std::string format_http_date(DateTime t);

// True when `value` holds none of CR, LF and NUL.
bool is_safe_header_text(std::string_view value) noexcept;

struct AclOptions {
  std::optional<enumeration::ACLType> acl;
  std::string_view grant_full_control;
  std::string_view grant_read;
  std::string_view grant_read_acp;
  std::string_view grant_write;
  std::string_view grant_write_acp;
};
Result<void> set_acl_header(http::HeaderMap& header, const AclOptions& in);

struct SseOptions {
  std::string_view server_side_encryption;  // "kms" or "AES256"
  std::string_view server_side_encryption_key_id;
};
Result<void> set_sse_header(http::HeaderMap& header, const SseOptions& in);

struct SsecOptions {
  std::string_view ssec_algorithm;  // "AES256"
  std::string_view ssec_key;
  std::string_view ssec_key_md5;
};
// `server_side_encryption` is the request's own SSE algorithm (empty for
// operations that have none).
Result<void> set_ssec_header(http::HeaderMap& header, const SsecOptions& in,
                             std::string_view server_side_encryption);

struct MiscOptions {
  std::optional<enumeration::StorageClassType> storage_class;
  std::string_view website_redirect_location;
};
Result<void> set_misc_header(http::HeaderMap& header, const MiscOptions& in);

struct HttpBasicOptions {
  // Absent for inputs that carry no content length; negative means unknown.
  std::optional<std::int64_t> content_length;
  std::string_view cache_control;
  std::string_view content_type;
  std::string_view content_language;
  std::string_view content_encoding;
  std::string_view content_disposition;
  std::optional<DateTime> expires;
};
Result<void> set_http_basic_header(http::HeaderMap& header, const HttpBasicOptions& in,
                                   bool disable_encoding_meta);

struct IfConditionOptions {
  std::string_view if_match;
  std::string_view if_none_match;
  std::optional<DateTime> if_modified_since;
  std::optional<DateTime> if_unmodified_since;
};
Result<void> set_if_condition_header(http::HeaderMap& header, const IfConditionOptions& in);

struct CopySourceOptions {
  std::string_view src_bucket;
  std::string_view src_key;
  std::string_view src_version_id;
};
Result<void> set_copy_source_header(http::HeaderMap& header, const CopySourceOptions& in);

struct CopySourceSsecOptions {
  std::string_view copy_source_ssec_algorithm;
  std::string_view copy_source_ssec_key;
  std::string_view copy_source_ssec_key_md5;
};
Result<void> set_copy_source_ssec_header(http::HeaderMap& header, const CopySourceSsecOptions& in);

struct CopySourceIfConditionOptions {
  std::string_view copy_source_if_match;
  std::string_view copy_source_if_none_match;
  std::optional<DateTime> copy_source_if_modified_since;
  std::optional<DateTime> copy_source_if_unmodified_since;
};
Result<void> set_copy_source_if_condition_header(http::HeaderMap& header,
                                                 const CopySourceIfConditionOptions& in);

struct DataProcessOptions {
  std::string_view process;
  std::string_view save_bucket;
  std::string_view save_object;
  std::int64_t doc_page = 0;  // written only when above 0
  std::optional<enumeration::DocSrcType> doc_src_type;
  std::optional<enumeration::DocDstType> doc_dst_type;
};
void set_data_process_query(http::QueryMap& query, const DataProcessOptions& in);

struct RewriteResponseOptions {
  std::string_view response_cache_control;
  std::string_view response_content_disposition;
  std::string_view response_content_encoding;
  std::string_view response_content_language;
  std::string_view response_content_type;
  std::optional<DateTime> response_expires;
};
void set_rewrite_response_query(http::QueryMap& query, const RewriteResponseOptions& in);

Result<void> set_upload_id(http::QueryMap& query, std::string_view upload_id);
Result<void> set_multipart_upload_query(http::QueryMap& query, std::string_view upload_id,
                                        std::int64_t part_number);

// User metadata as "x-qel-meta-" headers; none for empty metadata. With
// `disable_encoding_meta` names are kept unencoded (and refused when they
// hold CR, LF or NUL); values are always percent-encoded.
Result<std::optional<http::MetaMap>> trans_meta(
    const std::unordered_map<std::string, std::string>& meta, bool disable_encoding_meta);

// A response header value as text: a copy when every byte is a tab or
// printable ASCII, otherwise the empty text.
std::string trans_header_value(std::string_view value);

}  // namespace orb_qel_sdk::internal
