// Records of the object read, head, put, append and modify operations:
// inputs, their translation into requests, and the output records with the
// reader of object metadata headers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/record_support.hpp"
#include "orb_qel_sdk/response_headers.hpp"
#include "qel_platform/body_lender.hpp"
#include "qel_platform/json.hpp"

namespace orb_qel_sdk::object {

using internal::Request;
using internal::RequestBody;
using internal::Result;
using UserMeta = std::unordered_map<std::string, std::string>;

// ---------------------------------------------------------------- GetObject

struct GetObjectInput {
  std::shared_ptr<common::DataTransferSender> data_transfer_listener;
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string if_match;
  std::string if_none_match;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string response_cache_control;
  std::string response_content_disposition;
  std::string response_content_encoding;
  std::string response_content_language;
  std::string response_content_type;
  std::string range;
  std::string process;
  std::string save_bucket;
  std::string save_object;
  std::string upload_id;
  std::int64_t range_start = -1;
  std::int64_t range_end = -1;
  std::int64_t traffic_limit = 0;
  std::int64_t doc_page = 0;
  std::shared_ptr<common::RateLimiter> rate_limiter;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
  std::int64_t part_number = -1;
  std::optional<DateTime> if_modified_since;
  std::optional<DateTime> if_unmodified_since;
  std::optional<DateTime> response_expires;
  std::optional<enumeration::DocDstType> doc_dst_type;
  std::optional<enumeration::DocSrcType> doc_src_type;
  // Where the body's bytes may land (the engine's request's; null: the engine's own buffers).
  qel_platform::BodyLenderPtr body_lender;

  static GetObjectInput new_input(std::string_view bucket, std::string_view key);
  std::string_view operation() const { return constant::GET_OBJECT; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

// --------------------------------------------------------------- HeadObject

struct HeadObjectInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string version_id;
  std::string if_match;
  std::string if_none_match;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::optional<DateTime> if_modified_since;
  std::optional<DateTime> if_unmodified_since;

  static HeadObjectInput new_input(std::string_view bucket, std::string_view key);
  std::string_view operation() const { return constant::HEAD_OBJECT; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

// The restore parameters of an object being restored from an archive class.
struct RestoreParam {
  std::optional<DateTime> request_date;
  std::int64_t expiry_days = 0;
  std::optional<enumeration::TierType> tier;

  friend bool operator==(const RestoreParam&, const RestoreParam&) = default;
};

struct RestoreInfo {
  bool ongoing_request = false;
  std::optional<DateTime> expiry_date;
  std::optional<RestoreParam> restore_param;

  friend bool operator==(const RestoreInfo&, const RestoreInfo&) = default;
};

struct HeadObjectOutput {
  common::RequestInfo request_info;
  std::string etag;
  std::optional<DateTime> last_modified;
  std::optional<DateTime> last_modified_ns;
  bool delete_marker = false;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string version_id;
  std::string website_redirect_location;
  std::string object_type;
  std::uint64_t hash_crc64ecma = 0;
  std::int64_t content_length = -1;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::optional<DateTime> expires;
  std::optional<RestoreInfo> restore_info;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::optional<enumeration::StorageClassType> storage_class;
  std::optional<enumeration::ReplicationStatusType> replication_status;
  std::int64_t tagging_count = 0;
  std::int64_t symlink_target_size = -1;
  std::string expiration;
  bool is_directory = false;
  UserMeta meta;

  // Object metadata from the response headers; `request_info` and `meta` are
  // moved in unchanged. The first unreadable header ends the read.
  static Result<HeadObjectOutput> parse_by_header(const http::ResponseHeaders& headers,
                                                  common::RequestInfo request_info, UserMeta meta);
  // The same metadata read into `out` in place (its `request_info` and `meta` are not touched),
  // for a record that holds a head record.
  static Result<void> read_headers(HeadObjectOutput& out, const http::ResponseHeaders& headers);
};

// ------------------------------------------------------------ GetFileStatus

struct GetFileStatusInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;

  std::string_view operation() const { return constant::GET_FILE_STATUS; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct GetFileStatusOutput {
  common::RequestInfo request_info;
  std::optional<DateTime> last_modified;  // set from `last_modified_text` by the parser
  std::string key;
  std::int64_t size = 0;
  std::optional<std::string> last_modified_text;  // "LastModified"
  std::string crc32;
  std::string crc64;
  std::string etag;
  std::string file_type;  // "Type"
};

// ---------------------------------------------------------------- PutObject

struct PutObjectBasicInput {
  std::shared_ptr<common::DataTransferSender> data_transfer_listener;
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string content_md5;
  std::string content_sha256;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::string website_redirect_location;
  std::string callback;
  std::string callback_var;
  std::string if_match;
  std::string if_none_match;
  std::string tagging;
  std::string notification_custom_parameters;
  UserMeta meta;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::int64_t object_expires = -1;
  std::shared_ptr<common::RateLimiter> rate_limiter;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
  std::optional<DateTime> expires;
  bool forbid_overwrite = false;
  std::optional<enumeration::ACLType> acl;
  std::optional<enumeration::StorageClassType> storage_class;
};

// A put whose body is a stream, taken out of its slot by the first translation.
struct PutObjectInput {
  using Stream = internal::RequestBody;

  PutObjectBasicInput basic_input;
  std::shared_ptr<internal::TakeOnceCell<Stream>> content =
      std::make_shared<internal::TakeOnceCell<Stream>>();

  static PutObjectInput new_input(std::string_view bucket, std::string_view key);
  // Puts `body` into a new slot that replaces the previous one.
  void set_content(Stream body);
  std::string_view operation() const { return constant::PUT_OBJECT; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

// A put whose body is a list of in-memory chunks (not consumed by translation).
struct PutObjectFromBufferInput {
  std::optional<reader::MultiBytes> content;
  PutObjectBasicInput basic_input;
  std::optional<std::uint64_t> content_crc64;  // CRC-64 of `content` when the caller has it

  static PutObjectFromBufferInput new_input(std::string_view bucket, std::string_view key);
  // Appends `data` as one more chunk, without copying it.
  void append_content_nocopy(std::vector<std::uint8_t> data);
  // The same for text bytes (copied once into the chunk's storage).
  void append_content_nocopy(const std::string& data) {
    append_content_nocopy(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  // Replaces the chunk list by `chunks`, in order.
  void set_content_with_bytes_list(std::vector<reader::Chunk> chunks);
  std::string_view operation() const { return constant::PUT_OBJECT_FROM_BUFFER; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

// A put whose body is a local file; the client's file translator opens it.
struct PutObjectFromFileInput {
  PutObjectBasicInput basic_input;
  std::string file_path;

  static PutObjectFromFileInput new_input(std::string_view bucket, std::string_view key);
  void set_async_data_transfer_listener(std::shared_ptr<common::AsyncDataTransferSender> sender) {
    basic_input.async_data_transfer_listener = std::move(sender);
  }
  std::string_view operation() const { return constant::PUT_OBJECT_FROM_FILE; }
};

struct PutObjectOutput {
  common::RequestInfo request_info;
  std::string etag;
  std::string version_id;
  std::uint64_t hash_crc64ecma = 0;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::string callback_result;
};

// --------------------------------------------------------- Append and modify

struct AppendObjectBasicInput {
  std::shared_ptr<common::DataTransferSender> data_transfer_listener;
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string cache_control;
  std::string content_disposition;
  std::string content_encoding;
  std::string content_language;
  std::string content_type;
  std::string grant_full_control;
  std::string grant_read;
  std::string grant_read_acp;
  std::string grant_write;
  std::string grant_write_acp;
  std::string website_redirect_location;
  std::string if_match;
  std::string if_none_match;
  std::string notification_custom_parameters;
  UserMeta meta;
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::uint64_t pre_hash_crc64ecma = 0;
  std::int64_t object_expires = -1;
  std::shared_ptr<common::RateLimiter> rate_limiter;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
  std::optional<DateTime> expires;
  std::optional<enumeration::ACLType> acl;
  std::optional<enumeration::StorageClassType> storage_class;
};

struct AppendObjectFromBufferInput {
  std::optional<reader::MultiBytes> content;
  AppendObjectBasicInput basic_input;
  std::optional<std::uint64_t> content_crc64;  // CRC-64 of `content` when the caller has it

  static AppendObjectFromBufferInput new_input(std::string_view bucket, std::string_view key);
  void set_content_with_bytes_list(std::vector<reader::Chunk> chunks);
  std::string_view operation() const { return constant::APPEND_OBJECT_FROM_BUFFER; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct AppendObjectFromFileInput {
  AppendObjectBasicInput basic_input;
  std::string file_path;

  static AppendObjectFromFileInput new_input(std::string_view bucket, std::string_view key);
  std::string_view operation() const { return constant::APPEND_OBJECT_FROM_FILE; }
};

struct ModifyObjectFromBufferInput {
  std::optional<reader::MultiBytes> content;
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string notification_custom_parameters;
  std::string if_match;
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
  std::uint64_t pre_hash_crc64ecma = 0;

  static ModifyObjectFromBufferInput new_input(std::string_view bucket, std::string_view key);
  void append_content_nocopy(std::vector<std::uint8_t> data);
  // The same for text bytes (copied once into the chunk's storage).
  void append_content_nocopy(const std::string& data) {
    append_content_nocopy(std::vector<std::uint8_t>(data.begin(), data.end()));
  }
  std::string_view operation() const { return constant::MODIFY_OBJECT_FROM_BUFFER; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

// The request parts of a file-body modify that the file translator completes.
struct ModifyRequestParts {
  std::optional<http::RequestContext> request_context;
  http::HeaderMap header;
  http::QueryMap query;
};

struct ModifyObjectFromFileInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string notification_custom_parameters;
  std::string if_match;
  std::int64_t offset = 0;
  std::int64_t content_length = -1;
  std::int64_t traffic_limit = 0;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
  std::uint64_t pre_hash_crc64ecma = 0;
  std::string file_path;

  static ModifyObjectFromFileInput new_input(std::string_view bucket, std::string_view key);
  void set_async_data_transfer_listener(std::shared_ptr<common::AsyncDataTransferSender> sender) {
    async_data_transfer_listener = std::move(sender);
  }
  std::string_view operation() const { return constant::MODIFY_OBJECT_FROM_FILE; }
  // Context, headers and query of the request, or the offset error.
  Result<ModifyRequestParts> inner_trans() const;
};

struct AppendObjectOutput {
  common::RequestInfo request_info;
  std::int64_t next_append_offset = 0;
  std::uint64_t hash_crc64ecma = 0;
};

struct ModifyObjectOutput {
  common::RequestInfo request_info;
  std::int64_t next_modify_offset = 0;
  std::uint64_t hash_crc64ecma = 0;
};

// JSON reader (found by argument-dependent lookup).
qel_platform::json::Status read_json(qel_platform::json::Reader& r, GetFileStatusOutput& out);

}  // namespace orb_qel_sdk::object
