// Records of the multipart operations: inputs with their translation into requests, and outputs
// with their readers of the service's answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "morv_qel_sdk/object.hpp"

namespace morv_qel_sdk::multipart {

using common::TextMap;
using object::Limiter;
using object::MetaMap;
using reader::Bytes;

struct UploadPartBasicInput {
  std::string key;
  std::string upload_id;
  std::string content_md5;
  TextMap request_header;
  std::int64_t part_number = 1;
  Limiter rate_limiter;
};

// A part from the caller's stream; the first translation takes the stream.
struct UploadPartInput {
  UploadPartBasicInput basic;
  std::shared_ptr<object::StreamCell> content = std::make_shared<object::StreamCell>();
  std::int64_t content_length = -1;

  static UploadPartInput make(std::string key, std::string upload_id);
  void set_content(reader::BoxStream stream) {
    content = std::make_shared<object::StreamCell>(std::move(stream));
  }
  Result<object::StreamRequest> trans() const;
};

struct UploadPartFromBufferInput {
  UploadPartBasicInput basic;
  std::optional<Bytes> content;
  std::optional<std::vector<Bytes>> content_bytes_list;  // preferred over `content`
  TextMap request_header;                                // applied last
  std::int64_t content_length = -1;

  static UploadPartFromBufferInput make(std::string key, std::string upload_id,
                                        std::int64_t part_number);
  template <class It>
  void set_content_with_bytes_list(It first, It last) {
    content.reset();
    content_bytes_list.emplace(first, last);
  }
  Result<object::BytesListRequest> trans() const;
};

struct UploadPartFromFileInput {
  UploadPartBasicInput basic;
  std::string file_path;
  std::int64_t offset = 0;
  std::int64_t part_size = -1;

  static UploadPartFromFileInput make(std::string key, std::string upload_id);
  asio::awaitable<Result<object::FileRequest>> trans(const config::ConfigHolder& config) const;
};

struct UploadPartCopyInput {
  std::string key;
  std::string upload_id;
  std::string src_key;
  std::string src_version_id;
  std::string copy_source_if_match;
  TextMap request_header;
  std::int64_t part_number = 1;
  std::uint64_t start_offset = 0;
  std::uint64_t part_size = 0;

  // Note the order: the source key comes before the upload id.
  static UploadPartCopyInput make(std::string key, std::string src_key, std::string upload_id,
                                  std::int64_t part_number, std::uint64_t start_offset,
                                  std::uint64_t part_size);
  Result<object::VecRequest> trans() const;
};

struct CreateMultipartUploadInput {
  std::string key;
  std::string content_disposition;
  std::string content_type;
  std::string user_data;
  std::string tagging;
  std::string if_match;
  MetaMap meta;
  TextMap request_header;
  std::int64_t content_length = -1;
  bool forbid_overwrite = false;

  static CreateMultipartUploadInput make(std::string key);
  Result<object::VecRequest> trans() const;
};

struct CompleteMultipartUploadInput {
  std::string key;
  std::string upload_id;
  std::vector<std::pair<std::int64_t, std::string>>
      parts;  // (part number, ETag), sent in this order
  std::string if_match;
  bool forbid_overwrite = false;
  Result<object::VecRequest> trans() const;
};

struct AbortMultipartUploadInput {
  std::string key;
  std::string upload_id;
  Result<object::VecRequest> trans() const;
};

struct ListMultipartUploadsInput {
  std::string prefix;
  std::string delimiter;
  std::string key_marker;
  std::string upload_id_marker;
  std::string encoding_type;
  std::int64_t max_uploads = -1;
  static ListMultipartUploadsInput make() { return {}; }
  Result<object::VecRequest> trans() const;
};

// --------------------------------------------------------------------- outputs --

struct CreateMultipartUploadOutput {
  RequestInfo request_info;
  std::string upload_id;
};

struct CreateMultipartUploadOutputSigV1 {
  std::int32_t success = 0;
  CreateMultipartUploadOutput payload;
};

struct UploadPartOutput {
  RequestInfo request_info;
  std::int64_t part_number = 0;
  std::string etag;
};

struct UploadPartCopyOutput {
  RequestInfo request_info;
  std::int64_t part_number = 0;
  std::string etag;
  std::string copy_source_version_id;
};

struct CompleteMultipartUploadOutput {
  RequestInfo request_info;
};

struct AbortMultipartUploadOutput {
  RequestInfo request_info;
};

struct ListedUpload {
  std::string key;
  std::string upload_id;
  common::Owner owner;
  std::optional<std::string> storage_class;
  std::optional<std::string> initiated;
  std::optional<qel_platform::UtcDateTime> initiated_time;
};

struct ListMultipartUploadsOutput {
  RequestInfo request_info;
  std::string bucket;
  std::string prefix;
  std::string key_marker;
  std::string upload_id_marker;
  std::int64_t max_uploads = 0;
  std::string delimiter;
  bool is_truncated = false;
  std::string next_key_marker;
  std::string next_upload_id_marker;
  std::vector<common::ListedCommonPrefix> common_prefixes;
  std::optional<std::string> encoding_type;
  std::vector<ListedUpload> uploads;
};

object::JsonStatus read_json(qel_platform::json::Reader& r, CreateMultipartUploadOutput& out);
object::JsonStatus read_json(qel_platform::json::Reader& r, CreateMultipartUploadOutputSigV1& out);
object::JsonStatus read_json(qel_platform::json::Reader& r, ListedUpload& out);
object::JsonStatus read_json(qel_platform::json::Reader& r, ListMultipartUploadsOutput& out);

asio::awaitable<Result<CreateMultipartUploadOutput>> parse_create(http::Response response,
                                                                  RequestInfo info);
asio::awaitable<Result<ListMultipartUploadsOutput>> parse_list_uploads(http::Response response,
                                                                       RequestInfo info);
Result<UploadPartOutput> parse_part(const std::optional<TextMap>& query,
                                    const http::Response& response, RequestInfo info);
Result<UploadPartCopyOutput> parse_part_copy(const std::optional<TextMap>& query,
                                             const http::Response& response, RequestInfo info);

}  // namespace morv_qel_sdk::multipart

namespace morv_qel_sdk::internal {

template <>
struct InputDescriptor<multipart::UploadPartInput> {
  static constexpr std::string_view operation = "UploadPart";
  static Result<std::string_view> key(const multipart::UploadPartInput& in) {
    return std::string_view(in.basic.key);
  }
};
template <>
struct InputDescriptor<multipart::UploadPartFromBufferInput> {
  static constexpr std::string_view operation = "UploadPartFromBuffer";
  static Result<std::string_view> key(const multipart::UploadPartFromBufferInput& in) {
    return std::string_view(in.basic.key);
  }
};
template <>
struct InputDescriptor<multipart::UploadPartFromFileInput> {
  static constexpr std::string_view operation = "UploadPartFromFile";
  static Result<std::string_view> key(const multipart::UploadPartFromFileInput& in) {
    return std::string_view(in.basic.key);
  }
};
MORV_KEYED_INPUT(multipart::UploadPartCopyInput, "UploadPartCopy")
MORV_KEYED_INPUT(multipart::CreateMultipartUploadInput, "CreateMultipartUpload")
MORV_KEYED_INPUT(multipart::CompleteMultipartUploadInput, "CompleteMultipartUpload")
MORV_KEYED_INPUT(multipart::AbortMultipartUploadInput, "AbortMultipartUpload")
MORV_KEYLESS_INPUT(multipart::ListMultipartUploadsInput, "ListMultipartUploads")

template <>
struct OutputParser<multipart::CreateMultipartUploadOutput> {
  template <class Req>
  static asio::awaitable<Result<multipart::CreateMultipartUploadOutput>> parse(
      Req, http::Response response, RequestInfo info, UserMeta, std::uint8_t) {
    co_return co_await multipart::parse_create(std::move(response), std::move(info));
  }
};

template <>
struct OutputParser<multipart::UploadPartOutput> {
  template <class Req>
  static asio::awaitable<Result<multipart::UploadPartOutput>> parse(Req request,
                                                                    http::Response response,
                                                                    RequestInfo info, UserMeta,
                                                                    std::uint8_t) {
    co_return multipart::parse_part(request.query, response, std::move(info));
  }
};

template <>
struct OutputParser<multipart::UploadPartCopyOutput> {
  template <class Req>
  static asio::awaitable<Result<multipart::UploadPartCopyOutput>> parse(Req request,
                                                                        http::Response response,
                                                                        RequestInfo info, UserMeta,
                                                                        std::uint8_t) {
    co_return multipart::parse_part_copy(request.query, response, std::move(info));
  }
};

template <>
struct OutputParser<multipart::CompleteMultipartUploadOutput> {
  template <class Req>
  static asio::awaitable<Result<multipart::CompleteMultipartUploadOutput>> parse(
      Req, http::Response, RequestInfo info, UserMeta, std::uint8_t) {
    multipart::CompleteMultipartUploadOutput out;
    out.request_info = std::move(info);
    co_return out;
  }
};

template <>
struct OutputParser<multipart::AbortMultipartUploadOutput> {
  template <class Req>
  static asio::awaitable<Result<multipart::AbortMultipartUploadOutput>> parse(Req, http::Response,
                                                                              RequestInfo info,
                                                                              UserMeta,
                                                                              std::uint8_t) {
    multipart::AbortMultipartUploadOutput out;
    out.request_info = std::move(info);
    co_return out;
  }
};

template <>
struct OutputParser<multipart::ListMultipartUploadsOutput> {
  template <class Req>
  static asio::awaitable<Result<multipart::ListMultipartUploadsOutput>> parse(
      Req, http::Response response, RequestInfo info, UserMeta, std::uint8_t) {
    co_return co_await multipart::parse_list_uploads(std::move(response), std::move(info));
  }
};

}  // namespace morv_qel_sdk::internal
