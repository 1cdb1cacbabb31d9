// Plain records the core speaks to every storage back end in: objects, listings, buckets,
// results of data operations with their response facts, and the encryption choice.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "orb_qel_sdk/error.hpp"

namespace qelnativeclient_core {

// A UTC date-time with nanosecond precision.
using DateTime = std::chrono::sys_time<std::chrono::nanoseconds>;
// Absent when the back end gave none or gave one that does not parse.
using OptDateTime = std::optional<DateTime>;

// Response headers, name to value, as the SDKs deliver them.
using HeaderMap = orb_qel_sdk::common::ResponseHeaderMap;

// Storage-class codes of the core's records; kStorageClassNone means none given.
using StorageClassCode = std::uint8_t;
inline constexpr StorageClassCode kStorageClassStandard = 0;
inline constexpr StorageClassCode kStorageClassIa = 1;
inline constexpr StorageClassCode kStorageClassArchiveFr = 2;
inline constexpr StorageClassCode kStorageClassIntelligentTiering = 3;
inline constexpr StorageClassCode kStorageClassColdArchive = 4;
inline constexpr StorageClassCode kStorageClassArchive = 5;
inline constexpr StorageClassCode kStorageClassDeepColdArchive = 6;
inline constexpr StorageClassCode kStorageClassNone = 7;

// The name of a storage-class code, or nothing for kStorageClassNone (and unknown codes).
std::optional<std::string_view> storage_class_name(StorageClassCode code) noexcept;

// How a copy or a metadata update treats the existing metadata.
enum class MetadataDirective : std::uint8_t { Copy, Replace, ReplaceNew };
// "COPY", "REPLACE" or "REPLACE_NEW".
std::string_view metadata_directive_text(MetadataDirective d) noexcept;

// Content headers and user metadata of an object; an empty text is not sent.
struct MetaParameters {
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::map<std::string, std::string> user_meta;
  OptDateTime expires;
  std::optional<MetadataDirective> metadata_directive;

  MetaParameters clone() const { return *this; }
  bool operator==(const MetaParameters&) const = default;
};

// Server-side encryption choice handed down with reads and writes.
struct SseCustomer {
  std::string key;
  std::string key_md5;
  bool operator==(const SseCustomer&) const = default;
};
struct SseKms {
  std::string key_id;
  bool operator==(const SseKms&) const = default;
};
struct SseServiceManaged {
  bool operator==(const SseServiceManaged&) const = default;
};
using SSEType = std::variant<SseCustomer, SseKms, SseServiceManaged>;

// Facts of one back-end response.
struct ResponseInfo {
  std::string request_id;
  HeaderMap header;
  std::int64_t status_code = 0;
  bool operator==(const ResponseInfo&) const = default;
};

struct QelObject {
  std::string bucket;
  std::string key;
  std::int64_t size = -1;
  std::string etag;
  std::uint64_t crc64 = 0;
  OptDateTime last_modified;
  std::string object_type;
  StorageClassCode storage_class = kStorageClassNone;
  std::string website_redirect_location;
  MetaParameters meta;

  // Copies the texts; metadata and website redirect location are left empty.
  static QelObject create(std::string_view bucket, std::string_view key, std::int64_t size,
                          std::string_view etag, std::uint64_t crc64, OptDateTime last_modified,
                          std::string_view object_type, StorageClassCode storage_class);

  bool operator==(const QelObject&) const = default;
};

struct QelCommonPrefix {
  std::string prefix;
  OptDateTime last_modified;
  bool operator==(const QelCommonPrefix&) const = default;
};

struct ObjectList {
  std::vector<QelObject> objects;
  std::vector<QelCommonPrefix> common_prefixes;
  std::string next_continuation_token;
  bool is_truncated = false;
};

struct QelVersion {
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string etag;
  std::string object_type;
  MetaParameters meta;
  std::int64_t size = -1;
  std::uint64_t crc64 = 0;
  OptDateTime last_modified;
  bool is_latest = false;
  StorageClassCode storage_class = kStorageClassNone;
};

struct QelDeleteMarker {
  std::string bucket;
  std::string key;
  std::string version_id;
  OptDateTime last_modified;
  bool is_latest = false;
};

struct VersionList {
  std::vector<QelVersion> versions;
  std::vector<QelDeleteMarker> delete_markers;
  std::vector<QelCommonPrefix> common_prefixes;
  std::string next_key_marker;
  std::string next_version_id_marker;
  bool is_truncated = false;
};

struct QelMultipartUpload {
  std::string key;
  std::string upload_id;
};

struct MultipartUploadList {
  std::vector<QelMultipartUpload> uploads;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  bool is_truncated = false;
};

struct QelBucket {
  std::string name;
  std::string creation_date;
  std::string az_redundancy;
  std::string bucket_type;
  std::string project_name;
  bool operator==(const QelBucket&) const = default;
};

struct FileStatus {
  std::string key;
  std::int64_t size = 0;
  OptDateTime last_modified;
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string file_type;
};

struct QelInode {
  std::string bucket;
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  OptDateTime last_modified;
  bool is_file = true;
};

struct NamespaceInfo {
  std::string instance_id;
  std::string namespace_id;
  std::string name;
  std::string owner_type;
  std::string owner_id;
  std::map<std::string, std::string> meta;
};

struct GetResult {
  std::string content_range;
  std::string etag;
  std::uint64_t crc64 = 0;
  std::int64_t size = -1;
};

struct PutResult {
  std::string etag;
  std::uint64_t crc64 = 0;
};

struct AppendResult {
  std::int64_t next_append_offset = 0;
  std::uint64_t crc64 = 0;
};

struct CopyResult {
  std::string etag;
};

struct UploadPartResult {
  std::int64_t part_number = 0;
  std::string etag;
  std::uint64_t crc64 = 0;
};

struct UploadPartCopyResult {
  std::int64_t part_number = 0;
  std::string etag;
};

struct CompleteUploadResult {
  std::string etag;
  std::uint64_t crc64 = 0;
};

// Parses a listed decimal CRC-64 text; an empty, sign-only, non-digit or overflowing text gives 0.
std::uint64_t parse_listed_crc64(std::string_view text) noexcept;

// A millisecond Unix timestamp as a date-time; absent when outside the representable range.
OptDateTime date_time_from_millis(std::int64_t millis) noexcept;

}  // namespace qelnativeclient_core
