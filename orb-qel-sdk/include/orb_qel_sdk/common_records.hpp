// Response records several operation outputs share, with their JSON readers.
#pragma once

#include <optional>
#include <qel_platform/json.hpp>
#include <string>
#include <vector>

#include "orb_qel_sdk/error.hpp"

namespace orb_qel_sdk::common {

struct Owner {
  std::string id;  // "ID"
  friend bool operator==(const Owner&, const Owner&) = default;
};

struct ListedCommonPrefix {
  std::string prefix;                        // "Prefix"
  std::optional<std::string> last_modified;  // "LastModified" (null: none)
  friend bool operator==(const ListedCommonPrefix&, const ListedCommonPrefix&) = default;
};

// Also the layout of every key-value entry ("Key", "Value").
struct Tag {
  std::string key;
  std::string value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

struct TagSet {
  std::vector<Tag> tags;  // JSON: {"Tags": [{"Key": ..., "Value": ...}, ...]}
  friend bool operator==(const TagSet&, const TagSet&) = default;
};

// The body of a CopyObject or UploadPartCopy answer.
struct TempCopyResult {
  std::string etag;           // "ETag"
  std::string last_modified;  // "LastModified" (RFC 3339 text)
  std::string code;           // "Code"
  std::string message;        // "Message"
  std::string host_id;        // "HostId"
  std::string resource;       // "Resource"
  std::string ec;             // "EC"
  std::string key;            // "Key"
  friend bool operator==(const TempCopyResult&, const TempCopyResult&) = default;
};

// Readers (object or positional-array form, except TagSet). Lists of prefixes
// or tags read as JSON arrays through `Reader::read(std::vector<T>&)`.
qel_platform::json::Status read_json(qel_platform::json::Reader& r, Owner& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListedCommonPrefix& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, Tag& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, TagSet& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, TempCopyResult& out);

// A key-value entry ("Key" and "Value") into the given texts; `name` is the
// record name its errors use ("struct <name>").
qel_platform::json::Status read_key_value(qel_platform::json::Reader& r, std::string_view name,
                                          std::string& key, std::string& value);

}  // namespace orb_qel_sdk::common
