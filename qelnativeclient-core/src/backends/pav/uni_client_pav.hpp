// OrbinelPavClient: the back end of the core client for the pav file and space service. A core
// bucket is "<instance id>#<space id>", a key the file path inside that space. Every UniClient slot
// is served by one request of the file-service SDK, refused with a client error, or answered at
// once; reads go through one SDK client, writes through another built from the same settings.
//
// Every slot is a coroutine: nothing is checked, built or sent before it is first awaited. Each
// runs its option refusals, then the namespace split, before anything is sent; SDK errors become
// the core's error through trans_pav_error. Refusals are client errors built by new_qel_error:
// "<op> not supported for pav client" for a whole slot and "<op>::<a>|<b> is not supported for
// pav client" for a group of options.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orb_pav_sdk/client.hpp"
#include "orb_pav_sdk/config.hpp"
#include "qelnativeclient_core/backend_args.hpp"
#include "qelnativeclient_core/uni_client.hpp"
#include "qelnativeclient_core/version.hpp"

namespace qelnativeclient_core {

// The caller parts of the user agent every request of this back end carries.
inline constexpr std::string_view kPavUserAgentProduct = "tarnel";
inline constexpr std::string_view kPavUserAgentModule = "nativeclient";
inline constexpr std::string_view kPavUserAgentVersion = kVersion;
// The response header by which the service marks a folder.
inline constexpr std::string_view kPavFolderKey = "x-pav-is-folder";

// ---------------------------------------------------------------- shared mappings

// "<instance>#<space>" split at its first '#': the space keeps any further '#'; either part may
// be empty. Fails with "empty namespace" for the empty text and "invalid namespace" without '#'.
QelResult<std::pair<std::string, std::string>> split_instance_space(std::string_view ns);

// A millisecond count since the epoch as a UTC date-time (seconds and days taken by floor
// division); absent when the date lies outside the core's date-time range.
OptDateTime pav_time_from_millis(std::int64_t millis) noexcept;

// Request id, headers and status of an SDK answer.
ResponseInfo pav_response_info(const orb_pav_sdk::ResponseInfo& info);

// The SDK limiter held by the file-service choice; null for every other choice.
std::shared_ptr<orb_pav_sdk::RateLimiter> pav_rate_limiter_of(const RateLimiter& choice);

// A part number as the service's 32-bit field; a number outside the signed 32-bit range fails
// with "<op>::part_number is out of range for pav client".
QelResult<std::int32_t> pav_part_number(std::int64_t part_number, std::string_view op);

// The retry count the SDK takes: negative gives 0, above 4294967295 gives 4294967295.
std::uint32_t pav_max_retries(std::int64_t max_retry_count) noexcept;

// The settings of both SDK clients, from the adapter's construction arguments.
orb_pav_sdk::ClientConfigBuilder pav_client_config(const OrbinelPavArgs& args);

// One listed file as the core's object record, carrying the namespace the caller named.
QelObject pav_object_of_listed(const std::string& ns, orb_pav_sdk::FileInfo file);

// ---------------------------------------------------------------- the adapter

using PavSdkClient = orb_pav_sdk::Client;

class OrbinelPavClient final : public UniClient {
 public:
  // Builds the write client, then the read client; an SDK failure (OAuth tokens without a
  // refresh token, an HTTP client that cannot be made) is returned as a client error carrying
  // the SDK error's display text.
  static QelResult<std::shared_ptr<OrbinelPavClient>> create(OrbinelPavArgs args);

  OrbinelPavClient(std::shared_ptr<PavSdkClient> read_client,
                   std::shared_ptr<PavSdkClient> write_client)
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
  // Completes at once: the SDK clients and their connections go with the adapter.
  asio::awaitable<void> shutdown() override;
  // Key-pair credentials into the write client, then the read client; never fails.
  asio::awaitable<QelResult<void>> refresh_credential(std::string ak, std::string sk,
                                                      std::string security_token) override;
  std::string_view folder_key() const override { return kPavFolderKey; }
  std::uint8_t cloud_type() const override { return kCloudTypePav; }

  // Serves every operation that only reads.
  const std::shared_ptr<PavSdkClient> read_client;
  // Serves every operation that changes something on the service.
  const std::shared_ptr<PavSdkClient> write_client;
};

}  // namespace qelnativeclient_core
