// The contract between an operation's input record and its request: the
// traits every input implements, the bucket and key checks, and the names
// of all operations.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <expected>
#include <string_view>
#include <tuple>

#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::config {
struct ConfigHolder;
}

namespace orb_qel_sdk::constant {

// Operation names; each input reports one and its request carries it.
inline constexpr std::string_view GET_OBJECT = "GetObject";
inline constexpr std::string_view HEAD_OBJECT = "HeadObject";
inline constexpr std::string_view GET_FILE_STATUS = "GetFileStatus";
inline constexpr std::string_view PUT_OBJECT = "PutObject";
inline constexpr std::string_view PUT_OBJECT_FROM_BUFFER = "PutObjectFromBuffer";
inline constexpr std::string_view PUT_OBJECT_FROM_FILE = "PutObjectFromFile";
inline constexpr std::string_view APPEND_OBJECT_FROM_BUFFER = "AppendObjectFromBuffer";
inline constexpr std::string_view APPEND_OBJECT_FROM_FILE = "AppendObjectFromFile";
inline constexpr std::string_view MODIFY_OBJECT_FROM_BUFFER = "ModifyObjectFromBuffer";
inline constexpr std::string_view MODIFY_OBJECT_FROM_FILE = "ModifyObjectFromFile";
inline constexpr std::string_view LIST_OBJECTS_TYPE2 = "ListObjectsType2";
inline constexpr std::string_view LIST_OBJECT_VERSIONS = "ListObjectVersions";
inline constexpr std::string_view COPY_OBJECT = "CopyObject";
inline constexpr std::string_view DELETE_OBJECT = "DeleteObject";
inline constexpr std::string_view RENAME_OBJECT = "RenameObject";
inline constexpr std::string_view SET_OBJECT_META = "SetObjectMeta";
inline constexpr std::string_view DELETE_MULTI_OBJECTS = "DeleteMultiObjects";
inline constexpr std::string_view GET_OBJECT_TAGGING = "GetObjectTagging";
inline constexpr std::string_view PUT_OBJECT_TAGGING = "PutObjectTagging";
inline constexpr std::string_view DELETE_OBJECT_TAGGING = "DeleteObjectTagging";
inline constexpr std::string_view HEAD_BUCKET = "HeadBucket";
inline constexpr std::string_view LIST_BUCKETS = "ListBuckets";
inline constexpr std::string_view CREATE_BUCKET = "CreateBucket";
inline constexpr std::string_view DELETE_BUCKET = "DeleteBucket";
inline constexpr std::string_view CREATE_MULTIPART_UPLOAD = "CreateMultipartUpload";
inline constexpr std::string_view UPLOAD_PART = "UploadPart";
inline constexpr std::string_view UPLOAD_PART_FROM_BUFFER = "UploadPartFromBuffer";
inline constexpr std::string_view UPLOAD_PART_FROM_FILE = "UploadPartFromFile";
inline constexpr std::string_view COMPLETE_MULTIPART_UPLOAD = "CompleteMultipartUpload";
inline constexpr std::string_view ABORT_MULTIPART_UPLOAD = "AbortMultipartUpload";
inline constexpr std::string_view UPLOAD_PART_COPY = "UploadPartCopy";
inline constexpr std::string_view LIST_MULTIPART_UPLOADS = "ListMultipartUploads";

// Every operation name an input reports, in table order.
inline constexpr std::array<std::string_view, 32> ALL_OPERATIONS = {
    GET_OBJECT,
    HEAD_OBJECT,
    GET_FILE_STATUS,
    PUT_OBJECT,
    PUT_OBJECT_FROM_BUFFER,
    PUT_OBJECT_FROM_FILE,
    APPEND_OBJECT_FROM_BUFFER,
    APPEND_OBJECT_FROM_FILE,
    MODIFY_OBJECT_FROM_BUFFER,
    MODIFY_OBJECT_FROM_FILE,
    LIST_OBJECTS_TYPE2,
    LIST_OBJECT_VERSIONS,
    COPY_OBJECT,
    DELETE_OBJECT,
    RENAME_OBJECT,
    SET_OBJECT_META,
    DELETE_MULTI_OBJECTS,
    GET_OBJECT_TAGGING,
    PUT_OBJECT_TAGGING,
    DELETE_OBJECT_TAGGING,
    HEAD_BUCKET,
    LIST_BUCKETS,
    CREATE_BUCKET,
    DELETE_BUCKET,
    CREATE_MULTIPART_UPLOAD,
    UPLOAD_PART,
    UPLOAD_PART_FROM_BUFFER,
    UPLOAD_PART_FROM_FILE,
    COMPLETE_MULTIPART_UPLOAD,
    ABORT_MULTIPART_UPLOAD,
    UPLOAD_PART_COPY,
    LIST_MULTIPART_UPLOADS,
};

// The bucket-name pattern: lower-case ASCII letters, digits and '-', whole name.
inline constexpr std::string_view BUCKET_REGEX = "^[a-z0-9-]+$";

}  // namespace orb_qel_sdk::constant

namespace orb_qel_sdk::internal {

template <class T>
using Result = std::expected<T, error::QelError>;

// Implemented by every input record.
class InputDescriptor {
 public:
  virtual ~InputDescriptor() = default;
  virtual std::string_view operation() const = 0;
  // Inputs that name no bucket fail here.
  virtual Result<std::string_view> bucket() const = 0;
  // Inputs that name no key keep this default.
  virtual Result<std::string_view> key() const {
    return std::unexpected(error::QelError::client_error("invoke InputDescriptor.key"));
  }
};

// Turns an input into its request (synchronously).
template <class B>
class InputTranslator {
 public:
  virtual ~InputTranslator() = default;
  virtual Result<http::HttpRequest<B>> trans(const config::ConfigHolder& config) const {
    (void)config;
    return std::unexpected(error::QelError::client_error("invoke InputTranslator.trans"));
  }
};

// Turns an input whose body is a local file into its request.
template <class B>
class AsyncInputTranslator {
 public:
  virtual ~AsyncInputTranslator() = default;
  virtual asio::awaitable<Result<http::HttpRequest<B>>> async_trans(
      const config::ConfigHolder& config) const = 0;
};

// Fills the translator slot an operation does not use; never reached.
template <class B>
class MockAsyncInputTranslator final : public InputDescriptor,
                                       public InputTranslator<B>,
                                       public AsyncInputTranslator<B> {
 public:
  std::string_view operation() const override { return "MockAsyncInputTranslator"; }
  Result<std::string_view> bucket() const override {
    return std::unexpected(error::QelError::client_error("invoke MockAsyncInputTranslator.bucket"));
  }
  asio::awaitable<Result<http::HttpRequest<B>>> async_trans(
      const config::ConfigHolder&) const override {
    co_return std::unexpected(
        error::QelError::client_error("invoke MockAsyncInputTranslator.trans"));
  }
};

// Applies the bucket-name rules (lengths in bytes).
Result<void> check_bucket(std::string_view bucket);

struct CheckedNames {
  std::string_view operation;
  std::string_view bucket;  // as the input gave it, untrimmed
  std::string_view key;
};

// Checks the key (first) and the bucket of an input. With `is_custom_domain`
// the bucket is not checked.
Result<CheckedNames> check_bucket_and_key(const InputDescriptor& input, bool is_custom_domain);

}  // namespace orb_qel_sdk::internal
