// Records of the object version listing (one page of a bucket's object
// versions and delete markers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orb_qel_sdk/listing_records.hpp"

namespace orb_qel_sdk::object {

struct ListObjectVersionsInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string version_id_marker;
  std::string encoding_type;
  std::int64_t max_keys = -1;  // negative: no page size sent
  bool fetch_meta = false;

  std::string_view operation() const { return constant::LIST_OBJECT_VERSIONS; }
  // Cannot fail.
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct ListedObjectVersion {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  bool is_latest = false;
  std::int64_t size = 0;
  common::Owner owner;
  std::optional<enumeration::StorageClassType> storage_class;
  std::string version_id;
  std::string hash_crc64ecma_text;  // "HashCrc64ecma"
  std::optional<std::vector<MetaItem>> user_meta;
  std::unordered_map<std::string, std::string> meta;  // filled by the listing operation
  std::string object_type;                            // "Type"
  std::optional<DateTime> last_modified_time;         // filled by the listing operation

  std::uint64_t hash_crc64ecma() const { return parse_listed_crc64(hash_crc64ecma_text); }
};

struct ListedDeleteMarker {
  std::string key;
  std::optional<std::string> last_modified;
  bool is_latest = false;
  common::Owner owner;
  std::string version_id;
  std::optional<DateTime> last_modified_time;  // filled by the listing operation
};

struct ListObjectVersionsOutput {
  common::RequestInfo request_info;
  std::string name;
  std::string prefix;
  std::string key_marker;
  std::string version_id_marker;
  std::int64_t max_keys = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::string next_key_marker;
  std::string next_version_id_marker;
  std::vector<common::ListedCommonPrefix> common_prefixes;
  std::vector<ListedObjectVersion> versions;
  std::vector<ListedDeleteMarker> delete_markers;
};

qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListedObjectVersion& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListedDeleteMarker& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListObjectVersionsOutput& out);

}  // namespace orb_qel_sdk::object
