// Records of the object listing (one page of a bucket's objects): the input
// and its translation, the page read from the JSON answer, its entries and
// their user-metadata items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orb_qel_sdk/common_records.hpp"
#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/record_support.hpp"
#include "qel_platform/json.hpp"

namespace orb_qel_sdk::object {

// One user-metadata entry of a listed object, as the service wrote it.
struct MetaItem {
  std::string key;    // "Key"
  std::string value;  // "Value"

  friend bool operator==(const MetaItem&, const MetaItem&) = default;
};

struct ListObjectsType2Input {
  common::GenericInput generic_input;
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  std::string start_after;
  std::string continuation_token;
  std::string encoding_type;
  std::int64_t max_keys = -1;  // negative: no page size sent
  bool fetch_owner = false;
  bool fetch_meta = false;
  // The listing operation sends exactly one request; never sent to the service.
  bool list_only_once = false;

  std::string_view operation() const { return constant::LIST_OBJECTS_TYPE2; }
  // Cannot fail.
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct ListedObject {
  std::string key;
  std::optional<std::string> last_modified;
  std::string etag;
  std::int64_t size = 0;
  common::Owner owner;
  std::optional<enumeration::StorageClassType> storage_class;
  std::string hash_crc64ecma_text;  // "HashCrc64ecma"
  std::optional<std::vector<MetaItem>> user_meta;
  std::unordered_map<std::string, std::string> meta;  // filled by the listing operation
  std::string object_type;                            // "Type"
  std::optional<std::string> hash_crc32c;
  std::optional<DateTime> last_modified_time;  // filled by the listing operation

  // The CRC-64 of `hash_crc64ecma_text`; 0 for text that is not an
  // unsigned decimal (one leading '+' allowed) or overflows.
  std::uint64_t hash_crc64ecma() const;
};

struct ListObjectsType2Output {
  common::RequestInfo request_info;
  std::string name;
  std::string prefix;
  std::string start_after;
  std::string continuation_token;
  std::int64_t max_keys = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::int64_t key_count = 0;
  std::string next_continuation_token;
  std::vector<common::ListedCommonPrefix> common_prefixes;
  std::vector<ListedObject> contents;
};

// The CRC-64 value of a listing's decimal text (see `ListedObject::hash_crc64ecma`).
std::uint64_t parse_listed_crc64(std::string_view text) noexcept;

// JSON readers (found by argument-dependent lookup).
qel_platform::json::Status read_json(qel_platform::json::Reader& r, MetaItem& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListedObject& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListObjectsType2Output& out);

}  // namespace orb_qel_sdk::object
