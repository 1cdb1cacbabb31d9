#include "qelnativeclient_core/write_stream.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <list>

#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "write_stream/upload_context.hpp"

namespace qelnativeclient_core {

namespace {

constexpr std::int64_t kDefaultPartSize = 8388608;
constexpr std::int64_t kMaxPartSize = 5368709120;
constexpr std::int64_t kMaxParts = 10000;
// A re-created tail shorter than this is read back instead of copied on the server.
constexpr std::int64_t kMinCopyTail = 4194304;

QelError client_error(std::string text) { return new_qel_error_with_string(std::move(text)); }

// Moves parts from the dispatcher into the store until the dispatcher is closed and drained.
asio::awaitable<void> run_dispatch_task(std::shared_ptr<Dispatcher> dispatcher,
                                        std::shared_ptr<Store> store,
                                        std::shared_ptr<UploadContext> ctx) {
  const AbortHook hook{{ctx->abort_notify}, [ctx = ctx.get()] { return ctx->is_aborted(); }};
  for (;;) {
    std::optional<Part> part = co_await dispatcher->pull();
    if (!part) break;
    if (ctx->is_aborted()) {
      co_await part->release();
      continue;
    }
    auto pushed = co_await store->push(std::move(*part), ctx->bucket(), ctx->key(), &hook);
    // The cause stays in the reason: a full disk is told as such, not only as a refused part.
    if (!pushed) {
      co_await ctx->cancel(
          fmt::format("dispatch part to store failed, {}", pushed.error().message()),
          std::move(pushed.error()));
    }
  }
}

// Uploads the staged items: appends in order, or one upload task per item under the permits.
asio::awaitable<void> run_execute_task(std::shared_ptr<qel_platform::Runtime> runtime,
                                       std::shared_ptr<Dispatcher> dispatcher,
                                       std::shared_ptr<Store> store,
                                       std::shared_ptr<UploadContext> ctx, UploadPermits permits,
                                       std::shared_ptr<MultipartUploadContext> mctx) {
  std::list<qel_platform::JoinHandle<void>> tasks;
  for (;;) {
    std::optional<StoreItem> item = co_await store->pull();
    if (!item) break;
    if (ctx->is_aborted()) {
      co_await item->release();
      continue;
    }
    // The first part of an undecided upload waits for the decision holding no permit.
    const bool decides =
        !ctx->is_use_append() && item->part_number <= 1 && ctx->upload_id().empty();
    std::optional<OwnedPermit> permit;
    if (!decides) {
      permit = co_await acquire_upload_permit(permits, ctx);
      if (!permit) {
        co_await item->release();
        if (!ctx->is_aborted()) co_await ctx->cancel("acquire upload permit failed");
        continue;
      }
    }
    if (ctx->is_use_append()) {
      co_await ctx->append_item(std::move(*item));
      continue;
    }
    tasks.push_back(runtime->spawn(run_async_upload_task(std::move(*item), ctx, dispatcher, store,
                                                         mctx, permits, std::move(permit))));
  }
  for (auto& t : tasks) (void)co_await t.join();
}

}  // namespace

std::int64_t normalize_write_part_size(std::int64_t part_size) noexcept {
  if (part_size < 1) return kDefaultPartSize;
  return std::min(part_size, kMaxPartSize);
}

// ------------------------------------------------------------------ ObjectUploader

class ObjectUploader {
 public:
  explicit ObjectUploader(BufferPool pool) : buffer_pool(std::move(pool)) {}

  std::optional<std::string> temp_file_folder;
  std::optional<Part> current_part;
  std::shared_ptr<UploadContext> upload_context;
  std::shared_ptr<MClient> metrics;
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<Store> store;
  std::shared_ptr<TokenAcquirer> token_acquirer;
  std::shared_ptr<TokenAcquirer> shared_token_acquirer;
  BufferPool buffer_pool;
  std::shared_ptr<MultipartUploadContext> multipart_context;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::int64_t next_write_offset = 0;
  std::int64_t part_size = 0;
  std::int64_t max_size = 0;
  std::int64_t max_upload_part_tasks = 0;
  std::optional<qel_platform::JoinHandle<void>> dispatch_task;
  std::optional<qel_platform::JoinHandle<void>> execute_task;
  bool need_combine = false;
  bool tasks_started = false;
  AbortHook hook;

  static asio::awaitable<QelResult<std::pair<bool, bool>>> check_object_appendable(
      std::shared_ptr<QelClient> client, std::shared_ptr<const WriteParam> param,
      std::int64_t size);

  bool is_created() const { return upload_context->object_info().created; }
  bool is_use_append() const { return upload_context->is_use_append(); }
  std::string check_aborted() const { return upload_context->check_aborted(); }
  std::optional<QelError> aborted_error() const { return upload_context->aborted_error(); }

  void init_dispatcher() {
    dispatcher = std::make_shared<Dispatcher>(part_queue_capacity(part_size));
  }

  asio::awaitable<QelResult<void>> init_store() {
    auto fresh =
        co_await Store::create(temp_file_folder, temp_file_quota, metrics, part_size, 1, 0);
    if (!fresh) co_return std::unexpected(std::move(fresh.error()));
    store = std::move(*fresh);
    co_return QelResult<void>{};
  }

  void dispatch() {
    dispatch_task.reset();
    dispatch_task.emplace(runtime->spawn(run_dispatch_task(dispatcher, store, upload_context)));
  }

  void execute() {
    execute_task.reset();
    execute_task.emplace(runtime->spawn(
        run_execute_task(runtime, dispatcher, store, upload_context,
                         UploadPermits{token_acquirer, shared_token_acquirer}, multipart_context)));
  }

  // The dispatch and execute tasks start with the first part handed over: a stream closed with
  // one part puts it without them.
  void start_tasks() {
    if (tasks_started) return;
    tasks_started = true;
    dispatch();
    execute();
  }

  // Nothing when the part was queued; the part back when the dispatcher is closed.
  asio::awaitable<std::optional<Part>> push_part(Part part) {
    start_tasks();
    co_return co_await dispatcher->push(std::move(part));
  }

  // Close of a stream whose only part is the one being filled, in memory: the whole object in
  // one put, sent from here instead of through the dispatcher, the store and an upload task (the
  // same request). False when the stream is not in that state; the part stays then.
  asio::awaitable<bool> put_current_whole() {
    if (tasks_started || temp_file_folder || !current_part || need_combine || is_use_append() ||
        upload_context->is_aborted() || !upload_context->upload_id().empty() ||
        store->next_part_number() != 1 || !current_part->upload_context ||
        current_part->upload_context->size < 1)
      co_return false;
    Part part = std::move(*current_part);
    current_part.reset();
    multipart_context->kick_off(kKickOffClosed);
    multipart_context->mark_finished();
    UploadPartContext& u = *part.upload_context;
    MemoryContent content{std::exchange(u.buffers, {}), u.pool, u.size, u.digest};
    StoreItem item(1, 0, u.size, StoreItemContent(std::move(content)));
    // Built outside the co_await expression: g++ 12 destroys brace-initialised temporaries
    // there twice.
    UploadPermits permits{token_acquirer, shared_token_acquirer};
    std::optional<OwnedPermit> permit = co_await acquire_upload_permit(permits, upload_context);
    if (!permit) {
      co_await item.release();
      if (!upload_context->is_aborted())
        co_await upload_context->cancel("acquire upload permit failed");
      co_return true;
    }
    co_await upload_context->put_whole(std::move(item));
    co_return true;
  }

  Part new_part() const { return Part::upload(buffer_pool, part_size, upload_context->part_crc); }

  // Copies all of `data` into the part being filled when that leaves the part short of full
  // (a full part is handed over, which may wait) and the buffers it needs are free right now;
  // false, with nothing changed, otherwise.
  bool try_write_now(std::span<const std::uint8_t> data) {
    const auto n = static_cast<std::int64_t>(data.size());
    std::int64_t filled = 0;
    std::int64_t room = 0;
    if (current_part) {
      if (!current_part->upload_context) return false;
      filled = current_part->upload_context->size;
      room = current_part->room_in_last_buffer();
    }
    if (filled + n >= part_size) return false;
    std::vector<Chunk> fresh;
    if (n > room) {
      const std::int64_t chunk = buffer_pool.chunk_size();
      auto got =
          buffer_pool.try_allocate_now(static_cast<std::size_t>((n - room + chunk - 1) / chunk));
      if (!got) return false;
      fresh = std::move(*got);
    }
    if (!current_part) current_part = new_part();
    Part& part = *current_part;
    auto next = fresh.begin();
    for (std::size_t taken = 0; taken < data.size();) {
      if (part.room_in_last_buffer() == 0) part.add_buffer(std::move(*next++));
      taken += static_cast<std::size_t>(part.fill_last_buffer(data.subspan(taken)));
    }
    return true;
  }

  asio::awaitable<QelResult<std::int64_t>> write(std::span<const std::uint8_t> data) {
    Part part = current_part ? std::move(*current_part) : new_part();
    current_part.reset();
    std::size_t taken = 0;
    for (;;) {
      auto n = co_await part.fill(data.subspan(taken), &hook);
      if (!n) {
        co_await part.release();
        co_return std::unexpected(std::move(n.error()));
      }
      taken += static_cast<std::size_t>(*n);
      auto full = part.is_full();
      if (!full) {
        co_await part.release();
        co_return std::unexpected(std::move(full.error()));
      }
      if (*full) {
        std::optional<Part> back = co_await push_part(std::move(part));
        if (back) {
          co_await back->release();
          co_await upload_context->cancel("dispatch current part failed");
          co_return std::unexpected(new_qel_error("dispatch current part failed"));
        }
        part = new_part();
      }
      if (taken == data.size()) {
        current_part = std::move(part);
        co_return static_cast<std::int64_t>(taken);
      }
    }
  }

  asio::awaitable<QelResult<void>> flush_current() {
    if (!current_part) co_return QelResult<void>{};
    Part part = std::move(*current_part);
    current_part.reset();
    auto size = part.size();
    if (!size) {
      co_await part.release();
      co_return std::unexpected(std::move(size.error()));
    }
    if (*size < 1) {
      co_await part.release();
      co_return QelResult<void>{};
    }
    std::optional<Part> back = co_await push_part(std::move(part));
    if (back) {
      co_await back->release();
      co_await upload_context->cancel("flush current part failed");
      co_return std::unexpected(new_qel_error("flush current part failed"));
    }
    co_return QelResult<void>{};
  }

  asio::awaitable<void> close_dispatch_and_store() {
    dispatcher->close();
    if (auto task = std::exchange(dispatch_task, std::nullopt)) (void)co_await task->join();
    store->close();
    if (auto task = std::exchange(execute_task, std::nullopt)) (void)co_await task->join();
  }

  // Gives back what is still queued after the tasks ended.
  asio::awaitable<void> drain() {
    while (auto part = dispatcher->try_pull()) co_await part->release();
    while (auto item = store->try_pull()) co_await item->release();
  }

  // Stops the background tasks of an aborted upload and gives back everything it holds.
  asio::awaitable<void> shut_down() {
    if (current_part) {
      Part part = std::move(*current_part);
      current_part.reset();
      co_await part.release();
    }
    co_await close_dispatch_and_store();
    co_await drain();
    token_acquirer->close();
    store->close();
  }

  // Re-creates the existing bytes 0..next_write_offset-1 at the head of the new upload.
  asio::awaitable<QelResult<void>> do_combine() {
    std::int64_t remaining = next_write_offset;
    std::int64_t position = 0;
    const std::string etag = upload_context->etag();
    auto push_copy = [&](std::int64_t first, std::int64_t last) -> asio::awaitable<bool> {
      Part part = Part::copy(
          CopyPartContext{upload_context->bucket(), upload_context->key(), etag, first, last});
      std::optional<Part> back = co_await push_part(std::move(part));
      co_return !back.has_value();
    };
    while (remaining > 0 && part_size < remaining) {
      if (!co_await push_copy(position, position + part_size - 1))
        co_return co_await copy_refused();
      remaining -= part_size;
      position += part_size;
    }
    if (remaining <= 0) co_return QelResult<void>{};
    if (remaining >= kMinCopyTail) {
      if (!co_await push_copy(position, position + remaining - 1))
        co_return co_await copy_refused();
      co_return QelResult<void>{};
    }
    co_return co_await combine_last(position, position + remaining - 1);
  }

  asio::awaitable<QelResult<void>> copy_refused() {
    co_await upload_context->cancel("dispatch copy part failed");
    co_return std::unexpected(new_qel_error("dispatch copy part failed"));
  }

  asio::awaitable<QelResult<void>> combine_last(std::int64_t first, std::int64_t last) {
    const std::string& bucket = upload_context->bucket();
    const std::string& key = upload_context->key();
    auto got = co_await upload_context->client->async_get_object_directly(
        bucket, key, std::nullopt, upload_context->etag(), fmt::format("bytes={}-{}", first, last),
        upload_context->write_param->write_parameters.sse);
    if (!got) {
      if (auto* log = common_logger()) {
        log->error("[write_stream] get object in bucket {} with key {} failed, {}", bucket, key,
                   got.error());
      }
      co_return std::unexpected(std::move(got.error()));
    }
    if (!got->body) co_return QelResult<void>{};
    for (;;) {
      const std::int64_t start = now_millis();
      auto chunk = co_await got->body->next();
      if (!chunk) {
        std::string text =
            fmt::format("[write_stream] read object in bucket {} with key {} failed, {}", bucket,
                        key, chunk.error());
        if (auto* log = common_logger()) log->error("{}", text);
        co_return std::unexpected(client_error(std::move(text)));
      }
      if (!*chunk) break;
      const ByteChunk& bytes = **chunk;
      co_await record_by_size(metrics, "get_object", bucket, start,
                              static_cast<std::int64_t>(bytes.size()), false, true);
      auto written = co_await write(bytes.span());
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
    co_return QelResult<void>{};
  }

  // Flush to the service: everything written so far becomes a complete remote object.
  asio::awaitable<QelResult<void>> write_to_remote() {
    auto flushed = co_await flush_current();
    multipart_context->kick_off(kKickOffMultipart);
    if (!flushed) co_return flushed;
    co_await close_dispatch_and_store();
    if (auto aborted = aborted_error()) co_return std::unexpected(std::move(*aborted));
    if (!is_use_append()) {
      auto completed = co_await upload_context->complete_multipart_upload();
      if (!completed) co_return completed;
      auto type = co_await upload_context->client->async_get_bucket_type(upload_context->bucket());
      if (!type) co_return std::unexpected(std::move(type.error()));
      if (type->first == orb_qel_sdk::enumeration::BucketType::Hns) {
        upload_context->set_use_append();
      } else {
        if (next_write_offset >= max_size) {
          co_return std::unexpected(
              client_error(fmt::format("exceed the max size, max size is [{}]", max_size)));
        }
        const std::int64_t remote = upload_context->size();
        if (remote != next_write_offset) {
          co_return std::unexpected(client_error(fmt::format(
              "mismatched size, next_write_offset {}, remote size {}", next_write_offset, remote)));
        }
        if (next_write_offset > 0) {
          upload_context->disable_crc();
          need_combine = true;
        }
        current_part.reset();
        multipart_context = std::make_shared<MultipartUploadContext>();
        token_acquirer = TokenAcquirer::create(static_cast<std::uint64_t>(max_upload_part_tasks));
      }
    }
    init_dispatcher();
    auto stored = co_await init_store();
    if (!stored) co_return stored;
    tasks_started = false;
    co_return QelResult<void>{};
  }

  // Close: the last part, the end of the tasks, completion, and everything given back.
  asio::awaitable<QelResult<void>> release() {
    QelResult<void> result;
    if (!co_await put_current_whole()) result = co_await flush_current();
    multipart_context->kick_off(kKickOffClosed);
    co_await close_dispatch_and_store();
    if (result && check_aborted().empty() && !is_use_append()) {
      result = co_await upload_context->complete_multipart_upload();
    }
    co_await drain();
    token_acquirer->close();
    store->close();
    co_await upload_context->close();
    if (result) {
      if (auto aborted = aborted_error()) result = std::unexpected(std::move(*aborted));
    }
    co_return result;
  }
};

asio::awaitable<QelResult<std::pair<bool, bool>>> ObjectUploader::check_object_appendable(
    std::shared_ptr<QelClient> client, std::shared_ptr<const WriteParam> param, std::int64_t size) {
  using Flags = std::pair<bool, bool>;
  if (size <= 0) co_return Flags{false, false};
  if (param->write_parameters.sse) co_return Flags{false, true};
  auto type = co_await client->async_get_bucket_type(param->bucket);
  if (!type) co_return std::unexpected(std::move(type.error()));
  if (type->first == orb_qel_sdk::enumeration::BucketType::Hns) co_return Flags{true, false};
  auto head =
      co_await client->async_head_object(param->bucket, param->key, std::nullopt, param->read_sse);
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (head->first.object_type == "Appendable") co_return Flags{true, false};
  co_return Flags{false, true};
}

// An append continues the object its caller names. Where the object is another (a different etag
// or size, no object where one of some size is named, or one where none is), writing would
// replace or cut it: the append fails before anything is written.
static asio::awaitable<std::optional<QelError>> check_append_target(QelClient& client,
                                                                    const WriteParam& param,
                                                                    const EtagSize& named) {
  auto head =
      co_await client.async_head_object(param.bucket, param.key, std::nullopt, param.read_sse);
  if (!head) {
    const auto* server = head.error().as_server_error();
    if (named.size == 0 && server && server->status_code == 404) co_return std::nullopt;
    co_return std::move(head.error());
  }
  auto bare = [](std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')
      etag = etag.substr(1, etag.size() - 2);
    return etag;
  };
  const QelObject& object = head->first;
  // An etag that either side leaves empty is not known, and not compared.
  const bool same_etag =
      named.etag.empty() || object.etag.empty() || bare(object.etag) == bare(named.etag);
  if (object.size == named.size && same_etag) co_return std::nullopt;
  co_return new_qel_error_with_string(fmt::format(
      "append_object: the object is not the one named (etag {}, size {}): it has etag {} and "
      "size {}",
      named.etag, named.size, object.etag, object.size));
}

// ------------------------------------------------------------------ ObjectWriter

class ObjectWriter : public std::enable_shared_from_this<ObjectWriter> {
 public:
  explicit ObjectWriter(ObjectUploader u) : uploader(std::move(u)) {}

  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // Set when a close ran to its end; a close cancelled part-way leaves it unset, so that the
  // stream's drop still stops its tasks and aborts its open upload.
  std::atomic<bool> released{false};
  std::shared_ptr<std::atomic<std::int32_t>> request_count;
  std::shared_ptr<std::atomic<std::uint64_t>> request_cost;
  qel_platform::Mutex lock;
  ObjectUploader uploader;  // under lock
  std::atomic<std::int64_t> offset{0};
  std::optional<CheckpointReceiver> checkpoint_receiver;
  std::shared_ptr<UploadContext> context;  // the uploader's, for lock-free queries

  static asio::awaitable<QelResult<std::shared_ptr<ObjectWriter>>> create(WriteStreamInputs in);
  // The same on the calling thread, for a new object (no etag_size: no request to make).
  static QelResult<std::shared_ptr<ObjectWriter>> create_now(WriteStreamInputs in);

  // A write at `at` taken on the calling thread without waiting: the lock free, no abort, and the
  // bytes fitting the part being filled without filling it, with buffer memory free right now.
  // None when any of that does not hold: nothing was written then, and the write goes the
  // waiting way.
  std::optional<std::int64_t> try_write_now(std::int64_t at, std::span<const std::uint8_t> data);

  static asio::awaitable<QelResult<std::int64_t>> write_offset(std::shared_ptr<ObjectWriter> self,
                                                               std::int64_t offset,
                                                               std::span<const std::uint8_t> data);
  static asio::awaitable<QelResult<void>> flush(std::shared_ptr<ObjectWriter> self,
                                                bool flush_to_remote);
  static asio::awaitable<QelResult<void>> release(std::shared_ptr<ObjectWriter> self);
  static asio::awaitable<QelResult<void>> abort(std::shared_ptr<ObjectWriter> self);
  // The end of a stream dropped before close: its tasks stop, and an open upload is aborted.
  static asio::awaitable<void> finish_dropped(std::shared_ptr<ObjectWriter> self);
  static asio::awaitable<void> give_up(std::shared_ptr<ObjectWriter> self, std::string reason);
};

namespace {

// Where a new writer starts: its first part number and offset, and the multipart upload it
// continues from a checkpoint.
struct WriterStart {
  std::int64_t next_write_offset = 0;
  std::int64_t first_part_number = 1;
  std::int64_t first_offset = 0;
  std::optional<std::string> upload_id;
  std::optional<UploadedParts> uploaded_parts;
};

std::optional<QelError> check_start_size(const WriteStreamInputs& in) {
  const std::int64_t size = in.etag_size ? in.etag_size->size : 0;
  const std::int64_t max_size = in.part_size * kMaxParts;
  if (size < 0) return new_qel_error("append_object::size must not be negative");
  if (size >= max_size)
    return client_error(fmt::format("exceed the max size, max size is [{}]", max_size));
  return std::nullopt;
}

QelResult<WriterStart> writer_start(WriteStreamInputs& in, MultipartUploadContext& mctx) {
  const bool created = in.etag_size.has_value();
  WriterStart start;
  start.next_write_offset = created ? in.etag_size->size : 0;
  if (!in.checkpoint_info || in.checkpoint_info->upload_id.empty()) return start;
  // An etag, a size or a CRC-64 come only with the object an append continues.
  if (created) {
    return std::unexpected(new_qel_error("both etag_size and checkpoint_info are set"));
  }
  CheckpointInfo& checkpoint = *in.checkpoint_info;
  const std::int64_t n =
      checkpoint.uploaded_parts ? static_cast<std::int64_t>(checkpoint.uploaded_parts->size()) : 0;
  for (std::int64_t p = 1; p <= n; ++p) {
    auto it = checkpoint.uploaded_parts->find(p);
    if (it == checkpoint.uploaded_parts->end()) {
      return std::unexpected(new_qel_error("invalid uploaded_parts of checkpoint_info"));
    }
    start.first_offset += it->second.size;
  }
  start.first_part_number = n + 1;
  start.next_write_offset = start.first_offset;
  start.upload_id = std::move(checkpoint.upload_id);
  start.uploaded_parts = std::move(checkpoint.uploaded_parts);
  mctx.kick_off(kKickOffMultipart);
  mctx.mark_finished();
  return start;
}

// The writer and its uploader, from what the inputs left and what was decided on the way.
std::shared_ptr<ObjectWriter> assemble_writer(WriteStreamInputs& in,
                                              std::shared_ptr<const WriteParam> param,
                                              std::pair<bool, bool> flags, WriterStart start,
                                              std::shared_ptr<MultipartUploadContext> mctx,
                                              std::shared_ptr<Store> store) {
  auto request_count = std::make_shared<std::atomic<std::int32_t>>(0);
  auto request_cost = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<qel_platform::WatchSender<CheckpointValue>> sender;
  std::optional<CheckpointReceiver> receiver;
  if (in.enable_checkpoint) {
    auto [tx, rx] = qel_platform::watch_channel<CheckpointValue>(
        CheckpointValue(std::optional<UploadedInfo>()));
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }
  auto abort_notify = std::make_shared<qel_platform::Notify>();
  const bool created = in.etag_size.has_value();
  const std::string etag = created ? in.etag_size->etag : std::string();
  const std::int64_t size = created ? in.etag_size->size : 0;
  const std::uint64_t crc64 = created ? in.etag_size->crc64 : 0;
  const auto [use_append, need_combine] = flags;
  const std::int64_t max_tasks = in.max_upload_part_tasks < 1 ? 3 : in.max_upload_part_tasks;

  auto ctx = std::make_shared<UploadContext>(
      UploadContext::Init{created, use_append, size, etag, crc64, std::move(param), in.enable_crc,
                          in.enable_crc && !need_combine, in.metrics, in.client, request_count,
                          request_cost, std::move(start.upload_id), std::move(start.uploaded_parts),
                          abort_notify, std::move(sender)});

  ObjectUploader u(std::move(in.buffer_pool));
  u.temp_file_folder = std::move(in.temp_file_folder);
  u.upload_context = ctx;
  u.metrics = std::move(in.metrics);
  u.runtime = std::move(in.runtime);
  u.dispatcher = std::make_shared<Dispatcher>(part_queue_capacity(in.part_size));
  u.store = std::move(store);
  u.token_acquirer = TokenAcquirer::create(static_cast<std::uint64_t>(max_tasks));
  u.shared_token_acquirer = std::move(in.shared_token_acquirer);
  u.multipart_context = std::move(mctx);
  u.temp_file_quota = std::move(in.temp_file_quota);
  u.next_write_offset = start.next_write_offset;
  u.part_size = in.part_size;
  u.max_size = in.part_size * kMaxParts;
  u.max_upload_part_tasks = max_tasks;
  u.need_combine = need_combine;
  u.hook = AbortHook{{abort_notify}, [c = ctx.get()] { return c->is_aborted(); }};

  auto writer = std::make_shared<ObjectWriter>(std::move(u));
  writer->request_count = request_count;
  writer->request_cost = request_cost;
  writer->offset.store(start.next_write_offset);
  writer->checkpoint_receiver = std::move(receiver);
  writer->context = ctx;
  return writer;
}

std::shared_ptr<const WriteParam> take_param(WriteStreamInputs& in) {
  return std::make_shared<const WriteParam>(
      WriteParam{std::move(in.bucket), std::move(in.key), std::move(in.write_parameters),
                 std::move(in.meta_parameters), std::move(in.read_sse)});
}

}  // namespace

asio::awaitable<QelResult<std::shared_ptr<ObjectWriter>>> ObjectWriter::create(
    WriteStreamInputs in) {
  auto param = take_param(in);
  if (auto e = check_start_size(in)) co_return std::unexpected(std::move(*e));
  if (in.etag_size) {
    if (auto e = co_await check_append_target(*in.client, *param, *in.etag_size))
      co_return std::unexpected(std::move(*e));
  }
  auto flags = co_await ObjectUploader::check_object_appendable(
      in.client, param, in.etag_size ? in.etag_size->size : 0);
  if (!flags) co_return std::unexpected(std::move(flags.error()));
  auto mctx = std::make_shared<MultipartUploadContext>();
  auto start = writer_start(in, *mctx);
  if (!start) co_return std::unexpected(std::move(start.error()));
  auto store = co_await Store::create(in.temp_file_folder, in.temp_file_quota, in.metrics,
                                      in.part_size, start->first_part_number, start->first_offset);
  if (!store) co_return std::unexpected(std::move(store.error()));
  co_return assemble_writer(in, std::move(param), *flags, std::move(*start), std::move(mctx),
                            std::move(*store));
}

QelResult<std::shared_ptr<ObjectWriter>> ObjectWriter::create_now(WriteStreamInputs in) {
  auto param = take_param(in);
  if (auto e = check_start_size(in)) return std::unexpected(std::move(*e));
  auto mctx = std::make_shared<MultipartUploadContext>();
  auto start = writer_start(in, *mctx);
  if (!start) return std::unexpected(std::move(start.error()));
  auto store = Store::create_now(in.temp_file_folder, in.temp_file_quota, in.metrics, in.part_size,
                                 start->first_part_number, start->first_offset);
  if (!store) return std::unexpected(std::move(store.error()));
  // A new object: nothing to continue, so neither append nor combine.
  return assemble_writer(in, std::move(param), {false, false}, std::move(*start), std::move(mctx),
                         std::move(*store));
}

std::optional<std::int64_t> ObjectWriter::try_write_now(std::int64_t at,
                                                        std::span<const std::uint8_t> data) {
  if (data.empty() || closed->load()) return std::nullopt;
  auto guard = lock.try_lock();
  if (!guard) return std::nullopt;
  ObjectUploader& u = uploader;
  const auto n = static_cast<std::int64_t>(data.size());
  if (closed->load() || at != u.next_write_offset || u.upload_context->is_aborted() ||
      (u.need_combine && !u.is_use_append()) || u.next_write_offset + n > u.max_size ||
      !u.try_write_now(data))
    return std::nullopt;
  u.next_write_offset += n;
  offset.fetch_add(n);
  return n;
}

namespace {

// Part of a write's frame once it starts changing the stream: a frame that goes before `done`
// (the write was cancelled at a wait) gives the upload up.
class WriteInHand {
 public:
  explicit WriteInHand(const std::shared_ptr<ObjectWriter>& writer) : writer_(writer) {}
  WriteInHand(const WriteInHand&) = delete;
  WriteInHand& operator=(const WriteInHand&) = delete;
  ~WriteInHand() {
    if (!writer_) return;
    // Recorded at once, so that a write, flush or close queued behind this one fails with it;
    // the give-up takes the writer lock once this frame has let it go.
    const std::string reason = "write cancelled before it ended";
    writer_->context->raise_abort(std::make_shared<const std::string>(reason));
    if (writer_->uploader.runtime)
      writer_->uploader.runtime->spawn(ObjectWriter::give_up(writer_, reason)).detach();
  }
  void done() noexcept { writer_.reset(); }

 private:
  std::shared_ptr<ObjectWriter> writer_;
};

}  // namespace

asio::awaitable<QelResult<std::int64_t>> ObjectWriter::write_offset(
    std::shared_ptr<ObjectWriter> self, std::int64_t offset, std::span<const std::uint8_t> data) {
  if (self->closed->load())
    co_return std::unexpected(new_qel_error("write on closed object writer"));
  auto guard = co_await self->lock.lock();
  ObjectUploader& u = self->uploader;
  const std::string& bucket = u.upload_context->bucket();
  const std::string& key = u.upload_context->key();
  if (offset != u.next_write_offset) {
    if (auto* log = common_logger()) {
      log->warn("[write_stream] unexpected start to write, expect {}, actual {}, bucket {}, key {}",
                u.next_write_offset, offset, bucket, key);
    }
    co_return std::unexpected(client_error(fmt::format(
        "unexpected start to write, expect {}, actual {}", u.next_write_offset, offset)));
  }
  if (auto aborted = u.aborted_error()) co_return std::unexpected(std::move(*aborted));
  if (data.empty()) co_return std::int64_t{0};
  if (u.next_write_offset + static_cast<std::int64_t>(data.size()) > u.max_size) {
    if (auto* log = common_logger()) {
      log->warn("[write_stream] exceed the max size, max size is {}, bucket {}, key {}", u.max_size,
                bucket, key);
    }
    // The bytes before these were taken: an object completed without these would look whole
    // but be short, so the stream fails as after a failed part (close fails, nothing is stored).
    QelError refused = client_error(fmt::format("exceed the max size, max size is {}", u.max_size));
    co_await u.upload_context->cancel(refused.message());
    co_return std::unexpected(std::move(refused));
  }
  // A write left before its end (its caller stopped waiting) may have taken some of the bytes,
  // or dropped the part it held: the upload is given up then.
  WriteInHand in_hand(self);
  if (u.need_combine && !u.is_use_append()) {
    auto combined = co_await u.do_combine();
    u.need_combine = false;
    if (!combined) {
      // Part of the existing content would be missing from the object: the upload cannot go on.
      in_hand.done();
      co_await u.upload_context->cancel(combined.error().message(), combined.error());
      co_return std::unexpected(std::move(combined.error()));
    }
  }
  auto written = co_await u.write(data);
  in_hand.done();
  if (!written) {
    // A failed write has dropped the part being filled, bytes of earlier writes with it.
    co_await u.upload_context->cancel(written.error().message(), written.error());
    co_return written;
  }
  u.next_write_offset += *written;
  self->offset.fetch_add(*written);
  co_return written;
}

asio::awaitable<QelResult<void>> ObjectWriter::flush(std::shared_ptr<ObjectWriter> self,
                                                     bool flush_to_remote) {
  if (self->closed->load())
    co_return std::unexpected(new_qel_error("flush on closed object writer"));
  auto guard = co_await self->lock.lock();
  if (auto aborted = self->uploader.aborted_error()) co_return std::unexpected(std::move(*aborted));
  if (!flush_to_remote) co_return QelResult<void>{};
  auto done = co_await self->uploader.write_to_remote();
  co_return done;
}

asio::awaitable<QelResult<void>> ObjectWriter::release(std::shared_ptr<ObjectWriter> self) {
  bool expected = false;
  if (!self->closed->compare_exchange_strong(expected, true)) co_return QelResult<void>{};
  auto guard = co_await self->lock.lock();
  // The stream was dropped while this close waited for the lock: the drop has ended the upload.
  if (self->released.load())
    co_return std::unexpected(
        self->uploader.aborted_error().value_or(client_error(self->uploader.check_aborted())));
  QelResult<void> result = co_await self->uploader.release();
  if (result && !self->uploader.is_created())
    result = co_await self->uploader.upload_context->put_empty_object();
  self->released.store(true);
  co_return result;
}

asio::awaitable<QelResult<void>> ObjectWriter::abort(std::shared_ptr<ObjectWriter> self) {
  if (self->closed->load())
    co_return std::unexpected(new_qel_error("abort on closed object writer"));
  auto guard = co_await self->lock.lock();
  co_await self->uploader.upload_context->cancel("user abort");
  co_await self->uploader.upload_context->close();
  co_await self->uploader.shut_down();
  co_return QelResult<void>{};
}

asio::awaitable<void> ObjectWriter::finish_dropped(std::shared_ptr<ObjectWriter> self) {
  auto guard = co_await self->lock.lock();
  // Nothing to do after a finished close; a close that was cancelled part-way left the
  // closed flag set but its tasks and upload behind.
  if (self->released.load()) co_return;
  self->closed->store(true);
  self->released.store(true);
  co_await self->uploader.shut_down();
  co_await self->uploader.upload_context->close();
  co_await self->uploader.upload_context->abort_open_upload();
}

asio::awaitable<void> ObjectWriter::give_up(std::shared_ptr<ObjectWriter> self,
                                            std::string reason) {
  // The open upload is aborted before anything is waited for: the writer lock may be held by a
  // write or a close that is slow to end, and at exit there is little time. The reason is
  // recorded already, so nothing completes the upload meanwhile; an upload created later is
  // aborted by the task that created it.
  if (!self->released.load()) co_await self->context->abort_open_upload();
  auto guard = co_await self->lock.lock();
  if (self->released.load()) co_return;
  if (self->closed->load()) {
    // A close cancelled part-way: ended as a dropped stream is.
    self->released.store(true);
  } else if (auto* log = common_logger()) {
    log->warn("[write_stream] abort due to {}, bucket {}, key {}", reason,
              self->uploader.upload_context->bucket(), self->uploader.upload_context->key());
  }
  co_await self->uploader.shut_down();
  co_await self->uploader.upload_context->close();
  co_await self->uploader.upload_context->abort_open_upload();
}

// ------------------------------------------------------------------ WriteStream

WriteStream::WriteStream(Private, std::shared_ptr<ObjectWriter> writer, std::string bucket,
                         std::string key, std::shared_ptr<qel_platform::Runtime> runtime)
    : writer_(std::move(writer)),
      bucket_(std::move(bucket)),
      key_(std::move(key)),
      runtime_(std::move(runtime)) {}

asio::awaitable<QelResult<WriteStream::Ptr>> WriteStream::create(WriteStreamInputs inputs) {
  inputs.part_size = normalize_write_part_size(inputs.part_size);
  std::string bucket = inputs.bucket;
  std::string key = inputs.key;
  auto runtime = inputs.runtime;
  if (!runtime || !inputs.client)
    co_return std::unexpected(new_qel_error("write stream needs a client and a runtime"));
  auto writer = co_await ObjectWriter::create(std::move(inputs));
  if (!writer) co_return std::unexpected(std::move(writer.error()));
  co_return std::make_unique<WriteStream>(Private{}, std::move(*writer), std::move(bucket),
                                          std::move(key), std::move(runtime));
}

namespace {

WriteStreamInputs inputs_of(WriteStreamArgs& args) {
  return WriteStreamInputs{std::move(args.write_parameters),
                           std::move(args.bucket),
                           std::move(args.key),
                           std::move(args.meta_parameters),
                           std::move(args.etag_size),
                           std::move(args.temp_file_folder),
                           std::nullopt,
                           std::move(args.sse),
                           std::move(args.client),
                           std::move(args.runtime),
                           std::move(args.shared_upload_part_acquirer),
                           std::move(args.buffer_pool),
                           std::move(args.temp_file_quota),
                           std::move(args.metrics_client),
                           args.part_size,
                           args.max_upload_part_tasks,
                           args.enable_crc,
                           args.with_progress};
}

}  // namespace

asio::awaitable<QelResult<WriteStreamPtr>> WriteStream::from_args(WriteStreamArgs args) {
  auto stream = co_await create(inputs_of(args));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  co_return WriteStreamPtr(std::move(*stream));
}

std::optional<QelResult<WriteStreamPtr>> WriteStream::from_args_now(WriteStreamArgs& args) {
  if (args.etag_size || !args.runtime || !args.client) return std::nullopt;
  auto inputs = inputs_of(args);
  inputs.part_size = normalize_write_part_size(inputs.part_size);
  std::string bucket = inputs.bucket;
  std::string key = inputs.key;
  auto runtime = inputs.runtime;
  auto writer = ObjectWriter::create_now(std::move(inputs));
  if (!writer) return std::unexpected(std::move(writer.error()));
  return WriteStreamPtr(std::make_unique<WriteStream>(
      Private{}, std::move(*writer), std::move(bucket), std::move(key), std::move(runtime)));
}

WriteStream::~WriteStream() {
  if (!writer_) return;
  writer_->context->raise_abort(std::make_shared<const std::string>("dropped by user"));
  if (auto* log = audit_logger(); log && log->should_log(spdlog::level::info)) {
    log->info(
        "[write_stream] write stream dropped, bucket: {}, key: {}, request count: {}, "
        "request_cost: {} ms, id: {}",
        bucket_, key_, writer_->request_count->load(), writer_->request_cost->load(),
        qel_platform::uuid_v4());
  }
  if (!writer_->released.load() && runtime_)
    runtime_->spawn(ObjectWriter::finish_dropped(writer_)).detach();
}

template <class T>
QelResult<T> WriteStream::block(asio::awaitable<QelResult<T>> op) {
  auto r = runtime_->block_on(std::move(op));
  if (!r) return std::unexpected(blocking_call_error(r.error()));
  return std::move(*r);
}

namespace {

// A write taken at once when it needs no wait, else the waiting way.
asio::awaitable<QelResult<std::int64_t>> write_now_or_later(std::shared_ptr<ObjectWriter> writer,
                                                            std::int64_t offset,
                                                            std::span<const std::uint8_t> data) {
  if (auto n = writer->try_write_now(offset, data)) co_return *n;
  co_return co_await ObjectWriter::write_offset(std::move(writer), offset, data);
}

}  // namespace

asio::awaitable<QelResult<std::int64_t>> WriteStream::async_write(
    std::span<const std::uint8_t> data) {
  return write_now_or_later(writer_, writer_->offset.load(), data);
}
asio::awaitable<QelResult<std::int64_t>> WriteStream::async_write_offset(
    std::int64_t offset, std::span<const std::uint8_t> data) {
  return write_now_or_later(writer_, offset, data);
}
asio::awaitable<QelResult<void>> WriteStream::async_flush(bool flush_to_remote) {
  return ObjectWriter::flush(writer_, flush_to_remote);
}
asio::awaitable<QelResult<void>> WriteStream::async_close() {
  return ObjectWriter::release(writer_);
}
asio::awaitable<QelResult<void>> WriteStream::async_abort() { return ObjectWriter::abort(writer_); }
asio::awaitable<void> WriteStream::async_give_up(std::string reason) {
  // Recorded at once: a write, flush or close started after this call fails with it.
  writer_->context->raise_abort(std::make_shared<const std::string>(reason));
  return ObjectWriter::give_up(writer_, std::move(reason));
}

QelResult<std::int64_t> WriteStream::write(std::span<const std::uint8_t> data) {
  // A runtime worker is refused by block() below, whichever way the write would go.
  if (!qel_platform::Runtime::on_worker_thread()) {
    if (auto n = writer_->try_write_now(writer_->offset.load(), data)) return *n;
  }
  return block(ObjectWriter::write_offset(writer_, writer_->offset.load(), data));
}
QelResult<void> WriteStream::flush(bool flush_to_remote) {
  return block(async_flush(flush_to_remote));
}
QelResult<void> WriteStream::close() { return block(async_close()); }
QelResult<void> WriteStream::abort() { return block(async_abort()); }

bool WriteStream::is_closed() const { return writer_->closed->load(); }
std::int64_t WriteStream::offset() const { return writer_->offset.load(); }
WriteObjectInfo WriteStream::object_info() const { return writer_->context->object_info(); }
std::optional<CheckpointReceiver> WriteStream::checkpoint_receiver() const {
  return writer_->checkpoint_receiver;
}

}  // namespace qelnativeclient_core
