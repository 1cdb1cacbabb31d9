// Records of the object operations that change an object without sending
// its data: copy, rename, delete (one or many) and metadata replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/record_support.hpp"
#include "qel_platform/json.hpp"

namespace orb_qel_sdk::object {

struct CopyObjectInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string src_bucket;
  std::string src_key;
  std::string src_version_id;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::string copy_source_if_match;
  std::string copy_source_if_none_match;
  std::string copy_source_ssec_algorithm;
  std::string copy_source_ssec_key;
  std::string copy_source_ssec_key_md5;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::string website_redirect_location;
  std::string if_match;       // sent as "x-qel-if-match"
  std::string if_none_match;  // sent as "If-None-Match"
  std::string tagging;
  std::unordered_map<std::string, std::string> meta;
  std::int64_t traffic_limit = 0;
  std::int64_t object_expires = -1;
  std::optional<DateTime> expires;
  std::optional<DateTime> copy_source_if_modified_since;
  std::optional<DateTime> copy_source_if_unmodified_since;
  bool forbid_overwrite = false;
  std::optional<enumeration::TaggingDirectiveType> tagging_directive;
  std::optional<enumeration::MetadataDirectiveType> metadata_directive;
  std::optional<enumeration::ACLType> acl;
  std::optional<enumeration::StorageClassType> storage_class;

  static CopyObjectInput new_input(std::string bucket, std::string key, std::string src_bucket,
                                   std::string src_key);
  std::string_view operation() const { return constant::COPY_OBJECT; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct CopyObjectOutput {
  common::RequestInfo request_info;
  std::string etag;
  std::optional<DateTime> last_modified;
  std::string version_id;
  std::string copy_source_version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

struct RenameObjectInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string new_key;  // sent as query "name"
  std::string notification_custom_parameters;
  bool recursive_mkdir = false;
  bool forbid_overwrite = false;

  std::string_view operation() const { return constant::RENAME_OBJECT; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct RenameObjectOutput {
  common::RequestInfo request_info;
};

struct DeleteObjectInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string if_match;  // sent as "x-qel-if-match"
  bool recursive = false;
  bool skip_trash = false;

  std::string_view operation() const { return constant::DELETE_OBJECT; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct DeleteObjectOutput {
  common::RequestInfo request_info;
  bool delete_marker = false;
  std::string version_id;
};

struct SetObjectMetaInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::unordered_map<std::string, std::string> meta;
  std::optional<DateTime> expires;
  std::optional<enumeration::MetadataDirectiveType> metadata_directive;

  static SetObjectMetaInput new_input(std::string bucket, std::string key);
  std::string_view operation() const { return constant::SET_OBJECT_META; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct SetObjectMetaOutput {
  common::RequestInfo request_info;
};

struct ObjectTobeDeleted {
  std::string key;
  std::string version_id;  // empty: the current version
};

struct DeleteMultiObjectsInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::vector<ObjectTobeDeleted> objects;
  bool quiet = false;
  bool recursive = false;
  bool skip_trash = false;

  std::string_view operation() const { return constant::DELETE_MULTI_OBJECTS; }
  internal::Result<internal::Request> trans(const config::ConfigHolder& config) const;
};

struct Deleted {
  std::string key;
  std::string version_id;
  bool delete_marker = false;
  std::string delete_marker_version_id;

  friend bool operator==(const Deleted&, const Deleted&) = default;
};

struct DeleteError {
  std::string key;
  std::string version_id;
  std::string code;
  std::string message;

  friend bool operator==(const DeleteError&, const DeleteError&) = default;
};

struct DeleteMultiObjectsOutput {
  common::RequestInfo request_info;
  std::vector<Deleted> deleted;
  std::vector<DeleteError> error;
};

qel_platform::json::Status read_json(qel_platform::json::Reader& r, Deleted& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, DeleteError& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, DeleteMultiObjectsOutput& out);

}  // namespace orb_qel_sdk::object
