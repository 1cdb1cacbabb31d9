// Records of the multipart upload: create, upload a part (stream, chunk
// list, file region), complete, abort, list unfinished uploads and fill a
// part by a server-side copy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "orb_qel_sdk/common_records.hpp"
#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/record_support.hpp"
#include "qel_platform/json.hpp"

namespace orb_qel_sdk::multipart {

using internal::Request;
using internal::Result;

// An aggregate with no base class and no virtual functions: operation and trans resemble the
// members of InputDescriptor and InputTranslator by name alone, so generic code reaches them
// through a template or an adapter. Designated initialisers must follow declaration order, so
// moving a field breaks callers that use them.
struct CreateMultipartUploadInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string encoding_type;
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
  std::string tagging;
  std::string if_match;       // sent as "x-qel-if-match"
  std::string if_none_match;  // sent as "If-None-Match"
  std::unordered_map<std::string, std::string> meta;
  // Starts at -1 rather than 0, which keeps an explicit zero distinct from a value nobody set.
  std::int64_t object_expires = -1;
  std::optional<DateTime> expires;
  bool forbid_overwrite = false;
  std::optional<enumeration::ACLType> acl;
  std::optional<enumeration::StorageClassType> storage_class;

  static CreateMultipartUploadInput new_input(std::string bucket, std::string key);
  std::string_view operation() const { return constant::CREATE_MULTIPART_UPLOAD; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct CreateMultipartUploadOutput {
  common::RequestInfo request_info;
  std::string bucket;
  std::string key;
  // Names the upload in each later step: the part, copy, complete and abort inputs carry it in
  // their own upload_id field.
  std::string upload_id;
  std::string encoding_type;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

// Fields shared by the stream, buffer and file variants, which hold this record as a member named
// basic_input instead of deriving from it. It has no operation or trans of its own; the enclosing
// input supplies what applies.
struct UploadPartBasicInput {
  std::shared_ptr<common::DataTransferSender> data_transfer_listener;
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::string content_md5;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::int64_t part_number = 1;
  std::int64_t traffic_limit = 0;
  // Copying the input copies the pointer, so parts built from one template input share a single
  // limiter object. The two listener pointers behave the same way, and all three start null.
  std::shared_ptr<common::RateLimiter> rate_limiter;
  std::shared_ptr<common::AsyncDataTransferSender> async_data_transfer_listener;
};

// A part whose body is a stream, taken out of its slot by the first translation.
struct UploadPartInput {
  using Stream = internal::RequestBody;

  UploadPartBasicInput basic_input;
  // The slot sits behind a shared pointer, so copies of an input share one stream and a
  // translation through one copy empties it for the others. This is also how the const trans can
  // take the body out: it changes the cell, not the record. Sending again needs a fresh
  // set_content, after which earlier copies still point at the old slot. A moved-from input holds
  // a null pointer here.
  std::shared_ptr<internal::TakeOnceCell<Stream>> content =
      std::make_shared<internal::TakeOnceCell<Stream>>();
  std::int64_t content_length = -1;

  static UploadPartInput new_with_part_number(std::string bucket, std::string key,
                                              std::string upload_id, std::int64_t part_number);
  // Puts `body` into a new slot that replaces the previous one.
  void set_content(Stream body);
  std::string_view operation() const { return constant::UPLOAD_PART; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct UploadPartFromBufferInput {
  // Held directly in the record, so the const trans leaves it in place and the same input can be
  // translated again, unlike the take-once stream of UploadPartInput. An empty optional means no
  // content was set, which differs from content of zero bytes.
  std::optional<reader::MultiBytes> content;
  UploadPartBasicInput basic_input;
  std::int64_t content_length = -1;
  // Optional because every 64-bit value, zero included, is a possible checksum and none could mark
  // a missing one. It describes the current `content`: replace or reset it whenever the content
  // changes.
  std::optional<std::uint64_t> content_crc64;  // CRC-64 of `content` when the caller has it

  static UploadPartFromBufferInput new_input(std::string bucket, std::string key,
                                             std::string upload_id);
  void set_content_with_bytes_list(std::vector<reader::Chunk> chunks);
  std::string_view operation() const { return constant::UPLOAD_PART_FROM_BUFFER; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

// Declares no trans, unlike the stream and buffer variants, so it does not fit code that calls the
// synchronous translation. It stores the path, not an open file.
struct UploadPartFromFileInput {
  UploadPartBasicInput basic_input;
  std::string file_path;
  // With part_size this selects the region to send; the defaults cover the whole file. A file of
  // 25 bytes cut into tens uses offsets 0, 10 and 20, and the last part may leave part_size at -1
  // to get the remaining 5.
  std::int64_t offset = 0;
  std::int64_t part_size = -1;  // -1: to the end of the file

  static UploadPartFromFileInput new_input(std::string bucket, std::string key,
                                           std::string upload_id);
  std::string_view operation() const { return constant::UPLOAD_PART_FROM_FILE; }
};

// The part_number and etag here are the two values the complete request lists for the part, so
// keep them until then by copying them into an UploadedPart.
struct UploadPartOutput {
  common::RequestInfo request_info;
  std::int64_t part_number = 0;
  std::string etag;
  std::uint64_t hash_crc64ecma = 0;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

struct UploadedPart {
  std::int64_t part_number = 0;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::string> last_modified;

  // Compares all four fields: two entries with the same number and etag but different sizes are
  // unequal. To look for repeated part numbers, compare part_number itself.
  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};

struct CompleteMultipartUploadInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string upload_id;
  // May be in any order, since complete_parts_json sorts its output and takes the list as const:
  // numbers 3, 1, 2 are written as 1, 2, 3. Two entries numbered 2 are both written, in their
  // order here. Size and last_modified do not go into that JSON.
  std::vector<UploadedPart> parts;
  std::string callback;
  std::string callback_var;
  std::string if_match;       // sent as "x-qel-if-match"
  std::string if_none_match;  // sent as "If-None-Match"
  bool complete_all = false;
  bool forbid_overwrite = false;

  static CompleteMultipartUploadInput new_input(std::string bucket, std::string key,
                                                std::string upload_id);
  std::string_view operation() const { return constant::COMPLETE_MULTIPART_UPLOAD; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct CompleteMultipartUploadOutput {
  common::RequestInfo request_info;
  std::string bucket;
  std::string key;
  std::string etag;
  std::string location;
  // An empty optional means no list, as distinct from a list with no parts.
  std::optional<std::vector<UploadedPart>> completed_parts;
  std::string version_id;
  std::uint64_t hash_crc64ecma = 0;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  std::string callback_result;
};

struct AbortMultipartUploadInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string upload_id;

  std::string_view operation() const { return constant::ABORT_MULTIPART_UPLOAD; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct AbortMultipartUploadOutput {
  common::RequestInfo request_info;
};

// The compact JSON part list of a complete request: the parts ordered by
// part number (stable, duplicates kept), each as "PartNumber" then "ETag".
// Fails with "trans json error" when the writer refuses a text.
Result<std::string> complete_parts_json(const std::vector<UploadedPart>& parts);

// ------------------------------------------------------------ UploadPartCopy

struct UploadPartCopyInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string key;
  std::string upload_id;
  std::string src_bucket;
  std::string src_key;
  std::string src_version_id;
  std::string copy_source_range;
  std::string copy_source_if_match;
  std::string copy_source_if_none_match;
  std::string copy_source_ssec_algorithm;
  std::string copy_source_ssec_key;
  std::string copy_source_ssec_key_md5;
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::int64_t part_number = 1;
  // Both bounds start at -1 because 0 is a real position, the first byte of the source.
  std::int64_t copy_source_range_start = -1;
  std::int64_t copy_source_range_end = -1;
  std::int64_t traffic_limit = 0;
  std::optional<DateTime> copy_source_if_modified_since;
  std::optional<DateTime> copy_source_if_unmodified_since;

  // The upload id comes last here, while in the other factories it is third. All five arguments
  // are strings, so the compiler accepts a wrong order.
  static UploadPartCopyInput new_input(std::string bucket, std::string key, std::string src_bucket,
                                       std::string src_key, std::string upload_id);
  std::string_view operation() const { return constant::UPLOAD_PART_COPY; }
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct UploadPartCopyOutput {
  common::RequestInfo request_info;
  std::int64_t part_number = 0;
  std::string etag;
  // A parsed time, whereas UploadedPart keeps last_modified as text, so the field cannot be
  // assigned across directly.
  std::optional<DateTime> last_modified;
  std::string copy_source_version_id;
  std::string ssec_algorithm;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
};

// ------------------------------------------------------ ListMultipartUploads

struct ListMultipartUploadsInput {
  common::GenericInput generic_input;
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  // To fetch the next page, pass the previous output's next_key_marker here and its
  // next_upload_id_marker in upload_id_marker. Both are needed because one key can have several
  // unfinished uploads, and a page may end between them.
  std::string key_marker;
  std::string upload_id_marker;
  std::string encoding_type;
  std::int64_t max_uploads = -1;

  std::string_view operation() const { return constant::LIST_MULTIPART_UPLOADS; }
  // Cannot fail.
  Result<Request> trans(const config::ConfigHolder& config) const;
};

struct ListedUpload {
  std::string key;
  std::string upload_id;
  common::Owner owner;
  std::optional<enumeration::StorageClassType> storage_class;
  std::optional<std::string> initiated_text;  // "Initiated"
  std::optional<DateTime> initiated;          // set from `initiated_text` by the parser
};

struct ListMultipartUploadsOutput {
  common::RequestInfo request_info;
  std::string bucket;
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
  std::int64_t max_uploads = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string encoding_type;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  std::vector<common::ListedCommonPrefix> common_prefixes;
  std::vector<ListedUpload> uploads;
};

// These overloads are found through the namespace of their record type, so they must stay in this
// one. Each fills `out` in place and reports through the Status, which has to be checked before
// the record is used.
qel_platform::json::Status read_json(qel_platform::json::Reader& r, UploadedPart& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r,
                                     CreateMultipartUploadOutput& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r,
                                     CompleteMultipartUploadOutput& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r, ListedUpload& out);
qel_platform::json::Status read_json(qel_platform::json::Reader& r,
                                     ListMultipartUploadsOutput& out);

}  // namespace orb_qel_sdk::multipart
