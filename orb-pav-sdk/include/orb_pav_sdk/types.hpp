// Records of the file-service operations: inputs, JSON answers (read by the
// strict rules of qel_platform::json) and the response information every
// answer carries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <qel_platform/body_lender.hpp>
#include <qel_platform/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "orb_pav_sdk/body.hpp"
#include "orb_pav_sdk/rate_limiter.hpp"

namespace orb_pav_sdk {

namespace json = qel_platform::json;
using StringMap = std::map<std::string, std::string>;
using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// Request id, status and (visible-ASCII) headers of an answer, names in lower case.
struct ResponseInfo {
  std::string request_id;
  // A map keeps one value per name, so a header that came twice cannot appear here twice. Keys are
  // compared byte for byte, so looking up "ETag" misses an entry stored as "etag".
  std::map<std::string, std::string> headers;
  // 0 is not an HTTP status; it marks a record that has not been filled from an answer.
  std::uint16_t status = 0;

  // The value stored under exactly `name` (lower case).
  std::optional<std::string> header(std::string_view name) const;
};

// A generic JSON value, kept whole.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<std::pair<std::string, JsonValue>>;
  // Whole numbers have two alternatives so that neither sign nor size is lost: -1 needs
  // std::int64_t, 18446744073709551615 needs std::uint64_t, and a double would round many integers
  // beyond 2^53. Object is a vector of pairs, not a map, so it can hold members in their order and
  // repeated names.
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, Array,
               Object>
      v = nullptr;
  // Compares the held alternative first, then the value. A std::int64_t 1 is therefore not equal
  // to a std::uint64_t 1, and two objects with the same members in a different order are unequal.
  bool operator==(const JsonValue&) const = default;
};
json::Status read_json(json::Reader& r, JsonValue& out);

// ---- file data -----------------------------------------------------------

struct PutFileInput {
  // None and 0 mean different things to to_http_body: without a length it does not cut the body,
  // with 0 it cuts the body to nothing.
  std::optional<std::uint64_t> content_length;
  // A body that holds a stream can be read once. to_http_body refuses it, while into_http_body
  // takes the Body over and accepts it.
  Body body;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  StringMap meta;
  // Inputs holding the same limiter draw on one byte budget; two separate limiters do not slow
  // each other. Null unless set.
  std::shared_ptr<RateLimiter> rate_limiter;
  // Has three states, unset, true and false, so check that a value is present before reading it.
  std::optional<bool> auto_index;

  // Works on its own by-value copy, so a caller that moves the input in avoids duplicating it. A
  // limiter already set is replaced, and passing null removes it.
  static PutFileInput with_rate_limiter(PutFileInput input, std::shared_ptr<RateLimiter> limiter) {
    input.rate_limiter = std::move(limiter);
    return input;
  }
};

// One part of a multipart upload. The upload_id ties it to the InitiateMultipartUploadOutput that
// opened the upload, and the etag of its UploadPartOutput goes with the same part_number into a
// CompletedPart.
struct UploadPartInput {
  std::optional<std::uint64_t> content_length;
  Body body;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
  std::shared_ptr<RateLimiter> rate_limiter;
  std::int32_t part_number = 0;
};

struct GetFileInput {
  // A range can be given by numeric ends or as text in `range`. The ends are optional one by one,
  // so an open-ended range can be expressed, and a start of 0 is a real offset rather than "not
  // set".
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> range;
  std::optional<std::string> if_match;
  std::optional<std::string> upload_id;
  // Optional here, unlike in UploadPartInput, because a read need not name a part.
  std::optional<std::int32_t> part_number;
  std::shared_ptr<RateLimiter> rate_limiter;
  // Where the body's bytes may land (the engine's request's; null: the engine's own buffers).
  qel_platform::BodyLenderPtr body_lender;
};

struct HeadFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
};

struct PutFileOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int64_t size = 0;
  std::string etag;
  StringMap meta;
  // Unsigned because a CRC-64 uses all 64 bits; values above 9223372036854775807 would turn
  // negative in a std::int64_t. 0 is the default but also a possible checksum, so it does not
  // prove that none was given.
  std::uint64_t hash_crc64_ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string version_id;
};
json::Status read_json(json::Reader& r, PutFileOutput& o);

struct UploadPartOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int32_t part_number = 0;
  std::string etag;
  std::uint64_t hash_crc64_ecma = 0;
};
json::Status read_json(json::Reader& r, UploadPartOutput& o);

// File metadata read from response headers.
struct FileMetadata {
  std::int64_t size = 0;
  std::string content_type;
  std::string etag;
  std::uint64_t hash_crc64_ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::string file_type;
  std::string storage_class;
  bool is_folder = false;
  StringMap meta;
};

// Inherits the fields so that a result can be passed wherever a FileMetadata reference is taken;
// copying it into a plain FileMetadata drops response_info. It has no read_json overload because
// its data comes from headers, not from a JSON body.
struct HeadFileOutput : FileMetadata {
  ResponseInfo response_info;
};

// ---- multipart -----------------------------------------------------------

struct InitiateMultipartUploadInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  // Unset and an empty map can be told apart here, whereas PutFileInput::meta is a plain map and
  // cannot express the difference.
  std::optional<StringMap> meta;
};

// Pairs a part number with the etag that its upload or copy returned; mixing etags between parts
// would describe a different file.
struct CompletedPart {
  std::int32_t part_number = 0;
  std::string etag;
};

struct CompleteMultipartUploadInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
  // A vector keeps the order and the duplicates the caller puts in, as the type itself neither
  // sorts nor checks the list.
  std::vector<CompletedPart> parts;
};

struct AbortMultipartUploadInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
};

// Fills a part from a file that is already stored, so there is no Body: from_path names the
// source, and file_path with upload_id names the target.
struct UploadPartCopyInput {
  std::optional<std::uint64_t> range_start;
  std::optional<std::uint64_t> range_end;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
  std::string from_path;
  std::optional<std::string> range;
  std::optional<std::string> copy_source_if_match;
  std::int32_t part_number = 0;
};

struct InitiateMultipartUploadOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string upload_id;
};
json::Status read_json(json::Reader& r, InitiateMultipartUploadOutput& o);

struct CompleteMultipartUploadOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int64_t size = 0;
  std::string etag;
  StringMap meta;
  std::uint64_t hash_crc64_ecma = 0;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
json::Status read_json(json::Reader& r, CompleteMultipartUploadOutput& o);

struct AbortMultipartUploadOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
};
json::Status read_json(json::Reader& r, AbortMultipartUploadOutput& o);

struct UploadPartCopyOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int32_t part_number = 0;
  std::string etag;
  std::int64_t updated_at = 0;
  std::string copy_source_version_id;
};
json::Status read_json(json::Reader& r, UploadPartCopyOutput& o);

// ---- files and folders ---------------------------------------------------

struct ListFilesInput {
  std::string instance_id;
  std::string space_id;
  std::optional<std::string> prefix;
  std::optional<std::string> delimiter;
  std::optional<std::int32_t> limit;
  // To fetch the next page, pass the previous answer's next_marker here while its is_truncated is
  // true, and keep the other filters unchanged.
  std::optional<std::string> marker;
  // Returns a vector, so pairs have a fixed order and names may repeat. The order does not affect
  // a signature, since build_canonical_request sorts the query itself.
  QueryPairs to_query_pairs() const;
};

struct DeleteFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> if_match;
};

// There is no target space among the fields, so a rename stays within space_id; CopyFileInput is
// the record that names another space. Overwriting is permitted unless forbid_overwrite is set.
struct RenameFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string new_file_path;
  bool forbid_overwrite = false;
};

struct RenameFolderInput {
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  std::string new_folder_path;
  bool forbid_overwrite = false;
};

struct CopyFileInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string copy_to_space_id;
  std::string copy_to_path;
  bool auto_rename = false;
  std::optional<std::string> copy_source_if_match;
};

struct SetMetaInput {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::optional<std::string> content_type;
  std::optional<StringMap> meta;
  // Optional so that 0 can be given as a real time and still differ from "not given".
  std::optional<std::int64_t> modify_time;
};

// An element of ListFilesOutput::files, which is why it carries no response_info of its own: the
// enclosing answer holds one for the whole page.
struct FileInfo {
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::string file_type;
  std::int64_t size = 0;
  std::string etag;
  std::uint64_t hash_crc64_ecma = 0;
  std::string storage_class;
  StringMap meta;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
json::Status read_json(json::Reader& r, FileInfo& o);

struct FolderInfo {
  std::string folder;
  std::int64_t updated_at = 0;
};
json::Status read_json(json::Reader& r, FolderInfo& o);

struct ListFilesOutput {
  ResponseInfo response_info;
  std::string prefix;
  std::string marker;
  std::int32_t max_keys = 0;
  std::string next_marker;
  std::string delimiter;
  bool is_truncated = false;
  std::vector<FolderInfo> folders;
  std::vector<FileInfo> files;
};
json::Status read_json(json::Reader& r, ListFilesOutput& o);

struct DeleteFolderOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
};
json::Status read_json(json::Reader& r, DeleteFolderOutput& o);

struct RenameFileOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int64_t updated_at = 0;
};
json::Status read_json(json::Reader& r, RenameFileOutput& o);

struct RenameFolderOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string folder_path;
  std::int64_t updated_at = 0;
};
json::Status read_json(json::Reader& r, RenameFolderOutput& o);

struct CopyFileOutput {
  ResponseInfo response_info;
  std::string copy_to_instance_id;
  std::string copy_to_space_id;
  std::string copy_to_file_path;
  // Kept as text rather than an enum, so a status value unknown to this code can still be stored.
  std::string copy_status;
  std::int64_t copy_at = 0;
};
json::Status read_json(json::Reader& r, CopyFileOutput& o);

struct SetMetaOutput {
  ResponseInfo response_info;
  std::string instance_id;
  std::string space_id;
  std::string file_path;
  std::int64_t updated_at = 0;
};
json::Status read_json(json::Reader& r, SetMetaOutput& o);

// ---- spaces --------------------------------------------------------------

struct ListSpacesInput {
  std::string instance_id;
  std::optional<std::int32_t> limit;
  std::optional<std::string> marker;
  std::optional<std::string> owner_type;
  std::optional<std::string> owner_id;
  QueryPairs to_query_pairs() const;
};

struct MetadataConfiguration {
  std::vector<std::string> key_words_metadata_keys;
};
struct SpaceIndex {
  bool index_enabled = false;
  std::optional<MetadataConfiguration> metadata_configuration;
};
struct SpaceQuota {
  // The amounts are strings, not numbers; a caller that wants to compare or add them has to parse
  // them first.
  std::string quota;
  std::string storage_size_quota;
  bool quota_bypass = false;
};
struct SourceSpace {
  std::string space_id;
  std::string name;
  std::string description;
};
struct RecycleBinInfo {
  bool enabled = false;
  std::string trash_prefix;
};
struct SpaceUsageInfo {
  std::string storage_size_used;
};
struct SpaceSearchInfo {
  // Open-ended data, so members are held as generic JsonValue. Being a map, it is ordered by name
  // and has one value per name, unlike JsonValue::Object.
  std::map<std::string, JsonValue> fields;
};
struct SpaceInfo {
  std::string instance_id;
  std::string space_id;
  std::string name;
  std::string display_name;
  std::string description;
  std::string owner_type;
  std::string owner_id;
  StringMap meta;
  // Unset differs from present with defaults: no space_index says nothing about indexing, while a
  // SpaceIndex with index_enabled false says it is off. Test each of these optionals before
  // reading through it.
  std::optional<SpaceIndex> space_index;
  std::optional<SpaceQuota> quota;
  std::optional<SourceSpace> source_space;
  std::optional<RecycleBinInfo> recycle_bin;
  std::optional<SpaceUsageInfo> usage;
  std::optional<SpaceSearchInfo> search;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
json::Status read_json(json::Reader& r, MetadataConfiguration& o);
json::Status read_json(json::Reader& r, SpaceIndex& o);
json::Status read_json(json::Reader& r, SpaceQuota& o);
json::Status read_json(json::Reader& r, SourceSpace& o);
json::Status read_json(json::Reader& r, RecycleBinInfo& o);
json::Status read_json(json::Reader& r, SpaceUsageInfo& o);
json::Status read_json(json::Reader& r, SpaceSearchInfo& o);
json::Status read_json(json::Reader& r, SpaceInfo& o);

struct ListSpacesOutput {
  ResponseInfo response_info;
  std::vector<SpaceInfo> spaces;
  std::string next_marker;
  bool is_truncated = false;
};
json::Status read_json(json::Reader& r, ListSpacesOutput& o);

struct GetSpaceOutput {
  ResponseInfo response_info;
  SpaceInfo space;
};
json::Status read_json(json::Reader& r, GetSpaceOutput& o);

// ---- request bodies ------------------------------------------------------

std::expected<std::string, json::Error> to_json(const InitiateMultipartUploadInput& in);
// Each overload returns either the JSON text or a json::Error, so check the result before using
// the text. Inputs that carry a Body, such as PutFileInput, have no overload.
std::expected<std::string, json::Error> to_json(const CompleteMultipartUploadInput& in);
std::expected<std::string, json::Error> to_json(const UploadPartCopyInput& in);
std::expected<std::string, json::Error> to_json(const RenameFileInput& in);
std::expected<std::string, json::Error> to_json(const RenameFolderInput& in);
std::expected<std::string, json::Error> to_json(const CopyFileInput& in);
std::expected<std::string, json::Error> to_json(const SetMetaInput& in);

}  // namespace orb_pav_sdk
