// The core client: one shared object per Python client that owns the runtime, the back end
// behind UniClient, the rate limiter, the buffer pool with its memory quota, the temporary-file
// quota, the optional disk block cache, the client-wide permits, the metrics sink and reporter.
// It runs the basic operations as single measured requests, creates the read, write and listing
// streams, and closes.
//
// Streams, the disk block cache, the random read-write stream registry and the back-end adapters
// are reached through the small interfaces below; their subsystems implement them and register
// their constructors in default_client_factories().
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel_platform/channel.hpp"
#include "qel_platform/runtime.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/metrics.hpp"
#include "qelnativeclient_core/metrics_reporter.hpp"
#include "qelnativeclient_core/parameters.hpp"
#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_model.hpp"
#include "qelnativeclient_core/quota_limiter.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

class QelClient;
class RenameHandler;
class WalkStream;

// ---------------------------------------------------------------- configuration

struct KeyPair {
  std::string ak;
  std::string sk;
  std::optional<std::string> security_token;
};
struct OAuth {
  std::string access_token;
  std::optional<std::string> refresh_token;
};
// Credentials: a key pair (every back end) or an OAuth token (file service only).
using AuthType = std::variant<KeyPair, OAuth>;

struct Endpoint {
  std::string region;
  std::optional<std::string> endpoint;
};
struct Kaf {
  std::string service_name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> service_option;
  std::optional<std::string> addr_family;
  bool service_flag = false;
};
// How the service is addressed: region and endpoint (every back end) or a discovered service
// (internal back end only).
using ServiceDomainType = std::variant<Endpoint, Kaf>;

struct PartSizes {
  std::int64_t read = 0;
  std::int64_t write = 0;
  std::int64_t copy = 0;
};

// Milliseconds; forwarded unchanged to the back end, which applies its own defaults.
struct Timeouts {
  std::int64_t connection_timeout = 0;
  std::int64_t request_timeout = 0;
  std::int64_t idle_timeout = 0;
};

// The time-outs every back end takes when none are given, and that a member below 1 stands for.
inline constexpr Timeouts kDefaultTimeouts{10000, 120000, 10000};

struct UserAgentConf {
  std::string product;
  std::string version;
};

struct CacheFileConfig {
  std::string cache_file_folder;
  std::int64_t block_size = 0;
  std::int64_t block_expire_seconds = 0;
  std::int64_t cache_quota_size = 0;
};

struct TempFileConfig {
  std::string temp_file_folder;
  std::int64_t temp_file_quota_size = 0;
};

inline constexpr std::uint8_t kCloudTypeQel = 0;
inline constexpr std::uint8_t kCloudTypePav = 1;
inline constexpr std::uint8_t kCloudTypeMorvQel = 2;

// The arguments of QelClient::with_cloud_type, in its order.
struct ClientConfig {
  std::uint8_t cloud_type = kCloudTypeQel;  // any value other than 1 and 2 is the public cloud
  AuthType auth_type = KeyPair{};
  ServiceDomainType service_domain_type = Endpoint{};
  PartSizes part_sizes;
  std::int64_t max_retry_count = 3;
  std::int64_t max_prefetch_tasks = 3;
  std::int64_t shared_prefetch_tasks = 32;
  bool enable_crc = true;
  std::int64_t max_upload_part_tasks = 3;
  std::int64_t shared_upload_part_tasks = 32;
  std::int64_t max_upload_part_copy_tasks = 3;
  std::int64_t shared_upload_part_copy_tasks = 32;
  std::int64_t runtime_threads = 0;
  bool dns_cache_async_refresh = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  std::shared_ptr<qel_platform::Runtime> runtime;  // absent: the client builds its own
  std::optional<CacheFileConfig> cache_file_config;
  std::optional<TempFileConfig> temp_file_config;
  std::int64_t buffer_quota = 0;  // bytes; 0 unlimited
  std::int64_t rate_limit = 0;    // bytes per second; 0 none
  std::int64_t rate_limit_burst = 0;
};

// ---------------------------------------------------------------- back-end constructors

struct OrbinelQelArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::string region;
  std::string endpoint;  // empty when not configured
  std::string ak;
  std::string sk;
  std::int64_t max_retry_count = 0;
  bool enable_crc = false;
  bool dns_cache_async_refresh = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  std::optional<std::string> security_token;
  bool enable_verify_ssl = true;  // TLS certificates of the service are checked
  bool is_custom_domain = false;
  std::optional<bool> use_blocking_file_reader;  // upload files read by blocking reads; absent: off
};

struct OrbinelPavArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  AuthType auth_type;
  std::string region;
  std::string endpoint;  // empty when not configured
  std::int64_t max_retry_count = 0;
  bool enable_crc = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  bool enable_verify_ssl = true;
  std::optional<bool> use_blocking_file_reader;
};

struct MorvQelArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  ServiceDomainType service_domain_type;
  std::string ak;
  std::string sk;
  std::int64_t max_retry_count = 0;
  bool enable_crc = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  bool enable_verify_ssl = true;
  std::optional<bool> use_blocking_file_reader;
};

// ---------------------------------------------------------------- neighbours' interfaces

// The disk block cache as the client, its reporter and its read streams see it.
class ReadCache {
 public:
  virtual ~ReadCache() = default;
  // The cache folder (need not exist).
  virtual const std::string& folder() const = 0;
  // Total size in bytes the cache accounts for its block files.
  virtual asio::awaitable<std::int64_t> get_size() = 0;
};

struct DiskBlockCacheArgs {
  std::string folder;
  std::int64_t block_size = 0;
  std::int64_t block_expire_seconds = 0;
  std::int64_t cache_quota_size = 0;
  std::shared_ptr<MClient> metrics_client;
};

// The registry of a client's open random read-write streams.
class RandomWriteStreamContext {
 public:
  virtual ~RandomWriteStreamContext() = default;
  // Closes every registered stream and stops the registry's background work; never fails; a
  // second call returns at once.
  virtual asio::awaitable<void> async_close() = 0;
};

// The read stream of one object, as the client's factories, the listing prefetch and the Python
// module hold it (qelnativeclient-core/src/read_stream/ builds it). Reads are served one at a time
// in the order they arrive; the other operations may run from any thread at any time.
//
// The blocking forms park the calling thread on the client runtime (never call them on one of its
// worker threads); the async_ forms run on the caller's executor. A read at an offset other than
// the end of the previous read repositions the stream (there is no separate seek).
class ReadStreamApi {
 public:
  virtual ~ReadStreamApi() = default;

  virtual const std::string& bucket() const = 0;
  virtual const std::string& key() const = 0;

  // Starts the stream's first fetch task in the background; nothing when the stream already has a
  // task or nothing is left to fetch (the permit is then given back at once).
  virtual asio::awaitable<void> trigger_first_fetch_task(FirstFetchPermit permit) = 0;

  // Up to `length` bytes at `offset` as one buffer (a single fetched piece is handed over
  // without a copy); with `read_once` only the first piece available, which may be shorter.
  // Nothing when no byte of the object lies there (offset at or past the end, length 0).
  virtual asio::awaitable<QelResult<std::optional<qel_platform::Bytes>>> async_read(
      std::int64_t offset, std::int64_t length, bool read_once) = 0;
  virtual QelResult<std::optional<qel_platform::Bytes>> read(std::int64_t offset,
                                                             std::int64_t length,
                                                             bool read_once) = 0;
  // The bytes `read` would give, when the stream can hand them over at once from what it has
  // already fetched, on the calling thread and without its runtime; nothing when `read` would
  // have to wait or do more (the caller then calls `read`).
  virtual std::optional<qel_platform::Bytes> try_read(std::int64_t /*offset*/,
                                                      std::int64_t /*length*/, bool /*read_once*/) {
    return std::nullopt;
  }
  // The same reads, answered with the fetched pieces themselves in offset order (never empty), so
  // that a caller with a destination of its own copies each byte once, straight into it. An empty
  // list from try_read_pieces is the end of the object (read's nothing), known at once.
  using Pieces = std::vector<qel_platform::Bytes>;
  virtual asio::awaitable<QelResult<std::optional<Pieces>>> async_read_pieces(std::int64_t offset,
                                                                              std::int64_t length,
                                                                              bool read_once) {
    co_return as_pieces(co_await async_read(offset, length, read_once));
  }
  virtual QelResult<std::optional<Pieces>> read_pieces(std::int64_t offset, std::int64_t length,
                                                       bool read_once) {
    return as_pieces(read(offset, length, read_once));
  }
  virtual std::optional<Pieces> try_read_pieces(std::int64_t offset, std::int64_t length,
                                                bool read_once) {
    auto b = try_read(offset, length, read_once);
    if (!b) return std::nullopt;
    return Pieces{std::move(*b)};
  }

  // The object's identity: wait until it is known (given at creation, or learnt by the first
  // fetch; a stream that has none starts learning it). After a failed lookup: etag "", size -1,
  // CRC-64 0 and the error.
  virtual asio::awaitable<std::string> async_etag() = 0;
  virtual asio::awaitable<std::int64_t> async_size() = 0;
  virtual asio::awaitable<std::uint64_t> async_crc64() = 0;
  virtual asio::awaitable<std::optional<QelError>> async_fetch_etag_size_err() = 0;
  virtual std::string etag() = 0;
  virtual std::int64_t size() = 0;
  virtual std::uint64_t crc64() = 0;
  virtual std::optional<QelError> fetch_etag_size_err() = 0;

  // Closes once: later reads fail with "read on closed object fetcher"; every fetch stops and
  // what it held is released before this returns. Dropping an open stream aborts its fetches
  // without waiting for them.
  virtual asio::awaitable<void> async_close() = 0;
  virtual void close() = 0;
  // The close, done on the calling thread when nothing has to be waited for (true); false and
  // nothing changed otherwise (the caller then closes).
  virtual bool try_close() { return false; }
  virtual bool is_closed() const = 0;

 private:
  static QelResult<std::optional<Pieces>> as_pieces(
      QelResult<std::optional<qel_platform::Bytes>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::optional<Pieces>();
    return std::optional<Pieces>(Pieces{std::move(**r)});
  }
};
class WriteStreamApi {
 public:
  virtual ~WriteStreamApi() = default;
};
// Dropping a stream closes it.
using ReadStreamPtr = std::unique_ptr<ReadStreamApi>;
using WriteStreamPtr = std::unique_ptr<WriteStreamApi>;

// One page of a listing stream: objects in listing order, the common-prefix texts (absent when
// the page had none), and with listing prefetch one read stream per object, in the same order.
struct ListPage {
  std::deque<QelObject> objects;
  std::optional<std::vector<std::string>> common_prefixes;
  std::optional<std::vector<ReadStreamPtr>> read_streams;
};

// A listing of one prefix, page by page, listed ahead by a background task started by the first
// next (see qelnativeclient-core/src/listing/). The blocking forms park the calling thread on the
// client runtime (never call them on one of its workers).
class ListStreamApi {
 public:
  virtual ~ListStreamApi() = default;
  // The next page; nothing once the listing has ended. A failure is returned by this and by
  // every later call.
  virtual asio::awaitable<QelResult<std::optional<ListPage>>> async_next() = 0;
  virtual QelResult<std::optional<ListPage>> next() = 0;
  // Stops the listing and waits for its background task; later calls return at once.
  virtual asio::awaitable<void> async_close() = 0;
  virtual void close() = 0;
  // The prefix of the page handed out last, and the continuation token it was listed with;
  // nothing before the first page.
  virtual asio::awaitable<std::optional<std::string>> async_current_prefix() = 0;
  virtual std::optional<std::string> current_prefix() = 0;
  virtual std::optional<std::string> current_continuation_token() = 0;
};

// One page of a key-file listing: objects in line order, and with prefetch their read streams.
struct IteratorPage {
  std::deque<QelObject> objects;
  std::optional<std::vector<ReadStreamPtr>> read_streams;
};

// Objects named by the lines of local files ("qel://bucket/key" or "bucket/key"), page by page.
class IteratorStreamApi {
 public:
  virtual ~IteratorStreamApi() = default;
  virtual asio::awaitable<QelResult<std::optional<IteratorPage>>> async_next() = 0;
  virtual QelResult<std::optional<IteratorPage>> next() = 0;
  virtual asio::awaitable<void> async_close() = 0;
  virtual void close() = 0;
};
using ListStreamPtr = std::unique_ptr<ListStreamApi>;
using IteratorStreamPtr = std::unique_ptr<IteratorStreamApi>;

// Arguments of a new read stream, in the order the read stream takes them.
struct ReadStreamArgs {
  std::shared_ptr<QelClient> client;
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<SharedPrefetchContext> shared_prefetch_context;
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
  std::int64_t part_size = 0;
  std::int64_t max_prefetch_tasks = 0;
  bool enable_crc = false;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::string> extra;  // always absent from the client's factories
  std::shared_ptr<ReadCache> read_cache;
  BufferPool buffer_pool;
  std::optional<SSEType> sse;
  std::shared_ptr<MClient> metrics_client;
};

// The appendable object an append continues.
struct EtagSize {
  std::string etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  bool operator==(const EtagSize&) const = default;
};

// Arguments of a new write stream, in the order the write stream takes them. The client's
// factories never resume from a checkpoint and never ask for an upload progress channel.
struct WriteStreamArgs {
  WriteParameters write_parameters;
  std::string bucket;
  std::string key;
  std::optional<MetaParameters> meta_parameters;
  std::optional<EtagSize> etag_size;
  std::optional<std::string> temp_file_folder;
  std::optional<SSEType> sse;
  std::shared_ptr<QelClient> client;
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<TokenAcquirer> shared_upload_part_acquirer;
  BufferPool buffer_pool;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::shared_ptr<MClient> metrics_client;
  std::int64_t part_size = 0;
  std::int64_t max_upload_part_tasks = 0;
  bool enable_crc = false;
  bool with_progress = false;
};

// One worker's share of the listed objects.
using DistributedInfo = std::array<std::int64_t, 4>;

struct ListStreamOptions {
  std::optional<DistributedInfo> distributed_info;
  std::optional<std::int64_t> read_part_size;
  std::int64_t list_background_buffer_count = 0;
  std::int64_t prefetch_concurrency = 0;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
};

struct ListStreamArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<QelClient> client;
  std::string bucket;
  std::string prefix;
  std::pair<std::string, bool> delimiter;  // (delimiter, delimiter_recursive)
  std::int64_t max_keys = 0;
  std::string continuation_token;
  std::string start_after;
  ListStreamOptions options;
};

// Ordered text lines, each a line or an error; closed after the last item.
using LineSource = qel_platform::Receiver<QelResult<std::string>>;

struct IteratorStreamArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<QelClient> client;
  LineSource lines;
  std::int64_t max_keys = 0;
  ListStreamOptions options;
};

// Constructors of the stream subsystems.
class StreamBuilder {
 public:
  virtual ~StreamBuilder() = default;
  virtual ReadStreamPtr new_read_stream(ReadStreamArgs args) = 0;
  virtual asio::awaitable<QelResult<WriteStreamPtr>> new_write_stream(WriteStreamArgs args) = 0;
  virtual ListStreamPtr new_list_stream(ListStreamArgs args) = 0;
  virtual IteratorStreamPtr new_iterator_stream(IteratorStreamArgs args) = 0;
};

// The constructors the client picks its parts from. The back-end adapters, the file-service
// limiter, the disk block cache and the streams register theirs in default_client_factories();
// tests hand in their own.
struct ClientFactories {
  std::function<QelResult<std::shared_ptr<UniClient>>(OrbinelQelArgs)> orbinel_qel;
  std::function<QelResult<std::shared_ptr<UniClient>>(OrbinelPavArgs)> orbinel_pav;
  std::function<QelResult<std::shared_ptr<UniClient>>(MorvQelArgs)> morv_qel;
  // File-service SDK limiter from (rate, burst).
  std::function<std::shared_ptr<orb_pav_sdk::RateLimiter>(std::int64_t, std::int64_t)>
      pav_rate_limiter;
  std::function<std::shared_ptr<ReadCache>(DiskBlockCacheArgs)> disk_block_cache;
  std::shared_ptr<StreamBuilder> streams;
};

// The process-wide factories used by with_cloud_type. Fill before building clients.
ClientFactories& default_client_factories();

// The stream constructors of the stream subsystems (the default factories' `streams`).
std::shared_ptr<StreamBuilder> default_stream_builder();

// The values with_cloud_type fixes for with_runtime_inner.
struct InnerOptions {
  // Present: used, and the metrics reporter runs. Absent: a MockMClient, no reporter.
  std::shared_ptr<MClient> metrics_sink;
  bool unique_folders = true;
  bool is_custom_domain = false;
  // TLS certificate verification and the blocking reading of local upload
  // files, passed to the back end.
  bool enable_verify_ssl = true;
  std::optional<bool> use_blocking_file_reader;
  // Null: default_client_factories().
  std::shared_ptr<const ClientFactories> factories;
  std::chrono::steady_clock::duration metrics_report_period = kMetricsReportPeriod;
};

// ---------------------------------------------------------------- the client

inline constexpr std::int64_t kMinBufferQuota = 10485760;
inline constexpr std::int64_t kDefaultCloseTimeoutSeconds = 31536000;

// One listed object entry of a batch get: bucket, key, etag, size, crc64.
struct ObjectEntry {
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
};

class QelClient : public std::enable_shared_from_this<QelClient> {
  struct Private {};

 public:
  using Ptr = std::shared_ptr<QelClient>;

  // Builds the client's runtime (or takes the given one) and runs with_runtime_inner on it,
  // blocking the calling thread, which must not be a runtime worker.
  static QelResult<Ptr> with_cloud_type(ClientConfig config);
  // A new multi-thread runtime: n workers and n blocking threads; below 1, the available
  // parallelism (16 when unknown). Fails with "build runtime error".
  static QelResult<std::shared_ptr<qel_platform::Runtime>> build_runtime(
      std::int64_t runtime_threads);
  // The asynchronous construction; config.runtime must be present.
  static asio::awaitable<QelResult<Ptr>> with_runtime_inner(ClientConfig config,
                                                            InnerOptions inner);

  explicit QelClient(Private) {}
  QelClient(const QelClient&) = delete;
  QelClient& operator=(const QelClient&) = delete;

  // ------------------------------------------------------------ basic operations
  // The asynchronous forms must be awaited while the caller holds a handle to the client.

  asio::awaitable<QelResult<std::pair<QelObject, ResponseInfo>>> async_head_object(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<SSEType> sse);
  asio::awaitable<QelResult<GetObjectOutput>> async_get_object_directly(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, std::optional<std::string> range,
      std::optional<SSEType> sse);
  asio::awaitable<QelResult<std::pair<FileStatus, ResponseInfo>>> async_get_file_status(
      std::string bucket, std::string key);
  asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
  async_get_bucket_type(std::string bucket);
  asio::awaitable<QelResult<std::pair<ObjectList, ResponseInfo>>> async_list_objects_no_stream(
      std::string bucket, std::string prefix, std::string delimiter, std::string continuation_token,
      std::string start_after, std::int64_t max_keys);
  asio::awaitable<QelResult<ResponseInfo>> async_delete_object(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, bool recursive);
  asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> async_head_bucket(
      std::string bucket);
  asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>> async_list_buckets(
      std::optional<std::string> project_name, std::optional<std::string> bucket_type);
  asio::awaitable<QelResult<ResponseInfo>> async_create_bucket(std::string bucket,
                                                               std::string bucket_type);
  asio::awaitable<QelResult<ResponseInfo>> async_delete_bucket(std::string bucket);

  QelResult<std::pair<QelObject, ResponseInfo>> head_object(std::string bucket, std::string key,
                                                            std::optional<SSEType> sse);
  QelResult<ResponseInfo> delete_object(std::string bucket, std::string key, bool recursive);
  QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>> get_bucket_type(
      std::string bucket);
  QelResult<std::pair<QelBucket, ResponseInfo>> head_bucket(std::string bucket);
  QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>> list_buckets(
      std::optional<std::string> project_name, std::optional<std::string> bucket_type);
  QelResult<ResponseInfo> create_bucket(std::string bucket, std::string bucket_type);
  QelResult<ResponseInfo> delete_bucket(std::string bucket);

  // ------------------------------------------------------------ writes, copies, multipart
  // `content` of the buffer forms: null for absent content (see make_chunk_source).

  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> async_put_object_from_buffer(
      std::string bucket, std::string key, ByteChunkSourcePtr content, std::int64_t content_length,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters);
  QelResult<std::pair<PutResult, ResponseInfo>> put_object_from_buffer(
      std::string bucket, std::string key, ByteChunkSourcePtr content, std::int64_t content_length,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters);
  asio::awaitable<QelResult<std::pair<PutResult, ResponseInfo>>> async_put_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::string> content_md5, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters);
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>>
  async_upload_part_from_buffer(std::string bucket, std::string key, std::string upload_id,
                                std::int64_t part_number, ByteChunkSourcePtr content,
                                std::int64_t content_length, std::optional<SSEType> sse);
  asio::awaitable<QelResult<std::pair<UploadPartResult, ResponseInfo>>> async_upload_part_from_file(
      std::string bucket, std::string key, std::string upload_id, std::int64_t part_number,
      std::string file_path, std::int64_t content_length, std::optional<std::string> content_md5,
      std::optional<SSEType> sse);
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> async_append_object_from_file(
      std::string bucket, std::string key, std::string file_path, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteParameters write_parameters);
  asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>> async_append_object_from_buffer(
      std::string bucket, std::string key, ByteChunkSourcePtr content, std::int64_t content_length,
      std::optional<std::int64_t> offset, std::optional<std::uint64_t> pre_hash_crc64,
      WriteParameters write_parameters);
  asio::awaitable<QelResult<std::pair<std::string, ResponseInfo>>> async_create_multipart_upload(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters);
  asio::awaitable<QelResult<std::pair<CompleteUploadResult, ResponseInfo>>>
  async_complete_multipart_upload(std::string bucket, std::string key, std::string upload_id,
                                  std::vector<CompletedPart> parts, bool forbid_overwrite,
                                  std::optional<std::string> if_match);
  asio::awaitable<QelResult<ResponseInfo>> async_abort_multipart_upload(std::string bucket,
                                                                        std::string key,
                                                                        std::string upload_id);
  asio::awaitable<QelResult<std::pair<UploadPartCopyResult, ResponseInfo>>> async_upload_part_copy(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string upload_id, std::int64_t part_number, std::optional<std::string> copy_source_range,
      std::optional<std::string> copy_source_if_match, std::optional<SSEType> sse,
      std::optional<SSEType> src_sse);
  asio::awaitable<QelResult<std::pair<CopyResult, ResponseInfo>>> async_copy_object_directly(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::optional<std::string> copy_source_if_match, std::optional<std::string> meta_directive,
      WriteParameters write_parameters, std::optional<MetaParameters> meta_parameters,
      std::optional<SSEType> src_sse);
  asio::awaitable<QelResult<ResponseInfo>> async_rename_object_directly(std::string bucket,
                                                                        std::string src_key,
                                                                        std::string dst_key,
                                                                        bool recursive_mkdir,
                                                                        bool forbid_overwrite);
  asio::awaitable<QelResult<ResponseInfo>> async_rename_folder_directly(std::string bucket,
                                                                        std::string src_key,
                                                                        std::string dst_key,
                                                                        bool recursive_mkdir,
                                                                        bool forbid_overwrite);
  asio::awaitable<QelResult<ResponseInfo>> async_delete_multi_objects(
      std::string bucket, std::vector<std::string> keys);

  // ------------------------------------------------------------ stream factories

  // Every stream factory answers an error, never a null stream, when no
  // builder is registered for the client (or it builds no such stream).
  asio::awaitable<QelResult<ReadStreamPtr>> async_get_object(
      std::string bucket, std::string key, std::optional<std::string> etag,
      std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse);
  asio::awaitable<QelResult<ReadStreamPtr>> async_get_object_with_read_cache(
      std::string bucket, std::string key, std::optional<std::string> etag,
      std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse, std::shared_ptr<ReadCache> read_cache);
  asio::awaitable<QelResult<std::vector<ReadStreamPtr>>> async_batch_get_objects(
      std::vector<ObjectEntry> objects, std::int64_t prefetch_concurrency, bool fetch_etag_size,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse);
  asio::awaitable<QelResult<WriteStreamPtr>> async_put_object(
      std::string bucket, std::string key, WriteParameters write_parameters,
      std::optional<MetaParameters> meta_parameters);
  asio::awaitable<QelResult<WriteStreamPtr>> async_append_object(std::string bucket,
                                                                 std::string key,
                                                                 WriteParameters write_parameters,
                                                                 std::optional<EtagSize> etag_size,
                                                                 std::optional<SSEType> sse);
  asio::awaitable<QelResult<WriteStreamPtr>> async_put_object_with_temp_file_folder(
      WriteParameters write_parameters, std::string bucket, std::string key,
      std::optional<MetaParameters> meta_parameters, std::optional<EtagSize> etag_size,
      std::optional<std::string> temp_file_folder, std::optional<SSEType> sse,
      std::shared_ptr<QuotaLimiter> temp_file_quota);

  QelResult<ReadStreamPtr> get_object(std::string bucket, std::string key,
                                      std::optional<std::string> etag,
                                      std::optional<std::int64_t> size,
                                      std::optional<std::uint64_t> crc64, bool preload,
                                      bool fixed_part_size, bool with_sliding_window,
                                      std::optional<std::int64_t> read_part_size,
                                      std::optional<SSEType> sse);
  QelResult<std::vector<ReadStreamPtr>> batch_get_objects(
      std::vector<ObjectEntry> objects, std::int64_t prefetch_concurrency, bool fetch_etag_size,
      bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
      std::optional<SSEType> sse);
  QelResult<WriteStreamPtr> put_object(std::string bucket, std::string key,
                                       WriteParameters write_parameters,
                                       std::optional<MetaParameters> meta_parameters);
  QelResult<WriteStreamPtr> append_object(std::string bucket, std::string key,
                                          WriteParameters write_parameters,
                                          std::optional<EtagSize> etag_size,
                                          std::optional<SSEType> sse);

  // No request is made until the stream is first advanced.
  QelResult<ListStreamPtr> list_objects(std::string bucket, std::string prefix,
                                        std::int64_t max_keys,
                                        std::pair<std::string, bool> delimiter,
                                        std::string continuation_token, std::string start_after,
                                        ListStreamOptions options);
  // The lines of the local files, read in the background once the stream starts.
  QelResult<IteratorStreamPtr> list_objects_from_local_files(std::vector<std::string> local_files,
                                                             std::int64_t max_keys,
                                                             ListStreamOptions options);

  // Fetch size of read streams: read_part_size when above 0, else the client's read part size.
  std::int64_t read_part_size_of(std::optional<std::int64_t> read_part_size) const noexcept;
  // Part size of write streams: the write options' when above 0, else the client's.
  std::int64_t write_part_size_of(const WriteParameters& write_parameters) const noexcept;

  // ------------------------------------------------------------ copies, renames, folders
  // (qelnativeclient-core/src/folder_ops/)

  // Starts a server-side copy of src_bucket/src_key to bucket/key and returns its handler at once
  // (wait with RenameHandler::get_result, stop with RenameHandler::abort). Refuses an empty
  // src_key, an empty key, and the same bucket and key on both sides.
  asio::awaitable<QelResult<std::shared_ptr<RenameHandler>>> async_copy_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string src_etag, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
      std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite);
  // Renames: the back end's rename within one bucket, else (another bucket, or a flat bucket whose
  // direct rename failed on the service) copy and delete.
  asio::awaitable<QelResult<void>> async_rename_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string src_etag, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
      std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite);
  // Rename by copy, then delete of the source only while it is still the object copied (its
  // etag, headed first when not given, is the delete's condition).
  asio::awaitable<QelResult<void>> do_async_rename_object(
      std::string bucket, std::string key, std::string src_bucket, std::string src_key,
      std::string src_etag, std::optional<SSEType> sse, std::optional<SSEType> src_sse,
      std::int64_t src_size, std::uint64_t src_crc64, bool copy_metadata, bool forbid_overwrite);
  // Copies every key below src_folder to the same relative keys below folder, server side;
  // max_depth above 0 walks that many prefixes deep instead of listing everything.
  asio::awaitable<QelResult<void>> async_copy_folder(std::string bucket, std::string folder,
                                                     std::string src_bucket, std::string src_folder,
                                                     std::optional<std::int64_t> max_depth,
                                                     std::optional<SSEType> sse,
                                                     std::optional<SSEType> src_sse,
                                                     bool copy_metadata, bool forbid_overwrite);
  asio::awaitable<QelResult<void>> do_async_copy_folder(
      std::string bucket, std::string folder, std::string src_bucket, std::string src_folder,
      std::optional<std::int64_t> max_depth, std::optional<SSEType> sse,
      std::optional<SSEType> src_sse, bool copy_metadata, bool forbid_overwrite);
  // Deletes an empty folder, or with `recursive` the folder and everything below it. is_hns: the
  // bucket type when the caller knows it.
  QelResult<void> delete_folder(std::string bucket, std::string folder, bool recursive);
  asio::awaitable<QelResult<void>> async_delete_folder(std::string bucket, std::string folder,
                                                       bool recursive);
  asio::awaitable<QelResult<void>> do_async_delete_folder(std::string bucket, std::string folder,
                                                          bool recursive,
                                                          std::optional<bool> is_hns);
  // Moves a folder: one direct rename inside a hierarchical bucket, else folder copy then
  // recursive delete of the source.
  asio::awaitable<QelResult<void>> async_rename_folder(
      std::string bucket, std::string folder, std::string src_bucket, std::string src_folder,
      std::optional<SSEType> sse, std::optional<SSEType> src_sse, bool copy_metadata,
      bool forbid_overwrite, bool recursive_mkdir);

  // ------------------------------------------------------------ file-system view
  // (qelnativeclient-core/src/fs_view/): keys seen as files and folders. The blocking forms park
  // the calling thread on the client runtime (never call them on one of its workers).

  // The key as a file or a folder, from one file-status request. With `ignore_not_found`, a 404
  // answer (other than one for a missing bucket) is nothing instead of an error.
  asio::awaitable<QelResult<std::optional<QelInode>>> async_lookup(std::string bucket,
                                                                   std::string key,
                                                                   bool ignore_not_found);
  QelResult<std::optional<QelInode>> lookup(std::string bucket, std::string key,
                                            bool ignore_not_found);
  // Writes the folder's marker (the folder ending in "/"); `create_parents` also writes the
  // markers of its ancestors on a flat bucket; `check_exists` fails on the first level that
  // exists. Answers the etag of the folder's own marker.
  asio::awaitable<QelResult<std::string>> async_mkdir(std::string bucket, std::string folder,
                                                      std::optional<std::string> content_type,
                                                      std::optional<MetaParameters> meta_parameters,
                                                      std::optional<SSEType> sse,
                                                      bool create_parents, bool check_exists);
  QelResult<std::string> mkdir(std::string bucket, std::string folder,
                               std::optional<std::string> content_type,
                               std::optional<MetaParameters> meta_parameters, bool create_parents,
                               bool check_exists);
  // Writes an empty object under the key, replacing what is there; answers its etag.
  asio::awaitable<QelResult<std::string>> async_touch(std::string bucket, std::string key,
                                                      std::optional<std::string> content_type,
                                                      std::optional<MetaParameters> meta_parameters,
                                                      std::optional<SSEType> sse);
  QelResult<std::string> touch(std::string bucket, std::string key,
                               std::optional<std::string> content_type,
                               std::optional<MetaParameters> meta_parameters);
  // Deletes a file, or a folder (everything below it with `recursive`, else only when empty); a
  // key that does not exist is success. (`delete` is a keyword: the blocking form is delete_.)
  asio::awaitable<QelResult<void>> async_delete(std::string bucket, std::string key,
                                                bool recursive);
  QelResult<void> delete_(std::string bucket, std::string key, bool recursive);
  // Moves src_key (in src_bucket, else bucket) to key: a folder only with `recursive`; a file
  // into the folder `key` names (ending in "/", or an existing folder) under its own name.
  asio::awaitable<QelResult<void>> async_rename(
      std::string bucket, std::string key, std::string src_key, bool recursive, bool copy_metadata,
      std::optional<std::string> src_bucket, bool recursive_mkdir, bool forbid_overwrite,
      std::optional<SSEType> sse, std::optional<SSEType> src_sse);
  QelResult<void> rename(std::string bucket, std::string key, std::string src_key, bool recursive,
                         bool copy_metadata, std::optional<std::string> src_bucket,
                         bool recursive_mkdir, bool forbid_overwrite, std::optional<SSEType> sse,
                         std::optional<SSEType> src_sse);
  // Copies src_key (in src_bucket, else bucket) to key the way a shell's copy names its target:
  // a file into a folder under its own name; a folder only with `recursive`, into key (or, when
  // key exists or with `with_src_parent`, into a sub-folder named after the source folder).
  asio::awaitable<QelResult<void>> async_copy(std::string bucket, std::string key,
                                              std::string src_key, bool recursive,
                                              bool copy_metadata, bool forbid_overwrite,
                                              std::optional<std::string> src_bucket,
                                              std::optional<std::int64_t> max_depth,
                                              bool with_src_parent, std::optional<SSEType> sse,
                                              std::optional<SSEType> src_sse);
  QelResult<void> copy(std::string bucket, std::string key, std::string src_key, bool recursive,
                       bool copy_metadata, bool forbid_overwrite,
                       std::optional<std::string> src_bucket, std::optional<std::int64_t> max_depth,
                       bool with_src_parent, std::optional<SSEType> sse,
                       std::optional<SSEType> src_sse);
  // A walk below `prefix`, prefix by prefix (see WalkStream in listing.hpp); sends nothing and
  // never blocks; `max_depth` when given and above 0, else no limit.
  std::unique_ptr<WalkStream> walk(std::string bucket, std::string prefix, std::int64_t max_keys,
                                   std::optional<std::int64_t> max_depth);

  // ------------------------------------------------------------ close

  // Blocks the calling thread (not a runtime worker) while the close sequence runs.
  void close(bool clean_folders);
  // Stops the reporter, then within the time-out (31536000 s when absent) closes the tracked
  // random read-write streams, shuts the back end down, awaits the background task and removes
  // the folders when asked. Only the first call does anything; it never fails.
  asio::awaitable<void> async_close(std::optional<std::int64_t> timeout_seconds,
                                    bool clean_folders);

  // ------------------------------------------------------------ members

  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<UniClient> uni_client;
  RateLimiter rate_limiter = NoRateLimiter{};
  std::shared_ptr<MClient> metrics_client;
  std::optional<std::string> temp_file_folder;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::shared_ptr<ReadCache> disk_block_cache;  // null when no cache is configured
  std::shared_ptr<QuotaLimiter> memory_quota;
  std::optional<BufferPool> buffer_pool;
  std::shared_ptr<SharedPrefetchContext> shared_prefetch_context;
  std::shared_ptr<TokenAcquirer> shared_upload_part_acquirer;       // null below 1
  std::shared_ptr<TokenAcquirer> shared_upload_part_copy_acquirer;  // null below 1
  std::int64_t default_read_part_size = 0;
  std::int64_t default_write_part_size = 0;
  std::int64_t default_copy_part_size = 0;
  std::int64_t max_prefetch_tasks = 0;
  std::int64_t shared_prefetch_tasks = 0;
  std::int64_t max_upload_part_tasks = 0;
  std::int64_t shared_upload_part_tasks = 0;
  std::int64_t max_upload_part_copy_tasks = 0;
  std::int64_t shared_upload_part_copy_tasks = 0;
  bool enable_crc = false;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // A slot for one background task of the client, awaited by close.
  qel_platform::Mutex background_task_lock;
  std::optional<qel_platform::JoinHandle<void>> background_task;  // under background_task_lock
  qel_platform::RwLock random_write_stream_context_lock;
  std::shared_ptr<RandomWriteStreamContext> random_write_stream_context;  // under its lock
  std::mutex metrics_reporter_lock;
  std::optional<std::pair<qel_platform::JoinHandle<void>, qel_platform::CancellationToken>>
      metrics_reporter;  // under metrics_reporter_lock
  // Kept for the stream factories.
  std::shared_ptr<StreamBuilder> streams;

 private:
  template <class T>
  QelResult<T> block(asio::awaitable<QelResult<T>> op);
  asio::awaitable<void> shutdown_steps(std::shared_ptr<RandomWriteStreamContext> context,
                                       bool clean_folders);
};

// Turns a refusal of the runtime's blocking call into the client error returned by the
// synchronous forms.
QelError blocking_call_error(std::error_code ec);

template <class T>
QelResult<T> QelClient::block(asio::awaitable<QelResult<T>> op) {
  auto r = runtime->block_on(std::move(op));
  if (!r) return std::unexpected(blocking_call_error(r.error()));
  return std::move(*r);
}

// The ordered lines of `local_files` (line endings "\n" or "\r\n" removed): up to min(n, 10)
// files are opened ahead on the runtime's blocking pool; a file that cannot be opened gives one
// error item in its place. The lines are produced by a task on `runtime`.
LineSource new_multi_file_iterator(const std::shared_ptr<qel_platform::Runtime>& runtime,
                                   std::vector<std::string> local_files);

}  // namespace qelnativeclient_core
