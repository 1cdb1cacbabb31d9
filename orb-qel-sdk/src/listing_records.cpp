// Object listing and version listing records.
#include "orb_qel_sdk/listing_records.hpp"

#include <string>
#include <utility>

#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/setters.hpp"
#include "orb_qel_sdk/version_records.hpp"

namespace orb_qel_sdk::object {

namespace json = qel_platform::json;

std::uint64_t parse_listed_crc64(std::string_view text) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t ListedObject::hash_crc64ecma() const {
  return parse_listed_crc64(hash_crc64ecma_text);
}

internal::Result<internal::Request> ListObjectsType2Input::trans(
    const config::ConfigHolder&) const {
  auto r = internal::new_request<internal::RequestBody>(operation(), bucket, "");
  auto& q = r.query_map();
  // A string moved in: g++ 12 misjudges the bounds of assigning the literal itself.
  q.insert_or_assign("list-type", std::string("2"));
  internal::map_insert(q, "prefix", prefix);
  internal::map_insert(q, "delimiter", delimiter);
  internal::map_insert(q, "encoding-type", encoding_type);
  internal::map_insert(q, "start-after", start_after);
  internal::map_insert(q, "continuation-token", continuation_token);
  if (max_keys >= 0) q.insert_or_assign("max-keys", std::to_string(max_keys));
  if (fetch_meta) q.insert_or_assign("fetch-meta", "true");
  if (fetch_owner) q.insert_or_assign("fetch-owner", "true");
  return r;
}

internal::Result<internal::Request> ListObjectVersionsInput::trans(
    const config::ConfigHolder&) const {
  auto r = internal::new_request<internal::RequestBody>(operation(), bucket, "");
  auto& q = r.query_map();
  q.insert_or_assign("versions", "");
  internal::map_insert(q, "prefix", prefix);
  internal::map_insert(q, "delimiter", delimiter);
  internal::map_insert(q, "encoding-type", encoding_type);
  internal::map_insert(q, "key-marker", key_marker);
  internal::map_insert(q, "version-id-marker", version_id_marker);
  if (max_keys >= 0) q.insert_or_assign("max-keys", std::to_string(max_keys));
  if (fetch_meta) q.insert_or_assign("fetch-meta", "true");
  return r;
}

json::Status read_json(json::Reader& r, MetaItem& out) {
  return r.read_record("MetaItem", {json::field("Key", out.key), json::field("Value", out.value)});
}

json::Status read_json(json::Reader& r, ListedObject& out) {
  return r.read_record("ListedObject", {
                                           json::field("Key", out.key),
                                           json::field("LastModified", out.last_modified),
                                           json::field("ETag", out.etag),
                                           json::field("Size", out.size),
                                           json::field("Owner", out.owner),
                                           json::field("StorageClass", out.storage_class),
                                           json::field("HashCrc64ecma", out.hash_crc64ecma_text),
                                           json::field("UserMeta", out.user_meta),
                                           json::field("Type", out.object_type),
                                           json::field("HashCrc32c", out.hash_crc32c),
                                       });
}

json::Status read_json(json::Reader& r, ListObjectsType2Output& out) {
  return r.read_record("ListObjectsType2Output",
                       {
                           json::field("Name", out.name),
                           json::field("Prefix", out.prefix),
                           json::field("StartAfter", out.start_after),
                           json::field("ContinuationToken", out.continuation_token),
                           json::field("MaxKeys", out.max_keys),
                           json::field("Delimiter", out.delimiter),
                           json::field("IsTruncated", out.is_truncated),
                           json::field("EncodingType", out.encoding_type),
                           json::field("KeyCount", out.key_count),
                           json::field("NextContinuationToken", out.next_continuation_token),
                           json::field("CommonPrefixes", out.common_prefixes),
                           json::field("Contents", out.contents),
                       });
}

json::Status read_json(json::Reader& r, ListedObjectVersion& out) {
  return r.read_record("ListedObjectVersion",
                       {
                           json::field("Key", out.key),
                           json::field("LastModified", out.last_modified),
                           json::field("ETag", out.etag),
                           json::field("IsLatest", out.is_latest),
                           json::field("Size", out.size),
                           json::field("Owner", out.owner),
                           json::field("StorageClass", out.storage_class),
                           json::field("VersionId", out.version_id),
                           json::field("HashCrc64ecma", out.hash_crc64ecma_text),
                           json::field("UserMeta", out.user_meta),
                           json::field("Type", out.object_type),
                       });
}

json::Status read_json(json::Reader& r, ListedDeleteMarker& out) {
  return r.read_record("ListedDeleteMarker", {
                                                 json::field("Key", out.key),
                                                 json::field("LastModified", out.last_modified),
                                                 json::field("IsLatest", out.is_latest),
                                                 json::field("Owner", out.owner),
                                                 json::field("VersionId", out.version_id),
                                             });
}

json::Status read_json(json::Reader& r, ListObjectVersionsOutput& out) {
  return r.read_record("ListObjectVersionsOutput",
                       {
                           json::field("Name", out.name),
                           json::field("Prefix", out.prefix),
                           json::field("KeyMarker", out.key_marker),
                           json::field("VersionIdMarker", out.version_id_marker),
                           json::field("MaxKeys", out.max_keys),
                           json::field("Delimiter", out.delimiter),
                           json::field("IsTruncated", out.is_truncated),
                           json::field("EncodingType", out.encoding_type),
                           json::field("NextKeyMarker", out.next_key_marker),
                           json::field("NextVersionIdMarker", out.next_version_id_marker),
                           json::field("CommonPrefixes", out.common_prefixes),
                           json::field("Versions", out.versions),
                           json::field("DeleteMarkers", out.delete_markers),
                       });
}

}  // namespace orb_qel_sdk::object
