// The core client: one shared object per Python client that owns the runtime, the back end
// behind UniClient, the rate limiter, the buffer pool with its memory quota, the temporary-file
// quota, the optional disk block cache, the client-wide permits, the metrics sink and reporter.
// It runs the basic operations as single measured requests, creates the read, write and listing
// streams, and closes.
//
// - Construction (with_cloud_type, with_runtime_inner) sends no request and creates no folder;
//   every refusal is returned before the client exists.
// - The client is shared and, after construction, changes only through its members' own
//   synchronisation; every stream and task that needs it holds a handle.
// - The blocking forms park the calling thread on the client runtime (never one of its
//   workers); the async_ forms must be awaited while the caller holds a handle to the client.
// - close runs once; later calls return at once.
//
// This header also brings in the client's neighbours, which have headers of their own:
// client_config.hpp (the configuration), backend_args.hpp (the back ends' arguments),
// stream_api.hpp (the stream and cache interfaces) and client_factories.hpp (stream arguments
// and the factories). Code that needs only those can include them alone.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qel_platform/channel.hpp"
#include "qel_platform/runtime.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/backend_args.hpp"
#include "qelnativeclient_core/client_config.hpp"
#include "qelnativeclient_core/client_factories.hpp"
#include "qelnativeclient_core/metrics.hpp"
#include "qelnativeclient_core/metrics_reporter.hpp"
#include "qelnativeclient_core/parameters.hpp"
#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_model.hpp"
#include "qelnativeclient_core/quota_limiter.hpp"
#include "qelnativeclient_core/stream_api.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

class RenameHandler;
class WalkStream;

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
  // `body_lender`: where the body's bytes may land (see UniClient::get_object_into).
  asio::awaitable<QelResult<GetObjectOutput>> async_get_object_directly(
      std::string bucket, std::string key, std::optional<std::string> version_id,
      std::optional<std::string> if_match, std::optional<std::string> range,
      std::optional<SSEType> sse, qel_platform::BodyLenderPtr body_lender = nullptr);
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
  // The new upload's id; an answer that names none fails (a server error with the answer's
  // status and request id).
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
  // The reader's memory for read results (ReadResults), set by its maker before any stream is
  // made; null: none, every read's bytes are the engine's.
  std::shared_ptr<ReadResults> read_results;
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
