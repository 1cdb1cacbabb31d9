// Construction of the core client and its stream factories.
#include "qelnativeclient_core/qel_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cache/disk_block_cache.hpp"
#include "orb_qel_sdk/url_encoding.hpp"
#include "qel_platform/process.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/client_runtime.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

using orb_qel_sdk::error::GenericError;

// The one set of factories used when a client is built without its own. The static local is filled
// on the first call, and C++ makes that safe when several threads arrive together. The reference
// is mutable, so a change made through it reaches every later construction that falls back on this
// set.
ClientFactories& default_client_factories() {
  static ClientFactories factories = [] {
    ClientFactories f;
    f.backends = default_backends();
    f.disk_block_cache = cache::new_disk_block_cache;
    f.streams = default_stream_builder();
    return f;
  }();
  return factories;
}

// Used when the blocking call itself fails to run, as opposed to a coroutine that ran and returned
// an error of its own.
QelError blocking_call_error(std::error_code ec) {
  return new_qel_error_with_string("blocking call refused: " + ec.message());
}

// ------------------------------------------------------------------ construction

QelResult<std::shared_ptr<qel_platform::Runtime>> QelClient::build_runtime(
    std::int64_t runtime_threads) {
  // The same count sizes both the worker threads and the blocking threads. With runtime_threads 4
  // each gets 4; with 0 or a negative value on a machine reporting 8, each gets 8.
  std::size_t n = 0;
  if (runtime_threads >= 1) {
    n = static_cast<std::size_t>(runtime_threads);
  } else {
    n = qel_platform::available_parallelism();
    // The parallelism query may answer 0 when it cannot tell, and a runtime must not be asked for
    // zero threads.
    if (n == 0) n = 16;
  }
  qel_platform::RuntimeOptions options;
  options.worker_threads = n;
  options.blocking_threads = n;
  auto rt = qel_platform::Runtime::create(options);
  if (!rt) {
    return std::unexpected(QelError::client_error_with_cause(
        "build runtime error", GenericError::default_error(rt.error().message())));
  }
  // The value sits inside the result object, so it is not moved out implicitly on return; the
  // explicit move avoids a copy.
  return std::move(*rt);
}

// Blocking entry point: it makes sure the config carries a runtime, then drives with_runtime_inner
// to its end on that runtime. A runtime supplied by the caller is used as it is, and
// runtime_threads is then ignored.
QelResult<QelClient::Ptr> QelClient::with_cloud_type(ClientConfig config) {
  if (!config.runtime) {
    auto rt = build_runtime(config.runtime_threads);
    if (!rt) return std::unexpected(std::move(rt.error()));
    config.runtime = std::move(*rt);
  }
  // Keep a separate reference, because config is moved into the coroutine in the next statement
  // while block_on still runs on this runtime.
  auto runtime = config.runtime;
  auto outcome = runtime->block_on(with_runtime_inner(std::move(config), InnerOptions{}));
  // Two layers of failure: the outer one means the blocking call did not run, the inner one,
  // returned below, is the outcome of the construction itself.
  if (!outcome) return std::unexpected(blocking_call_error(outcome.error()));
  return std::move(*outcome);
}

namespace {

// True when the file system answers the metadata of `path` (any failure counts as absent).
asio::awaitable<bool> path_exists(std::string path) {
  // The lambda owns a copy of the path, so it does not depend on the coroutine frame when it runs
  // on another thread.
  auto probe = [path] {
    std::error_code ec;
    auto st = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(st);
  };
  auto rt = qel_platform::Runtime::current();
  // Outside a runtime there is no blocking pool to hand the probe to, so it runs on the calling
  // thread.
  if (!rt) co_return probe();
  // A file system query can stall, for instance on a network mount, so it goes to the blocking
  // threads and leaves the worker free.
  auto handle = rt->spawn_blocking(probe);
  auto answered = co_await handle.join();
  // A probe task that did not complete counts as absent too, just like a failed status query.
  co_return answered && *answered;
}

// Maps a configured quota to a usable one: negative becomes 0, 0 stays 0, values from 1 to
// kMinBufferQuota - 1 are raised to kMinBufferQuota, and larger ones pass unchanged. The result is
// never negative, which the cast to an unsigned type in with_runtime_inner relies on.
std::int64_t corrected_buffer_quota(std::int64_t quota) {
  if (quota < 0) return 0;
  if (quota >= 1 && quota < kMinBufferQuota) return kMinBufferQuota;
  return quota;
}

}  // namespace

// Builds a client in numbered steps. Every check that can fail comes before the client object and
// the metrics task are created, so an early return leaves no half-filled client and no reporter
// running. Keep new fallible steps above that point.
asio::awaitable<QelResult<QelClient::Ptr>> QelClient::with_runtime_inner(ClientConfig config,
                                                                         InnerOptions inner) {
  const ClientFactories& factories =
      inner.factories ? *inner.factories : default_client_factories();

  // 1. client-wide permit sources
  std::shared_ptr<TokenAcquirer> upload_acquirer;
  // For 0 or a negative setting the pointer stays null, and the client then holds no shared permit
  // source for part uploads. The test also keeps a negative number out of the unsigned cast. The
  // copy setting below follows the same rule.
  if (config.shared_upload_part_tasks >= 1) {
    upload_acquirer =
        TokenAcquirer::create(static_cast<std::uint64_t>(config.shared_upload_part_tasks));
  }
  std::shared_ptr<TokenAcquirer> copy_acquirer;
  if (config.shared_upload_part_copy_tasks >= 1) {
    copy_acquirer =
        TokenAcquirer::create(static_cast<std::uint64_t>(config.shared_upload_part_copy_tasks));
  }

  // 2. metrics sink
  const bool metrics_enabled = inner.metrics_sink != nullptr;
  // Without a sink a MockMClient takes its place, so the pointer is never null and the cache, the
  // streams and the client can take it without a check.
  std::shared_ptr<MClient> metrics_client =
      metrics_enabled ? inner.metrics_sink
                      : std::static_pointer_cast<MClient>(std::make_shared<MockMClient>());

  // 3. disk block cache
  std::shared_ptr<ReadCache> disk_block_cache;
  if (config.cache_file_config) {
    const auto& cache = *config.cache_file_config;
    // With unique_folders a fresh UUID is put between the base folder and the last part, so a base
    // of /data gives /data/UUID/read_stream instead of /data/read_stream. Clients with the same
    // configuration then get different folders.
    std::string folder =
        inner.unique_folders
            ? fmt::format("{}/{}/read_stream", cache.cache_file_folder, qel_platform::uuid_v7())
            : fmt::format("{}/read_stream", cache.cache_file_folder);
    // An existing folder is refused rather than reused, so files left there by another client or
    // an earlier run are not mixed with this one's.
    if (co_await path_exists(folder)) {
      co_return std::unexpected(
          new_qel_error(fmt::format("cache file folder:{} already exists", folder)));
    }
    log_info(fmt::format("init cache_file_folder: {}", folder));
    if (!factories.disk_block_cache) {
      co_return std::unexpected(new_qel_error("disk block cache is not available"));
    }
    disk_block_cache = factories.disk_block_cache(
        DiskBlockCacheArgs{folder, cache.block_size, cache.block_expire_seconds,
                           cache.cache_quota_size, metrics_client});
  }

  // 4. temporary-file folder and quota
  std::optional<std::string> temp_file_folder;
  // Set in both branches below, so the limiter exists even without a temporary-file configuration;
  // its quota is then 0.
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  if (config.temp_file_config) {
    const auto& temp = *config.temp_file_config;
    std::string folder = inner.unique_folders
                             ? fmt::format("{}/{}", temp.temp_file_folder, qel_platform::uuid_v7())
                             : temp.temp_file_folder;
    // The same rule as for the cache: the folder must not exist yet. Here the UUID is the last
    // path element, with no fixed name after it.
    if (co_await path_exists(folder)) {
      co_return std::unexpected(
          new_qel_error(fmt::format("temp file folder:{} already exists", folder)));
    }
    log_info(fmt::format("init temp_file_folder: {}", folder));
    // The move comes after the log line, which still needs the text. Without a configuration
    // temp_file_folder stays empty.
    temp_file_folder = std::move(folder);
    // A quota below 1 becomes 0 before the cast; cast directly, -1 would turn into the largest
    // 64-bit unsigned value.
    temp_file_quota = QuotaLimiter::create(
        temp.temp_file_quota_size >= 1 ? static_cast<std::uint64_t>(temp.temp_file_quota_size) : 0);
  } else {
    temp_file_quota = QuotaLimiter::create(0);
  }

  // 5. rate-limit values
  std::int64_t rate_limit = std::max<std::int64_t>(config.rate_limit, 0);
  // Only a negative burst falls back to the rate limit, and it takes the value already raised to
  // at least 0. A limit of 100 with burst -1 gives 100, a limit of -5 with burst -1 gives 0, and
  // an explicit burst of 0 stays 0.
  std::int64_t rate_limit_burst =
      config.rate_limit_burst < 0 ? rate_limit : config.rate_limit_burst;

  // 6. back end: its registration checks the configuration, then builds the limiter and adapter
  const BackendRegistration* registration = find_backend(factories.backends, config.cloud_type);
  if (!registration)
    co_return std::unexpected(new_qel_error("OrbinelQel back end is not available"));
  // The back end receives the corrected rate values beside the config, whose own rate_limit fields
  // may still be negative.
  auto backend = registration->build(
      BackendRequest{config, inner.is_custom_domain, inner.enable_verify_ssl,
                     inner.use_blocking_file_reader, rate_limit, rate_limit_burst});
  // The back end's own error is passed on unchanged, so the caller sees which configuration check
  // failed.
  if (!backend) co_return std::unexpected(std::move(backend.error()));

  // 7, 8. memory quota
  auto memory_quota =
      QuotaLimiter::create(static_cast<std::uint64_t>(corrected_buffer_quota(config.buffer_quota)));

  // The client has to be owned by a shared_ptr, because the stream factories call
  // shared_from_this() to hand it to their streams.
  auto client = std::make_shared<QelClient>(Private{});

  // 9. metrics reporter
  if (metrics_enabled) {
    // The reporter gets a copy of the token while the client keeps the original next to the task
    // handle. This block must stay above the moves further down: it copies metrics_client,
    // temp_file_folder, the quotas and the cache, which those moves leave empty.
    qel_platform::CancellationToken token;
    auto handle = config.runtime->spawn(run_metrics_reporter(
        MetricsReporterState{temp_file_folder, token, temp_file_quota, metrics_client, memory_quota,
                             disk_block_cache, inner.metrics_report_period}));
    client->metrics_reporter.emplace(std::move(handle), std::move(token));
  }

  // 10. the rest
  client->shared_prefetch_context =
      std::make_shared<SharedPrefetchContext>(config.shared_prefetch_tasks);
  client->shared_upload_part_acquirer = std::move(upload_acquirer);
  client->shared_upload_part_copy_acquirer = std::move(copy_acquirer);
  // The pool takes its own reference to the limiter that is moved into the client below, so pool
  // and client count against the same memory quota. This line has to run before that move.
  client->buffer_pool.emplace(0, 0, memory_quota);
  client->runtime = config.runtime;
  client->uni_client = std::move(backend->uni_client);
  client->rate_limiter = std::move(backend->rate_limiter);
  client->metrics_client = std::move(metrics_client);
  client->temp_file_folder = std::move(temp_file_folder);
  client->temp_file_quota = std::move(temp_file_quota);
  client->disk_block_cache = std::move(disk_block_cache);
  client->memory_quota = std::move(memory_quota);
  // These are the fallbacks that read_part_size_of and write_part_size_of return when a call gives
  // no positive size.
  client->default_read_part_size = config.part_sizes.read;
  client->default_write_part_size = config.part_sizes.write;
  client->default_copy_part_size = config.part_sizes.copy;
  client->max_prefetch_tasks = config.max_prefetch_tasks;
  client->shared_prefetch_tasks = config.shared_prefetch_tasks;
  client->max_upload_part_tasks = config.max_upload_part_tasks;
  client->shared_upload_part_tasks = config.shared_upload_part_tasks;
  client->max_upload_part_copy_tasks = config.max_upload_part_copy_tasks;
  client->shared_upload_part_copy_tasks = config.shared_upload_part_copy_tasks;
  client->enable_crc = config.enable_crc;
  // May be null; the methods that make streams test it and return an error instead of calling
  // through it.
  client->streams = factories.streams;
  co_return client;
}

// ------------------------------------------------------------------ stream factories

std::int64_t QelClient::read_part_size_of(
    std::optional<std::int64_t> read_part_size) const noexcept {
  // A missing, zero or negative size selects the client default, so a caller can pass 0 to mean no
  // preference.
  return read_part_size && *read_part_size > 0 ? *read_part_size : default_read_part_size;
}

// Has to be called before write_parameters is moved into the stream arguments, since it reads the
// size from there.
std::int64_t QelClient::write_part_size_of(const WriteParameters& write_parameters) const noexcept {
  const auto& size = write_parameters.write_part_size;
  return size && *size > 0 ? *size : default_write_part_size;
}

namespace {

// Returned both when the client has no stream factory and when the factory hands back a null
// stream, so callers never receive a null pointer as a success. The listing and write variants
// serve the same two cases.
QelError no_read_streams() { return new_qel_error("read streams are not available"); }
QelError no_list_streams() { return new_qel_error("listing streams are not available"); }

// A stream over one object; made at once, nothing is fetched yet.
QelResult<ReadStreamPtr> make_read_stream(
    QelClient& c, std::string bucket, std::string key, std::optional<std::string> etag,
    std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool fixed_part_size,
    bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse, std::shared_ptr<ReadCache> read_cache) {
  if (!c.streams) return std::unexpected(no_read_streams());
  // The arguments hold a shared reference to the client, so it outlives its caller's own pointer
  // for as long as they are kept. Dereferencing buffer_pool relies on with_runtime_inner having
  // filled it.
  auto stream = c.streams->new_read_stream(ReadStreamArgs{
      c.shared_from_this(), c.runtime, c.shared_prefetch_context, std::move(bucket), std::move(key),
      std::move(etag), size, crc64, c.read_part_size_of(read_part_size), c.max_prefetch_tasks,
      c.enable_crc, fixed_part_size, with_sliding_window, std::nullopt, std::move(read_cache),
      *c.buffer_pool, std::move(sse), c.metrics_client});
  if (!stream) return std::unexpected(no_read_streams());
  return stream;
}

}  // namespace

asio::awaitable<QelResult<ReadStreamPtr>> QelClient::async_get_object(
    std::string bucket, std::string key, std::optional<std::string> etag,
    std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse) {
  // A copy of the pointer is handed on, so the client keeps its own cache for later streams.
  auto cache = disk_block_cache;
  auto stream = co_await async_get_object_with_read_cache(
      std::move(bucket), std::move(key), std::move(etag), size, crc64, preload, fixed_part_size,
      with_sliding_window, read_part_size, std::move(sse), std::move(cache));
  co_return stream;
}

// Makes the stream synchronously through make_read_stream and suspends only for preload. The
// caller picks the cache, which may be null, whereas async_get_object always passes the client's.
asio::awaitable<QelResult<ReadStreamPtr>> QelClient::async_get_object_with_read_cache(
    std::string bucket, std::string key, std::optional<std::string> etag,
    std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse, std::shared_ptr<ReadCache> read_cache) {
  auto stream = make_read_stream(*this, std::move(bucket), std::move(key), std::move(etag), size,
                                 crc64, fixed_part_size, with_sliding_window, read_part_size,
                                 std::move(sse), std::move(read_cache));
  if (stream && preload) {
    // An empty permit: this first fetch is not tied to a concurrency limit, unlike those started
    // by async_batch_get_objects.
    FirstFetchPermit none;
    co_await (*stream)->trigger_first_fetch_task(std::move(none));
  }
  co_return stream;
}

// Handles the entries in order, so the result lines up with the input by index. The first error
// ends the whole batch and drops the streams already made; an empty input gives an empty result.
asio::awaitable<QelResult<std::vector<ReadStreamPtr>>> QelClient::async_batch_get_objects(
    std::vector<ObjectEntry> objects, std::int64_t prefetch_concurrency, bool fetch_etag_size,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse) {
  const std::int64_t part_size = read_part_size_of(read_part_size);
  // One source shared by the whole batch: with prefetch_concurrency 4 and 20 objects, 4 permits
  // serve all 20 streams. With 0 or less it stays null and no first fetch is started at all.
  std::shared_ptr<TokenAcquirer> permits;
  if (prefetch_concurrency > 0)
    permits = TokenAcquirer::create(static_cast<std::uint64_t>(prefetch_concurrency));
  std::vector<ReadStreamPtr> result;
  result.reserve(objects.size());
  for (auto& entry : objects) {
    // The extra request is made only when the size or the etag is missing. Its answer then
    // replaces etag, size and crc64 together, so the three describe the same state of the object
    // even if the caller had given one of them.
    if (fetch_etag_size && (!entry.size || !entry.etag)) {
      // Bucket and key are passed as copies here because the stream arguments below still need
      // them.
      auto head = co_await async_head_object(entry.bucket, entry.key, std::nullopt, std::nullopt);
      if (!head) co_return std::unexpected(std::move(head.error()));
      entry.etag = std::move(head->first.etag);
      entry.size = head->first.size;
      entry.crc64 = head->first.crc64;
    }
    if (!streams) co_return std::unexpected(no_read_streams());
    // The entry's fields are moved, as each is used once, but sse is copied because every stream
    // in the batch needs it.
    auto stream = streams->new_read_stream(ReadStreamArgs{
        shared_from_this(), runtime, shared_prefetch_context, std::move(entry.bucket),
        std::move(entry.key), std::move(entry.etag), entry.size, entry.crc64, part_size,
        max_prefetch_tasks, enable_crc, fixed_part_size, with_sliding_window, std::nullopt,
        disk_block_cache, *buffer_pool, sse, metrics_client});
    if (!stream) co_return std::unexpected(no_read_streams());
    if (permits) {
      FirstFetchPermit permit(std::in_place, permits, std::nullopt);
      co_await stream->trigger_first_fetch_task(std::move(permit));
    }
    result.push_back(std::move(stream));
  }
  co_return result;
}

// Supplies the client's temporary folder and quota, with no etag_size and no sse, and leaves the
// rest to async_put_object_with_temp_file_folder, which async_append_object shares.
asio::awaitable<QelResult<WriteStreamPtr>> QelClient::async_put_object(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<MetaParameters> meta_parameters) {
  auto folder = temp_file_folder;
  auto quota = temp_file_quota;
  auto stream = co_await async_put_object_with_temp_file_folder(
      std::move(write_parameters), std::move(bucket), std::move(key), std::move(meta_parameters),
      std::optional<EtagSize>(), std::move(folder), std::optional<SSEType>(), std::move(quota));
  co_return stream;
}

asio::awaitable<QelResult<WriteStreamPtr>> QelClient::async_append_object(
    std::string bucket, std::string key, WriteParameters write_parameters,
    std::optional<EtagSize> etag_size, std::optional<SSEType> sse) {
  // The shared path accepts an empty etag_size, which is what a plain put passes, so an append
  // without one must be stopped here.
  if (!etag_size) co_return std::unexpected(new_qel_error("etag_size must not be none"));
  auto folder = temp_file_folder;
  auto quota = temp_file_quota;
  auto stream = co_await async_put_object_with_temp_file_folder(
      std::move(write_parameters), std::move(bucket), std::move(key),
      std::optional<MetaParameters>(), std::move(etag_size), std::move(folder), std::move(sse),
      std::move(quota));
  co_return stream;
}

namespace {

WriteStreamArgs write_stream_args(QelClient& client, WriteParameters write_parameters,
                                  std::string bucket, std::string key,
                                  std::optional<MetaParameters> meta_parameters,
                                  std::optional<EtagSize> etag_size,
                                  std::optional<std::string> temp_file_folder_arg,
                                  std::optional<SSEType> sse,
                                  std::shared_ptr<QuotaLimiter> temp_file_quota_arg) {
  // Computed first, because the initializer list below begins by moving write_parameters away.
  const std::int64_t part_size = client.write_part_size_of(write_parameters);
  // The values are matched to the fields by position, so their order must follow the declaration
  // of WriteStreamArgs.
  return WriteStreamArgs{std::move(write_parameters),
                         std::move(bucket),
                         std::move(key),
                         std::move(meta_parameters),
                         std::move(etag_size),
                         std::move(temp_file_folder_arg),
                         std::move(sse),
                         client.shared_from_this(),
                         client.runtime,
                         client.shared_upload_part_acquirer,
                         *client.buffer_pool,
                         std::move(temp_file_quota_arg),
                         client.metrics_client,
                         part_size,
                         client.max_upload_part_tasks,
                         client.enable_crc,
                         false};
}

QelError no_write_streams() { return new_qel_error("write streams are not available"); }

}  // namespace

asio::awaitable<QelResult<WriteStreamPtr>> QelClient::async_put_object_with_temp_file_folder(
    WriteParameters write_parameters, std::string bucket, std::string key,
    std::optional<MetaParameters> meta_parameters, std::optional<EtagSize> etag_size,
    std::optional<std::string> temp_file_folder_arg, std::optional<SSEType> sse,
    std::shared_ptr<QuotaLimiter> temp_file_quota_arg) {
  if (!streams) co_return std::unexpected(no_write_streams());
  // The arguments live in this frame, not in a temporary of the awaited expression.
  WriteStreamArgs args = write_stream_args(*this, std::move(write_parameters), std::move(bucket),
                                           std::move(key), std::move(meta_parameters),
                                           std::move(etag_size), std::move(temp_file_folder_arg),
                                           std::move(sse), std::move(temp_file_quota_arg));
  auto stream = co_await streams->new_write_stream(std::move(args));
  // A result can succeed and still hold a null stream; that becomes an error here, while a real
  // error falls through to the return below unchanged.
  if (stream && !*stream) co_return std::unexpected(no_write_streams());
  co_return stream;
}

QelResult<ReadStreamPtr> QelClient::get_object(std::string bucket, std::string key,
                                               std::optional<std::string> etag,
                                               std::optional<std::int64_t> size,
                                               std::optional<std::uint64_t> crc64, bool preload,
                                               bool fixed_part_size, bool with_sliding_window,
                                               std::optional<std::int64_t> read_part_size,
                                               std::optional<SSEType> sse) {
  // Without preload nothing is waited for: the stream is made on the calling thread.
  if (!preload) {
    // Since block() is not involved, this path also works on a runtime worker thread, where
    // block() would refuse. It uses the client's cache, as async_get_object does.
    return make_read_stream(*this, std::move(bucket), std::move(key), std::move(etag), size, crc64,
                            fixed_part_size, with_sliding_window, read_part_size, std::move(sse),
                            disk_block_cache);
  }
  return block(async_get_object(std::move(bucket), std::move(key), std::move(etag), size, crc64,
                                preload, fixed_part_size, with_sliding_window, read_part_size,
                                std::move(sse)));
}

QelResult<std::vector<ReadStreamPtr>> QelClient::batch_get_objects(
    std::vector<ObjectEntry> objects, std::int64_t prefetch_concurrency, bool fetch_etag_size,
    bool fixed_part_size, bool with_sliding_window, std::optional<std::int64_t> read_part_size,
    std::optional<SSEType> sse) {
  return block(async_batch_get_objects(std::move(objects), prefetch_concurrency, fetch_etag_size,
                                       fixed_part_size, with_sliding_window, read_part_size,
                                       std::move(sse)));
}

QelResult<WriteStreamPtr> QelClient::put_object(std::string bucket, std::string key,
                                                WriteParameters write_parameters,
                                                std::optional<MetaParameters> meta_parameters) {
  // A new object needs no request before its stream exists: made on the calling thread. A
  // runtime worker is refused by block() whichever way the stream would be made.
  if (streams && !qel_platform::Runtime::on_worker_thread() && !runtime->is_shut_down()) {
    // The same inputs as async_put_object: the client's folder and quota, copied, with no
    // etag_size and no sse.
    WriteStreamArgs args = write_stream_args(
        *this, std::move(write_parameters), std::move(bucket), std::move(key),
        std::move(meta_parameters), std::nullopt, temp_file_folder, std::nullopt, temp_file_quota);
    // An empty answer means the factory cannot make the stream at once. The arguments are passed
    // without a move because the waiting path below uses them again.
    if (auto made = streams->new_write_stream_now(args)) {
      // Three layers: the optional says whether an answer exists, the result whether it succeeded,
      // and the pointer whether there is a stream.
      if (*made && !**made) return std::unexpected(no_write_streams());
      return std::move(*made);
    }
    auto stream = block(streams->new_write_stream(std::move(args)));
    if (stream && !*stream) return std::unexpected(no_write_streams());
    return stream;
  }
  // Taken when there is no factory, on a worker thread or after the runtime has shut down, so
  // those cases report their error through the same path as the other blocking calls.
  return block(async_put_object(std::move(bucket), std::move(key), std::move(write_parameters),
                                std::move(meta_parameters)));
}

QelResult<WriteStreamPtr> QelClient::append_object(std::string bucket, std::string key,
                                                   WriteParameters write_parameters,
                                                   std::optional<EtagSize> etag_size,
                                                   std::optional<SSEType> sse) {
  // Always goes through block(), so even a missing etag_size is reported only once the coroutine
  // runs.
  return block(async_append_object(std::move(bucket), std::move(key), std::move(write_parameters),
                                   std::move(etag_size), std::move(sse)));
}

QelResult<ListStreamPtr> QelClient::list_objects(std::string bucket, std::string prefix,
                                                 std::int64_t max_keys,
                                                 std::pair<std::string, bool> delimiter,
                                                 std::string continuation_token,
                                                 std::string start_after,
                                                 ListStreamOptions options) {
  if (!streams) return std::unexpected(no_list_streams());
  // Made on the calling thread without waiting, so this works from any thread; problems with the
  // listing itself can only show up later, through the stream.
  auto stream = streams->new_list_stream(ListStreamArgs{
      runtime, shared_from_this(), std::move(bucket), std::move(prefix), std::move(delimiter),
      max_keys, std::move(continuation_token), std::move(start_after), std::move(options)});
  if (!stream) return std::unexpected(no_list_streams());
  return stream;
}

QelResult<IteratorStreamPtr> QelClient::list_objects_from_local_files(
    std::vector<std::string> local_files, std::int64_t max_keys, ListStreamOptions options) {
  if (!streams) return std::unexpected(no_list_streams());
  // Reading starts here, before the stream exists: the call spawns the producer, which begins
  // opening files at once.
  auto lines = new_multi_file_iterator(runtime, std::move(local_files));
  auto stream = streams->new_iterator_stream(IteratorStreamArgs{
      runtime, shared_from_this(), std::move(lines), max_keys, std::move(options)});
  if (!stream) return std::unexpected(no_list_streams());
  return stream;
}

// ------------------------------------------------------------------ lines of local files

namespace {

// Bounds how many files wait opened, or being opened, behind the one being read, so a long list
// does not use up file handles.
constexpr std::size_t kFilesAhead = 10;
// Used both as the largest batch read in one blocking task and as the size given to the channel.
constexpr std::size_t kLinesPerBatch = 256;

using OpenFile = std::shared_ptr<std::ifstream>;
using OpenOutcome = QelResult<OpenFile>;

// A batch of lines read from the front file; `error` ends the file with an error item; `eof`
// after the lines ends the file.
struct LineBatch {
  std::vector<std::string> lines;
  // Lines gathered before the failure stay in the batch and are delivered ahead of the error.
  std::optional<QelError> error;
  // Also set on a read or decoding error, so it means that nothing more is taken from this file,
  // not only that its end was reached.
  bool eof = false;
};

// Reads at most kLinesPerBatch lines and leaves the stream positioned for the next call. A file of
// 300 lines gives 256 lines with eof false, then 44 with eof true; one of exactly 256 gives a full
// batch, then an empty one with eof true.
LineBatch read_batch(std::ifstream& in) {
  LineBatch batch;
  std::string line;
  while (batch.lines.size() < kLinesPerBatch) {
    // getline still succeeds for a last line without a newline, and a trailing newline yields no
    // extra empty line. Failure is therefore the normal end unless bad() reports an input error.
    if (!std::getline(in, line)) {
      if (in.bad()) {
        batch.error = new_qel_error("read local file failed");
      }
      batch.eof = true;
      break;
    }
    // Files are opened in binary mode, so a Windows line ending leaves its carriage return here.
    // One is removed; an empty line is kept as an empty string.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!orb_qel_sdk::internal::is_valid_utf8(line)) {
      batch.error = new_qel_error("Unable to decode input as UTF8");
      batch.eof = true;
      break;
    }
    // The moved-from string is reused on the next pass, which is fine because getline clears it
    // before reading.
    batch.lines.push_back(std::move(line));
  }
  return batch;
}

asio::awaitable<void> produce_lines(std::shared_ptr<qel_platform::Runtime> rt,
                                    std::vector<std::string> files,
                                    qel_platform::Sender<QelResult<std::string>> out) {
  // Never more than the number of files: 3 files give 3, 25 files give 10.
  const std::size_t ahead = std::min(files.size(), kFilesAhead);
  std::deque<qel_platform::JoinHandle<OpenOutcome>> opening;
  std::size_t next_to_open = 0;
  // Starts opens in list order until the queue holds limit entries or the files run out. It works
  // on the locals by reference, so it must be used only within this coroutine.
  auto open_more = [&](std::size_t limit) {
    while (next_to_open < files.size() && opening.size() < limit) {
      // Each task takes a copy of its path, as it runs on another thread while the coroutine goes
      // on.
      opening.push_back(rt->spawn_blocking([path = files[next_to_open]]() -> OpenOutcome {
        auto f = std::make_shared<std::ifstream>(path, std::ios::binary);
        if (!f->is_open()) {
          // errno is captured right after the failed open, before the formatting below can change
          // it.
          std::error_code ec(errno, std::generic_category());
          return std::unexpected(new_qel_error_with_string(
              fmt::format("open local file {} failed: {}", path, ec.message())));
        }
        return f;
      }));
      ++next_to_open;
    }
  };
  // One extra for the file read first. With 25 files 11 opens start; taking the front leaves 10,
  // so the refill adds none at first and one for each file after that.
  open_more(ahead + 1);
  while (!opening.empty()) {
    // Opens may finish in any order, but the front is always the one joined, so lines come out in
    // the order of the file list.
    auto handle = std::move(opening.front());
    opening.pop_front();
    // The refill comes before the wait, so later files go on opening while this one is read. It
    // also keeps the queue non-empty until every file has been taken, which the loop condition
    // depends on.
    open_more(ahead);
    auto opened = co_await handle.join();
    // Either the task itself did not complete or it ran and could not open the file; only the
    // second case has an error to pass on.
    if (!opened || !*opened) {
      QelResult<std::string> item = std::unexpected(
          opened ? std::move(opened->error()) : new_qel_error("background task failed"));
      auto sent = co_await out.send(std::move(item));
      // A failed send means the receiving side is gone, so the producer stops altogether, whereas
      // a file that cannot be opened costs one error item and the loop moves on.
      if (!sent) co_return;
      continue;
    }
    OpenFile file = std::move(**opened);
    for (;;) {
      // The task shares ownership of the stream, so the file stays open while it runs. It is
      // joined before the next one starts, so no two threads read the same stream at once.
      auto reader = rt->spawn_blocking([file] { return read_batch(*file); });
      auto batch = co_await reader.join();
      std::vector<QelResult<std::string>> items;
      if (batch) {
        for (auto& line : batch->lines) items.emplace_back(std::move(line));
        // Placed after the lines, so the consumer sees every good line before the error that ended
        // the file.
        if (batch->error) items.emplace_back(std::unexpected(std::move(*batch->error)));
      } else {
        items.emplace_back(std::unexpected(new_qel_error("background task failed")));
      }
      for (auto& item : items) {
        auto sent = co_await out.send(std::move(item));
        if (!sent) co_return;
      }
      // read_batch sets eof with every error, so a damaged file ends here and the next one
      // follows.
      if (!batch || batch->eof) break;
    }
  }
}

}  // namespace

LineSource new_multi_file_iterator(const std::shared_ptr<qel_platform::Runtime>& runtime,
                                   std::vector<std::string> local_files) {
  auto [tx, rx] = qel_platform::channel<QelResult<std::string>>(kLinesPerBatch);
  // With no files nothing is spawned and the sender is destroyed on return, leaving the receiver
  // with no producer.
  if (!local_files.empty()) {
    // Nobody waits for the detached task, so its frame must own all it uses: the runtime pointer,
    // the file list and the sender are passed by value. It ends when the files run out or a send
    // fails.
    runtime->spawn(produce_lines(runtime, std::move(local_files), std::move(tx))).detach();
  }
  // A structured binding is not moved implicitly on return, so the move is written out.
  return std::move(rx);
}

}  // namespace qelnativeclient_core
