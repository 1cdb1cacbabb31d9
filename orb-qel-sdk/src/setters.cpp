#include "orb_qel_sdk/setters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <qel_platform/time.hpp>
#include <utility>

#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::internal {

using error::QelError;
using Map = std::unordered_map<std::string, std::string>;

namespace {

std::unexpected<QelError> fail(std::string_view message) {
  return std::unexpected(QelError::client_error(message));
}

// Refuses the first (name, value) pair whose value would break a header line.
Result<void> check_header_values(
    std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  for (const auto& [name, value] : values) {
    if (!is_safe_header_text(value)) {
      return std::unexpected(
          QelError::client_error(fmt::format("invalid header value for {}", name)));
    }
  }
  return {};
}

void insert_date(Map& map, std::string_view name, const std::optional<DateTime>& t) {
  if (t) map.insert_or_assign(std::string(name), format_http_date(*t));
}

unsigned char ascii_lower(unsigned char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

}  // namespace

bool is_not_allowed_request_header(std::string_view name) noexcept {
  for (std::string_view n : constant::NOT_ALLOWED_REQUEST_HEADER) {
    if (n.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < n.size() && eq; ++i) {
      eq = ascii_lower(static_cast<unsigned char>(name[i])) == static_cast<unsigned char>(n[i]);
    }
    if (eq) return true;
  }
  return false;
}

void map_insert(Map& map, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  map.insert_or_assign(std::string(name), std::string(value));
}

void map_insert_string(Map& map, std::string_view name, std::string value) {
  if (value.empty()) return;
  map.insert_or_assign(std::string(name), std::move(value));
}

bool is_safe_header_text(std::string_view value) noexcept {
  // One pass (find_first_of with a set searches the set once per character).
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string format_http_date(DateTime t) {
  return qel_platform::format_rfc1123(qel_platform::UtcDateTime::from_sys(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(t)));
}

Result<void> set_acl_header(http::HeaderMap& header, const AclOptions& in) {
  if (auto r = check_header_values({{"x-qel-grant-full-control", in.grant_full_control},
                                    {"x-qel-grant-read", in.grant_read},
                                    {"x-qel-grant-read-acp", in.grant_read_acp},
                                    {"x-qel-grant-write", in.grant_write},
                                    {"x-qel-grant-write-acp", in.grant_write_acp}});
      !r)
    return r;
  if (in.acl) map_insert(header, "x-qel-acl", enumeration::as_str(*in.acl));
  map_insert(header, "x-qel-grant-full-control", in.grant_full_control);
  map_insert(header, "x-qel-grant-read", in.grant_read);
  map_insert(header, "x-qel-grant-read-acp", in.grant_read_acp);
  map_insert(header, "x-qel-grant-write", in.grant_write);
  map_insert(header, "x-qel-grant-write-acp", in.grant_write_acp);
  return {};
}

Result<void> set_sse_header(http::HeaderMap& header, const SseOptions& in) {
  if (in.server_side_encryption.empty()) return {};
  if (in.server_side_encryption != "kms" && in.server_side_encryption != "AES256") {
    return fail("invalid encryption-decryption algorithm");
  }
  if (auto r = check_header_values(
          {{"x-qel-server-side-encryption-kms-key-id", in.server_side_encryption_key_id}});
      !r)
    return r;
  map_insert(header, "x-qel-server-side-encryption", in.server_side_encryption);
  map_insert(header, "x-qel-server-side-encryption-kms-key-id", in.server_side_encryption_key_id);
  return {};
}

Result<void> set_ssec_header(http::HeaderMap& header, const SsecOptions& in,
                             std::string_view server_side_encryption) {
  if (in.ssec_algorithm.empty()) return {};
  if (in.ssec_algorithm != "AES256") return fail("invalid encryption-decryption algorithm");
  if (!server_side_encryption.empty()) return fail("both ssec and server side encryption are set");
  if (in.ssec_key.empty() || in.ssec_key_md5.empty()) return fail("empty ssec key or ssec key md5");
  if (auto r =
          check_header_values({{"x-qel-server-side-encryption-customer-key", in.ssec_key},
                               {"x-qel-server-side-encryption-customer-key-md5", in.ssec_key_md5}});
      !r)
    return r;
  header.insert_or_assign("x-qel-server-side-encryption-customer-algorithm", "AES256");
  header.insert_or_assign("x-qel-server-side-encryption-customer-key", std::string(in.ssec_key));
  header.insert_or_assign("x-qel-server-side-encryption-customer-key-md5",
                          std::string(in.ssec_key_md5));
  return {};
}

Result<void> set_misc_header(http::HeaderMap& header, const MiscOptions& in) {
  if (auto r =
          check_header_values({{"x-qel-website-redirect-location", in.website_redirect_location}});
      !r)
    return r;
  if (in.storage_class)
    map_insert(header, "x-qel-storage-class", enumeration::as_str(*in.storage_class));
  map_insert(header, "x-qel-website-redirect-location", in.website_redirect_location);
  return {};
}

Result<void> set_http_basic_header(http::HeaderMap& header, const HttpBasicOptions& in,
                                   bool disable_encoding_meta) {
  std::string disposition;
  if (!in.content_disposition.empty()) {
    disposition = disable_encoding_meta ? std::string(in.content_disposition)
                                        : url_encode_chinese(in.content_disposition);
  }
  if (auto r = check_header_values({{"Cache-Control", in.cache_control},
                                    {"Content-Type", in.content_type},
                                    {"Content-Language", in.content_language},
                                    {"Content-Encoding", in.content_encoding},
                                    {"Content-Disposition", disposition}});
      !r)
    return r;
  if (in.content_length && *in.content_length >= 0) {
    header.insert_or_assign("Content-Length", std::to_string(*in.content_length));
  }
  map_insert(header, "Cache-Control", in.cache_control);
  map_insert(header, "Content-Type", in.content_type);
  map_insert(header, "Content-Language", in.content_language);
  map_insert(header, "Content-Encoding", in.content_encoding);
  map_insert_string(header, "Content-Disposition", std::move(disposition));
  insert_date(header, "Expires", in.expires);
  return {};
}

Result<void> set_if_condition_header(http::HeaderMap& header, const IfConditionOptions& in) {
  if (auto r =
          check_header_values({{"If-Match", in.if_match}, {"If-None-Match", in.if_none_match}});
      !r)
    return r;
  map_insert(header, "If-Match", in.if_match);
  map_insert(header, "If-None-Match", in.if_none_match);
  insert_date(header, "If-Modified-Since", in.if_modified_since);
  insert_date(header, "If-Unmodified-Since", in.if_unmodified_since);
  return {};
}

Result<void> set_copy_source_header(http::HeaderMap& header, const CopySourceOptions& in) {
  if (in.src_key.empty()) return fail("invalid source object name");
  const std::string_view bucket = trim_space(in.src_bucket);
  if (bucket.empty()) return fail("invalid source bucket name");
  std::string value;
  value.reserve(bucket.size() + 1 + in.src_key.size() * 3);
  value.append(bucket);
  value.push_back('/');
  value.append(url_encode_with_safe(in.src_key, "/"));
  if (!in.src_version_id.empty()) {
    value.append("?versionId=");
    value.append(in.src_version_id);
  }
  if (auto r = check_header_values({{"x-qel-copy-source", value}}); !r) return r;
  map_insert_string(header, "x-qel-copy-source", std::move(value));
  return {};
}

Result<void> set_copy_source_ssec_header(http::HeaderMap& header, const CopySourceSsecOptions& in) {
  if (in.copy_source_ssec_algorithm.empty()) return {};
  if (in.copy_source_ssec_algorithm != "AES256")
    return fail("invalid copy source encryption-decryption algorithm");
  if (in.copy_source_ssec_key.empty() || in.copy_source_ssec_key_md5.empty()) {
    return fail("empty copy source ssec key or ssec key md5");
  }
  if (auto r = check_header_values(
          {{"x-qel-copy-source-server-side-encryption-customer-key", in.copy_source_ssec_key},
           {"x-qel-copy-source-server-side-encryption-customer-key-md5",
            in.copy_source_ssec_key_md5}});
      !r)
    return r;
  header.insert_or_assign("x-qel-copy-source-server-side-encryption-customer-algorithm", "AES256");
  header.insert_or_assign("x-qel-copy-source-server-side-encryption-customer-key",
                          std::string(in.copy_source_ssec_key));
  header.insert_or_assign("x-qel-copy-source-server-side-encryption-customer-key-md5",
                          std::string(in.copy_source_ssec_key_md5));
  return {};
}

Result<void> set_copy_source_if_condition_header(http::HeaderMap& header,
                                                 const CopySourceIfConditionOptions& in) {
  if (auto r =
          check_header_values({{"x-qel-copy-source-if-match", in.copy_source_if_match},
                               {"x-qel-copy-source-if-none-match", in.copy_source_if_none_match}});
      !r)
    return r;
  map_insert(header, "x-qel-copy-source-if-match", in.copy_source_if_match);
  map_insert(header, "x-qel-copy-source-if-none-match", in.copy_source_if_none_match);
  insert_date(header, "x-qel-copy-source-if-modified-since", in.copy_source_if_modified_since);
  insert_date(header, "x-qel-copy-source-if-unmodified-since", in.copy_source_if_unmodified_since);
  return {};
}

void set_data_process_query(http::QueryMap& query, const DataProcessOptions& in) {
  map_insert(query, "x-qel-process", in.process);
  map_insert(query, "x-qel-save-bucket", in.save_bucket);
  map_insert(query, "x-qel-save-object", in.save_object);
  if (in.doc_page > 0) query.insert_or_assign("x-qel-doc-page", std::to_string(in.doc_page));
  if (in.doc_src_type)
    map_insert(query, "x-qel-doc-src-type", enumeration::as_str(*in.doc_src_type));
  if (in.doc_dst_type)
    map_insert(query, "x-qel-doc-dst-type", enumeration::as_str(*in.doc_dst_type));
}

void set_rewrite_response_query(http::QueryMap& query, const RewriteResponseOptions& in) {
  map_insert(query, "response-cache-control", in.response_cache_control);
  if (!in.response_content_disposition.empty()) {
    query.insert_or_assign("response-content-disposition",
                           url_encode_chinese(in.response_content_disposition));
  }
  map_insert(query, "response-content-encoding", in.response_content_encoding);
  map_insert(query, "response-content-language", in.response_content_language);
  map_insert(query, "response-content-type", in.response_content_type);
  insert_date(query, "response-expires", in.response_expires);
}

Result<void> set_upload_id(http::QueryMap& query, std::string_view upload_id) {
  if (upload_id.empty()) return fail("empty upload id");
  query.insert_or_assign("uploadId", std::string(upload_id));
  return {};
}

Result<void> set_multipart_upload_query(http::QueryMap& query, std::string_view upload_id,
                                        std::int64_t part_number) {
  if (auto r = set_upload_id(query, upload_id); !r) return r;
  if (part_number < 0) return fail("invalid part number");
  query.insert_or_assign("partNumber", std::to_string(part_number));
  return {};
}

Result<std::optional<http::MetaMap>> trans_meta(
    const std::unordered_map<std::string, std::string>& meta, bool disable_encoding_meta) {
  if (meta.empty()) return std::optional<http::MetaMap>{};
  http::MetaMap out;
  out.reserve(meta.size());
  for (const auto& [name, value] : meta) {
    if (name.empty()) continue;
    const bool has_prefix = name.starts_with(constant::META_PREFIX);
    std::string header_name;
    if (disable_encoding_meta) {
      if (!is_safe_header_text(name)) return fail("invalid meta name");
      header_name = has_prefix ? name : std::string(constant::META_PREFIX) + name;
    } else {
      header_name = has_prefix
                        ? url_encode_with_safe(name, "")
                        : std::string(constant::META_PREFIX) + url_encode_with_safe(name, "");
    }
    out.insert_or_assign(std::move(header_name), url_encode_with_safe(value, ""));
  }
  return std::optional<http::MetaMap>(std::move(out));
}

std::string trans_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return {};
  }
  return std::string(value);
}

}  // namespace orb_qel_sdk::internal
