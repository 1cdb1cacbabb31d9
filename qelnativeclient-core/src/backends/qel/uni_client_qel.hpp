// OrbinelQelClient: the back end of the core client for the public-cloud object-storage service.
// It implements every UniClient slot over two asynchronous SDK clients built from the same
// settings: one for the operations that only read, one for those that change something.
//
// Every slot is a coroutine: nothing is checked, built or sent before it is first awaited. SDK
// errors pass through unchanged; the adapter's own refusals are client errors built by
// new_qel_error ("<op> not supported for qel client", "<op>::<option> is not supported for qel
// client") and send nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backends/qel/qel_backend.hpp"
#include "orb_qel_sdk/asynchronous/qel.hpp"
#include "orb_qel_sdk/enums.hpp"
#include "qelnativeclient_core/uni_client.hpp"
#include "qelnativeclient_core/version.hpp"

namespace orb_qel_sdk::object {
struct ListedObject;
struct ListedObjectVersion;
struct ListedDeleteMarker;
}  // namespace orb_qel_sdk::object
namespace orb_qel_sdk::common {
struct ListedCommonPrefix;
}
namespace orb_qel_sdk::asynchronous::ops {
struct GetObjectOutput;
}

namespace qelnativeclient_core {

// The caller parts of the user agent every request of this back end carries.
inline constexpr std::string_view kQelUserAgentProduct = "qel";
inline constexpr std::string_view kQelUserAgentSoftName = "nativeclient";
inline constexpr std::string_view kQelUserAgentSoftVersion = kVersion;
// The response header by which the service marks a folder object.
inline constexpr std::string_view kQelFolderKey = "x-qel-directory";

// ---------------------------------------------------------------- shared mappings

// The encryption fields of an SDK input: algorithm, customer key and key MD5, server-side
// encryption text and KMS key id.
struct SseFields {
  std::string ssec_algorithm;
  std::string ssec_key;
  std::string ssec_key_md5;
  std::string server_side_encryption;
  std::string server_side_encryption_key_id;
  bool operator==(const SseFields&) const = default;
};

// Encryption of written data: a customer key gives "AES256" with key and key MD5, a key id
// gives "kms" with that id, the data-less choice gives "AES256"; none sets nothing.
SseFields sse_for_write(const std::optional<SSEType>& sse);
// Encryption of reads, part uploads and copy sources: only a customer key is carried; the other
// choices set nothing.
SseFields sse_for_customer_key(const std::optional<SSEType>& sse);
// Sets the customer-key fields of an SDK input (ssec_algorithm, ssec_key, ssec_key_md5).
template <class In>
void set_customer_key(In& in, const std::optional<SSEType>& sse) {
  SseFields f = sse_for_customer_key(sse);
  in.ssec_algorithm = std::move(f.ssec_algorithm);
  in.ssec_key = std::move(f.ssec_key);
  in.ssec_key_md5 = std::move(f.ssec_key_md5);
}

// The SDK storage class of a storage-class name; nothing for a name the table does not know.
std::optional<orb_qel_sdk::enumeration::StorageClassType> qel_storage_class(
    const std::optional<std::string>& name);
// The core's storage-class code of an SDK storage class; kStorageClassNone when absent.
StorageClassCode storage_class_code(
    const std::optional<orb_qel_sdk::enumeration::StorageClassType>& storage_class);

// The SDK metadata directive of a directive text: exactly "COPY", "REPLACE" or "REPLACE_NEW".
std::optional<orb_qel_sdk::enumeration::MetadataDirectiveType> qel_metadata_directive(
    const std::optional<std::string>& text);

// The SDK limiter held by the public-cloud choice; null for every other choice.
std::shared_ptr<orb_qel_sdk::common::RateLimiter> qel_rate_limiter(const RateLimiter& choice);

// Request id, response headers and status of an SDK answer.
ResponseInfo response_info_of(const orb_qel_sdk::common::RequestInfo& info);

// "PUT", "POST", "DELETE" and "HEAD" (any case) name their method; anything else is GET.
orb_qel_sdk::http::HttpMethod presign_method(std::string_view text);

// The options of client construction that the adapter resolves itself.
struct QelClientSettings {
  std::int64_t connection_timeout = 0;
  std::int64_t request_timeout = 0;
  std::int64_t max_idle_connections = 0;
};
// The time-out triple: (10000, 120000, 10000) when absent; a value below 1 becomes the SDK
// default of its place.
QelClientSettings resolve_timeouts(const std::optional<Timeouts>& timeouts);

// The SDK client builder the adapter fills from its construction arguments.
orb_qel_sdk::asynchronous::qel::QelClientBuilder qel_client_builder(const OrbinelQelArgs& args);

// Listing entries as the core's records, carrying the bucket the caller named.
QelObject qel_object_of_listed(const std::string& bucket,
                               const orb_qel_sdk::object::ListedObject& listed);
QelVersion qel_version_of_listed(const std::string& bucket,
                                 const orb_qel_sdk::object::ListedObjectVersion& listed);
QelDeleteMarker qel_delete_marker_of_listed(const std::string& bucket,
                                            const orb_qel_sdk::object::ListedDeleteMarker& listed);
QelCommonPrefix qel_common_prefix_of_listed(const orb_qel_sdk::common::ListedCommonPrefix& listed);

// The user-metadata map of an SDK input.
inline std::unordered_map<std::string, std::string> qel_meta_map(
    std::map<std::string, std::string> m) {
  return std::unordered_map<std::string, std::string>(std::make_move_iterator(m.begin()),
                                                      std::make_move_iterator(m.end()));
}

// Sets the five encryption fields of an SDK input from the encryption of written data.
template <class In>
void set_write_encryption(In& in, const std::optional<SSEType>& sse) {
  SseFields f = sse_for_write(sse);
  in.ssec_algorithm = std::move(f.ssec_algorithm);
  in.ssec_key = std::move(f.ssec_key);
  in.ssec_key_md5 = std::move(f.ssec_key_md5);
  in.server_side_encryption = std::move(f.server_side_encryption);
  in.server_side_encryption_key_id = std::move(f.server_side_encryption_key_id);
}

// The fields a put, a create-upload and a copy take from the write options and the metadata
// options: storage class, content type, forbid-overwrite, if-match, redirect, encryption, and the
// content headers, user metadata and expiry (the metadata's content type only when none is set).
template <class In>
void apply_write_options(In& in, const WriteParameters& wp, std::optional<MetaParameters> meta) {
  if (auto sc = qel_storage_class(wp.storage_class)) in.storage_class = *sc;
  if (wp.content_type) in.content_type = *wp.content_type;
  in.forbid_overwrite = wp.forbid_overwrite;
  if (wp.if_match) in.if_match = *wp.if_match;
  if (wp.website_redirect_location) in.website_redirect_location = *wp.website_redirect_location;
  if (wp.sse) set_write_encryption(in, wp.sse);
  if (meta) {
    in.cache_control = std::move(meta->cache_control);
    in.content_disposition = std::move(meta->content_disposition);
    in.content_encoding = std::move(meta->content_encoding);
    in.content_language = std::move(meta->content_language);
    in.meta = qel_meta_map(std::move(meta->user_meta));
    if (meta->expires) in.expires = *meta->expires;
    if (in.content_type.empty()) in.content_type = std::move(meta->content_type);
  }
}

// The body and result record of a GET answer (whole object, range or uploaded part) to a request
// for `range` on the condition If-Match `if_match` (each empty when none).
QelResult<GetObjectOutput> qel_get_output_of(orb_qel_sdk::asynchronous::ops::GetObjectOutput out,
                                             std::string_view range, std::string_view if_match);

// ---------------------------------------------------------------- the adapter

using QelSdkClient = orb_qel_sdk::asynchronous::qel::QelClientImpl;

class OrbinelQelClient final : public UniClient {
 public:
  // Builds the read client and the write client; an SDK build failure is returned unchanged.
  static QelResult<std::shared_ptr<OrbinelQelClient>> create(OrbinelQelArgs args);

  OrbinelQelClient(std::shared_ptr<QelSdkClient> read_client,
                   std::shared_ptr<QelSdkClient> write_client)
      : read_client(std::move(read_client)), write_client(std::move(write_client)) {}

  asio::awaitable<QelResult<ResponseInfo>> create_bucket(std::string bucket,
                                                         std::string bucket_type) override;
  asio::awaitable<QelResult<ResponseInfo>> delete_bucket(std::string bucket) override;
  asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> head_bucket(
      std::string bucket) override;
  asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
  get_bucket_type(std::string bucket) override;
  asio::awaitable<QelResult<BucketQuota>> get_bucket_quota(std::string bucket) override;
  asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>> list_buckets(
      std::optional<std::string> project_name, std::optional<std::string> bucket_type) override;
  asio::awaitable<QelResult<NamespaceList>> list_namespaces(std::string instance,
                                                            std::int64_t page_size,
                                                            std::string marker,
                                                            std::string owner_type,
                                                            std::string owner_id) override;
  asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> list_objects(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      std::string continuation_token, std::string start_after) override;
  asio::awaitable<QelResult<std::pair<VersionList, ResponseInfo>>> list_versions(
      std::string bucket, std::string prefix, std::int64_t max_keys, std::string delimiter,
      std::string key_marker, std::string version_id_marker) override;
  asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> head_object(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<SSEType> sse) override;
  asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> get_file_status(
      std::string bucket, std::string key) override;
  asio::awaitable<QelResult<ResponseInfo>> delete_object(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         std::optional<std::string> if_match,
                                                         bool recursive) override;
  asio::awaitable<QelResult<ResponseInfo>> delete_multi_objects(
      std::string bucket, std::vector<std::string> keys) override;
  asio::awaitable<QelResult<DeleteMultiOutput>> delete_multi_objects_detailed(
      std::string bucket, std::vector<std::string> keys) override;
  asio::awaitable<QelResult<GetObjectOutput>> get_object(std::string bucket, std::string key,
                                                         std::optional<std::string> version_id,
                                                         std::optional<std::string> if_match,
                                                         std::optional<std::string> range,
                                                         RateLimiter rate_limiter,
                                                         std::optional<SSEType> sse) override;
  asio::awaitable<QelResult<GetObjectOutput>> get_object_into(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, std::optional<std::string> range,
      RateLimiter rate_limiter, std::optional<SSEType> sse,
      qel_platform::BodyLenderPtr body_lender) override;
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_buffer(
      std::string bucket, std::string key, ByteChunkSourcePtr content, std::int64_t content_length,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      RateLimiter rate_limiter) override;
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_stream(
      std::string bucket, std::string key, ByteChunkStreamPtr content, std::int64_t content_length,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      RateLimiter rate_limiter) override;
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters, RateLimiter rate_limiter) override;
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteParameters write_parameters, RateLimiter rate_limiter) override;
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> append_object_from_buffer(
      std::string bucket, std::string key, ByteChunkSourcePtr content, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteParameters write_parameters, RateLimiter rate_limiter) override;
  asio::awaitable<QelResult<ResponseInfo>> rename_object(std::string bucket, std::string src_key,
                                                         std::string dst_key, bool recursive_mkdir,
                                                         bool forbid_overwrite) override;
  asio::awaitable<QelResult<ResponseInfo>> rename_folder(std::string bucket, std::string src_key,
                                                         std::string dst_key, bool recursive_mkdir,
                                                         bool forbid_overwrite) override;
  asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> copy_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      std::optional<SSEType> src_sse) override;
  asio::awaitable<QelResult<ResponseInfo>> set_object_meta(std::string bucket, std::string key,
                                                           std::optional<std::string> version_id,
                                                           MetaParameters meta_parameters) override;
  asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>> create_multipart_upload(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters) override;
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_buffer(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteChunkSourcePtr content, std::int64_t content_length, RateLimiter rate_limiter,
      std::optional<SSEType> sse) override;
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_stream(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      ByteChunkStreamPtr content, std::int64_t content_length, RateLimiter rate_limiter,
      std::optional<SSEType> sse) override;
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
      RateLimiter rate_limiter, std::optional<SSEType> sse) override;
  asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>> upload_part_copy(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> copy_source_if_match, std::optional<SSEType> sse,
      std::optional<SSEType> src_sse) override;
  asio::awaitable<QelResult<GetObjectOutput>> do_get_uploaded_part(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::optional<std::string> range, RateLimiter rate_limiter,
      std::optional<SSEType> sse) override;
  asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
  complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                            std::vector<CompletedPart> parts, bool forbid_overwrite,
                            std::optional<std::string> if_match) override;
  asio::awaitable<QelResult<ResponseInfo>> abort_multipart_upload(std::string bucket,
                                                                  std::string key,
                                                                  std::string upload_id) override;
  asio::awaitable<QelResult<std::pair<MultipartUploadList, ResponseInfo>>> list_multipart_uploads(
      std::string bucket, std::string prefix, std::string key_marker, std::string upload_id_marker,
      std::int64_t max_uploads) override;
  asio::awaitable<QelResult<ResponseInfo>> put_object_tags(
      std::string bucket, std::string key, std::map<std::string, std::string> tags) override;
  asio::awaitable<QelResult<std::pair<std::map<std::string, std::string>, ResponseInfo>>>
  get_object_tags(std::string bucket, std::string key) override;
  asio::awaitable<QelResult<ResponseInfo>> delete_object_tags(std::string bucket,
                                                              std::string key) override;
  asio::awaitable<QelResult<std::string>> pre_signed_url(std::string method, std::string bucket,
                                                         std::string key, std::int64_t expires,
                                                         std::map<std::string, std::string> header,
                                                         std::map<std::string, std::string> query,
                                                         std::string alternative_endpoint,
                                                         TriState tri_state, bool flag) override;
  asio::awaitable<void> shutdown() override;
  asio::awaitable<QelResult<void>> refresh_credential(std::string ak, std::string sk,
                                                      std::string security_token) override;
  std::string_view folder_key() const override { return kQelFolderKey; }
  std::uint8_t cloud_type() const override { return kCloudTypeQel; }

  // Serves every operation that only reads.
  const std::shared_ptr<QelSdkClient> read_client;
  // Serves every operation that changes something on the service.
  const std::shared_ptr<QelSdkClient> write_client;
};

}  // namespace qelnativeclient_core
