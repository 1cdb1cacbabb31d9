// MorvQelClient: the back end of the core client for the internal object-storage service.
//
// Every client of the internal SDK is bound to one bucket, so the adapter keeps two pools of them
// (BucketClients), one for the operations that only read and one for those that change
// something; each holds one SDK client per bucket name, built on first use and kept for the
// adapter's life. A failed build is not remembered: the next call builds again.
//
// Every slot is a coroutine that first checks its arguments: a slot or an option the service does
// not offer is refused with "<slot> not supported for morv_qel client" or "<slot>::<option> is not
// supported for morv_qel client" before any pool is touched. SDK errors are converted with
// trans_morv_qel_error; the adapter never retries by itself.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backends/morv/morv_backend.hpp"
#include "morv_qel_sdk/qel.hpp"
#include "qelnativeclient_core/client_runtime.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/uni_client.hpp"
#include "qelnativeclient_core/version.hpp"

namespace qelnativeclient_core {

// The caller parts of the user agent of this back end.
inline constexpr std::string_view kMorvUserAgentProduct = "morv_qel";
inline constexpr std::string_view kMorvUserAgentModule = "nativeclient";
inline constexpr std::string_view kMorvUserAgentVersion = kVersion;
// The response header by which the service marks a folder object.
inline constexpr std::string_view kMorvFolderKey = "x-qel-directory";

// The environment variables read at every bucket client build.
inline constexpr const char* kForceKafEnv = "QEL_FORCE_KAF";
inline constexpr const char* kTestQelapiAddrEnv = "TEST_QELAPI_ADDR";

using MorvSdkClient = morv_qel_sdk::qel::QelClientImpl;

// ---------------------------------------------------------------- helpers (tested on their own)

// "<slot> not supported for morv_qel client".
QelError morv_slot_refusal(std::string_view slot);
// "<slot>::<option> is not supported for morv_qel client".
QelError morv_option_refusal(std::string_view slot, std::string_view option);

// The CRC-64 response header rule: empty gives 0; otherwise an unsigned 64-bit decimal with one
// optional leading "+"; anything else is "parse x-qel-hash-crc64ecma with input {} failed".
QelResult<std::uint64_t> morv_crc64_of_header(const HeaderMap& headers);

// The copy range of a part copy: "bytes=start-end" (or a bare "start-end"), inclusive. Answers
// (start offset, part size).
QelResult<std::pair<std::uint64_t, std::uint64_t>> morv_parse_copy_range(std::string_view text);

// The endpoint text split into (scheme, rest): a leading "https://" or "http://" (exact case)
// is taken off; anything else keeps "http" and the text unchanged.
std::pair<std::string, std::string> morv_split_endpoint(std::string_view endpoint);

// QEL_FORCE_KAF's value counts as set when it is "true" in any case.
bool morv_force_kaf(const char* value);

// The test address list: ";"-separated "a.b.c.d:port" or "[v6]:port" pieces; others skipped.
std::vector<asio::ip::tcp::endpoint> morv_parse_test_addrs(std::string_view value);

// ---------------------------------------------------------------- pools

// What both pools are built from.
struct MorvPoolSettings {
  std::string access_key;
  std::string secret_key;
  ServiceDomainType service_domain;
  std::optional<UserAgentConf> user_agent_conf;
  std::int64_t max_retry_count = 3;  // negative: one attempt
  std::int64_t connection_timeout = kDefaultTimeouts.connection_timeout;
  std::int64_t request_timeout = kDefaultTimeouts.request_timeout;
  std::int64_t max_idle_connections = kDefaultTimeouts.idle_timeout;
  bool enable_crc = true;
  // Test seam: the address-manager options (clock, random draws, consul lookup).
  morv_qel_sdk::AddrManagerOptions addr_options;
};

// One pool: one SDK client per bucket name. The pool's clients share one HTTP client (one
// connection driver thread and one connection pool per pool), built with the first client.
class BucketClients {
 public:
  explicit BucketClients(MorvPoolSettings settings) : settings_(std::move(settings)) {}

  // The bucket's client, built on a miss. The first of concurrent builds to insert wins.
  asio::awaitable<QelResult<std::shared_ptr<MorvSdkClient>>> get_client(std::string bucket);

  // New credentials for every client of the pool and for every client built later.
  void refresh_credential(std::string access_key, std::string secret_key,
                          std::optional<std::string> security_token);

  // The SDK configuration a build for `bucket` starts from (before the discovery choice), or
  // "endpoint is None". Reads QEL_FORCE_KAF.
  QelResult<morv_qel_sdk::config::ConfigHolder> build_config(const std::string& bucket) const;

  // Number of clients held; whether one is held for the bucket.
  std::size_t size() const;
  std::shared_ptr<MorvSdkClient> find(const std::string& bucket) const;

  const MorvPoolSettings& settings() const { return settings_; }

 private:
  struct Refreshed {
    std::string access_key;
    std::string secret_key;
    std::string security_token;
  };

  asio::awaitable<QelResult<std::shared_ptr<MorvSdkClient>>> build(const std::string& bucket);
  QelResult<std::shared_ptr<qel_platform::HttpClient>> http_client(
      const morv_qel_sdk::config::ConfigHolder& config);

  MorvPoolSettings settings_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<MorvSdkClient>> clients_;
  std::optional<Refreshed> refreshed_;  // guarded by mu_
  std::mutex http_mu_;
  std::shared_ptr<qel_platform::HttpClient> http_;  // guarded by http_mu_
  // The internal SDK's back-off waits on the timer of the runtime that runs the waiting task.
  std::shared_ptr<ClientAsyncRuntime> runtime_ = std::make_shared<ClientAsyncRuntime>();
};

// ---------------------------------------------------------------- the adapter

class MorvQelClient final : public UniClient {
 public:
  // Cannot fail; builds nothing and sends nothing.
  explicit MorvQelClient(const MorvQelArgs& args);
  explicit MorvQelClient(MorvPoolSettings settings);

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
                                                            std::int64_t max_keys,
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
  asio::awaitable<void> shutdown() override;
  asio::awaitable<QelResult<void>> refresh_credential(std::string ak, std::string sk,
                                                      std::string security_token) override;
  std::string_view folder_key() const override { return kMorvFolderKey; }
  std::uint8_t cloud_type() const override { return kCloudTypeMorvQel; }

  // Serves every operation that only reads (reads, listings, reading an uploaded part).
  BucketClients read_pool;
  // Serves every operation that changes something on the service.
  BucketClients write_pool;
};

}  // namespace qelnativeclient_core
