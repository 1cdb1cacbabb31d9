// The one interface through which the core reaches storage. Three adapters implement it (the
// public-cloud, the file-service and the internal back end); the core client, its streams and
// engines hold the back end only as a shared UniClient. Also here: the request-rate-limiter
// choice handed to data operations and the body types of the interface.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orb_qel_sdk/enums.hpp"
#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/rate_limiter.hpp"
#include "qel_platform/bytes.hpp"
#include "qel_platform/http.hpp"
#include "qelnativeclient_core/parameters.hpp"
#include "qelnativeclient_core/qel_model.hpp"

namespace orb_pav_sdk {
class RateLimiter;
}
namespace morv_qel_sdk::common {
class RateLimiter;
}

namespace qelnativeclient_core {

using QelError = orb_qel_sdk::error::QelError;
template <class T>
using QelResult = std::expected<T, QelError>;

// ---------------------------------------------------------------- rate limiter choice

struct QelRateLimiter {
  std::shared_ptr<orb_qel_sdk::common::RateLimiter> limiter;
};
struct PavRateLimiter {
  std::shared_ptr<orb_pav_sdk::RateLimiter> limiter;
};
struct MorvQelRateLimiter {
  std::shared_ptr<morv_qel_sdk::common::RateLimiter> limiter;
};
struct NoRateLimiter {};

// The request-rate limiter handed to data operations. Copies share the limiter. An adapter uses
// only the variant of its own SDK and treats the others as no limiter.
using RateLimiter = std::variant<QelRateLimiter, PavRateLimiter, MorvQelRateLimiter, NoRateLimiter>;

// ---------------------------------------------------------------- bodies

// An owned, shared, immutable byte chunk.
using ByteChunk = qel_platform::Bytes;

// An iterator over a whole body held in memory: yields the chunks in order, nothing at the end.
class ByteChunkSource {
 public:
  virtual ~ByteChunkSource() = default;
  virtual std::optional<ByteChunk> next() = 0;
  // The CRC-64 of the whole body when its producer computed it (a back end may send it along
  // instead of computing it again).
  virtual std::optional<std::uint64_t> crc64() const { return std::nullopt; }
};
// Absent content is a null pointer; a present source may still yield nothing.
using ByteChunkSourcePtr = std::unique_ptr<ByteChunkSource>;

// An asynchronous body: yields chunks in order, nothing at the end, or an I/O error text.
using ByteChunkStream = qel_platform::HttpBodySource;
using ByteChunkStreamPtr = std::unique_ptr<ByteChunkStream>;

inline ByteChunk to_byte_chunk(ByteChunk c) { return c; }
inline ByteChunk to_byte_chunk(std::vector<std::uint8_t> v) { return ByteChunk(std::move(v)); }
inline ByteChunk to_byte_chunk(qel_platform::BytesMut b) { return std::move(b).freeze(); }

namespace detail {
template <class Seq>
class SequenceChunkSource final : public ByteChunkSource {
 public:
  explicit SequenceChunkSource(Seq seq) : seq_(std::move(seq)), it_(std::begin(seq_)) {}
  std::optional<ByteChunk> next() override {
    if (it_ == std::end(seq_)) return std::nullopt;
    auto chunk = to_byte_chunk(std::move(*it_));
    ++it_;
    return chunk;
  }

 private:
  Seq seq_;
  decltype(std::begin(std::declval<Seq&>())) it_;
};
}  // namespace detail

// Takes over a sequence (a vector of chunks, a one-element array, an empty list) as a chunk
// source; each element becomes a chunk only when the back end takes it.
template <class Seq>
ByteChunkSourcePtr make_chunk_source(Seq seq) {
  return std::make_unique<detail::SequenceChunkSource<Seq>>(std::move(seq));
}
template <class Seq>
ByteChunkSourcePtr make_chunk_source(std::optional<Seq> seq) {
  if (!seq) return nullptr;
  return make_chunk_source(std::move(*seq));
}

// ---------------------------------------------------------------- results

// A ranged read: the body (owned by the caller), the result record and the response facts.
struct GetObjectOutput {
  ByteChunkStreamPtr body;
  GetResult result;
  ResponseInfo info;
};

// Quota and usage of a bucket, as texts in the service's own number format: the quota pair
// (quota, storage-size quota) when the service reports a quota, the used storage size when it
// reports usage.
struct BucketQuota {
  std::optional<std::pair<std::string, std::string>> quota;
  std::optional<std::string> storage_size_used;
  ResponseInfo info;
};

// One page of the namespaces of an instance, with the marker of the next page.
struct NamespaceList {
  std::vector<NamespaceInfo> namespaces;
  std::string next_marker;
  bool is_truncated = false;
  ResponseInfo info;
};

// One uploaded part handed to completion: part number and etag.
using CompletedPart = std::pair<std::int64_t, std::string>;

// One key a batch delete did not remove, as the service reported it.
struct DeleteKeyError {
  std::string key;
  std::string version_id;
  std::string code;
  std::string message;
  bool operator==(const DeleteKeyError&) const = default;
};

// A batch delete that succeeded as a request, with the keys the service reported as not deleted.
struct DeleteMultiOutput {
  ResponseInfo info;
  std::vector<DeleteKeyError> errors;
};

// Tri-state flag of pre_signed_url: absent, true or false.
using TriState = std::optional<bool>;

// ---------------------------------------------------------------- the interface

// Safe to use from any thread. Every operation except folder_key and cloud_type is
// asynchronous; the receiver must stay alive until the operation completes (callers hold a
// shared handle). Every failure is an orb_qel_sdk::error::QelError; nothing is thrown.
class UniClient : public std::enable_shared_from_this<UniClient> {
 public:
  virtual ~UniClient() = default;

  virtual asio::awaitable<QelResult<ResponseInfo>> create_bucket(std::string bucket,
                                                                 std::string bucket_type) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> delete_bucket(std::string bucket) = 0;
  virtual asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> head_bucket(
      std::string bucket) = 0;
  virtual asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
  get_bucket_type(std::string bucket) = 0;
  virtual asio::awaitable<QelResult<BucketQuota>> get_bucket_quota(std::string bucket) = 0;
  virtual asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>> list_buckets(
      std::optional<std::string> project_name, std::optional<std::string> bucket_type) = 0;
  virtual asio::awaitable<QelResult<NamespaceList>> list_namespaces(std::string instance,
                                                                    std::int64_t page_size,
                                                                    std::string marker,
                                                                    std::string owner_type,
                                                                    std::string owner_id) = 0;
  virtual asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> list_objects(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      std::string continuation_token, std::string start_after) = 0;
  virtual asio::awaitable<QelResult<std::pair<VersionList, ResponseInfo>>> list_versions(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      std::string key_marker, std::string version_id_marker) = 0;
  virtual asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> head_object(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<SSEType> sse) = 0;
  virtual asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> get_file_status(
      std::string bucket, std::string key) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> delete_object(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, bool recursive) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> delete_multi_objects(
      std::string bucket, std::vector<std::string> keys) = 0;
  // Provided: delete_multi_objects, with the keys the service reported as failed when the back
  // end learns them (this default reports none). delete_multi_objects itself answers success
  // even when some keys failed.
  virtual asio::awaitable<QelResult<DeleteMultiOutput>> delete_multi_objects_detailed(
      std::string bucket, std::vector<std::string> keys);
  virtual asio::awaitable<QelResult<GetObjectOutput>> get_object(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, std::optional<std::string> range,
      RateLimiter rate_limiter, std::optional<SSEType> sse) = 0;
  // Provided: get_object whose body's bytes may land in memory the caller lends (`body_lender`,
  // null: none). The back ends hand the lender to the HTTP engine's request, which may then
  // receive the body straight into the caller's buffers; this default drops it.
  virtual asio::awaitable<QelResult<GetObjectOutput>> get_object_into(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, std::optional<std::string> range,
      RateLimiter rate_limiter, std::optional<SSEType> sse,
      qel_platform::BodyLenderPtr body_lender) {
    (void)body_lender;
    return get_object(std::move(bucket), std::move(key), std::move(version_id), std::move(if_match),
                      std::move(range), std::move(rate_limiter), std::move(sse));
  }
  virtual asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_buffer(
      std::string bucket, std::string key, ByteChunkSourcePtr content, std::int64_t content_length,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      RateLimiter rate_limiter) = 0;
  virtual asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_stream(
      std::string bucket, std::string key, ByteChunkStreamPtr content, std::int64_t content_length,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      RateLimiter rate_limiter) = 0;
  virtual asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters, RateLimiter rate_limiter) = 0;
  virtual asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteParameters write_parameters, RateLimiter rate_limiter) = 0;
  virtual asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
  append_object_from_buffer(std::string bucket, std::string key, ByteChunkSourcePtr content,
                            std::int64_t content_length, std::optional<std::int64_t> offset,
                            std::optional<std::uint64_t> pre_hash_crc64,
                            WriteParameters write_parameters, RateLimiter rate_limiter) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> rename_object(std::string bucket,
                                                                 std::string src_key,
                                                                 std::string dst_key,
                                                                 bool recursive_mkdir,
                                                                 bool forbid_overwrite) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> rename_folder(std::string bucket,
                                                                 std::string src_key,
                                                                 std::string dst_key,
                                                                 bool recursive_mkdir,
                                                                 bool forbid_overwrite) = 0;
  virtual asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> copy_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      std::optional<SSEType> src_sse) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> set_object_meta(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      MetaParameters meta_parameters) = 0;
  virtual asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>> create_multipart_upload(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) = 0;
  virtual asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
  upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id,
                          std::int64_t part_number, ByteChunkSourcePtr content,
                          std::int64_t content_length, RateLimiter rate_limiter,
                          std::optional<SSEType> sse) = 0;
  virtual asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
  upload_part_from_stream(std::string bucket, std::string key, std::string upload_id,
                          std::int64_t part_number, ByteChunkStreamPtr content,
                          std::int64_t content_length, RateLimiter rate_limiter,
                          std::optional<SSEType> sse) = 0;
  virtual asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
  upload_part_from_file(std::string bucket, std::string key, std::string upload_id,
                        std::int64_t part_number, std::string file_path,
                        std::int64_t content_length, std::optional<std::string> content_md5,
                        RateLimiter rate_limiter, std::optional<SSEType> sse) = 0;
  virtual asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>>
  upload_part_copy(std::string bucket, std::string key, std::string src_bucket, std::string src_key,
                   std::string upload_id, std::int64_t part_number,
                   std::optional<std::string> copy_source_range,
                   std::optional<std::string> copy_source_if_match, std::optional<SSEType> sse,
                   std::optional<SSEType> src_sse) = 0;
  // Provided: refuses an empty upload id, then a part number of 0 or less, before any request;
  // otherwise hands every argument to do_get_uploaded_part.
  asio::awaitable<QelResult<GetObjectOutput>> get_uploaded_part(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<std::string> range, RateLimiter rate_limiter, std::optional<SSEType> sse);
  // A ranged read of the data of one uploaded, not yet completed part.
  virtual asio::awaitable<QelResult<GetObjectOutput>> do_get_uploaded_part(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<std::string> range, RateLimiter rate_limiter, std::optional<SSEType> sse) = 0;
  virtual asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
  complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                            std::vector<CompletedPart> parts, bool forbid_overwrite,
                            std::optional<std::string> if_match) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> abort_multipart_upload(
      std::string bucket, std::string key, std::string upload_id) = 0;
  virtual asio::awaitable<QelResult<std::pair<MultipartUploadList, ResponseInfo>>>
  list_multipart_uploads(std::string bucket, std::string prefix, std::string key_marker,
                         std::string upload_id_marker, std::int64_t max_uploads) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> put_object_tags(
      std::string bucket, std::string key, std::map<std::string, std::string> tags) = 0;
  virtual asio::awaitable<QelResult<std::pair<std::map<std::string, std::string>, ResponseInfo>>>
  get_object_tags(std::string bucket, std::string key) = 0;
  virtual asio::awaitable<QelResult<ResponseInfo>> delete_object_tags(std::string bucket,
                                                                      std::string key) = 0;
  virtual asio::awaitable<QelResult<std::string>> pre_signed_url(
      std::string method, std::string bucket, std::string key, std::int64_t expires,
      std::map<std::string, std::string> header, std::map<std::string, std::string> query,
      std::string alternative_endpoint, TriState tri_state, bool flag) = 0;
  // Stops the back end's background work; awaited once, by the client's close. Later calls
  // must still complete (or fail) without crashing.
  virtual asio::awaitable<void> shutdown() = 0;
  virtual asio::awaitable<QelResult<void>> refresh_credential(std::string ak, std::string sk,
                                                              std::string security_token) = 0;
  // Name of the response header that marks a folder object.
  virtual std::string_view folder_key() const = 0;
  // 0 public cloud, 1 file service, 2 internal.
  virtual std::uint8_t cloud_type() const = 0;
};

}  // namespace qelnativeclient_core
