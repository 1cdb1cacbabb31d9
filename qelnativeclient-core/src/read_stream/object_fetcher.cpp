// The object fetcher: the reader, the seek window, prefetch scheduling, the whole-object CRC-64
// check, reset and abort.
#include <spdlog/spdlog.h>

#include "qelnativeclient_core/crc.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "read_stream/read_stream_impl.hpp"

namespace qelnativeclient_core::read_stream {
ObjectFetcher::ObjectFetcher(ReadStreamArgs args)
    : runtime(std::move(args.runtime)),
      cache(std::move(args.read_cache)),
      buffer_pool(std::move(args.buffer_pool)),
      sse(std::move(args.sse)) {
  auto shared = qel_platform::make_frame_shared<StreamShared>(
      std::move(args.bucket), std::move(args.key), std::move(args.extra));
  shared->client = std::move(args.client);
  shared->metrics = std::move(args.metrics_client);
  shared->shared_prefetch_context = args.shared_prefetch_context
                                        ? std::move(args.shared_prefetch_context)
                                        : std::make_shared<SharedPrefetchContext>(0);
  client = {shared, shared->client.get()};
  metrics = {shared, shared->metrics.get()};
  closed = {shared, &shared->closed};
  abort_signal = {shared, &shared->abort_signal};
  object_info = {shared, &shared->object_info};
  requests = {shared, &shared->requests};
  fetch_context.shared_task_count = {shared, &shared->shared_task_count};
  part_size = args.part_size > 0 ? args.part_size : kDefaultPartSize;
  max_prefetch_tasks =
      args.max_prefetch_tasks > 0 ? args.max_prefetch_tasks : kDefaultMaxPrefetchTasks;
  fixed_part_size = args.fixed_part_size;
  if (args.etag && args.size) {
    object_info->set_etag_size(std::move(*args.etag), *args.size, args.crc64.value_or(0),
                               std::nullopt);
  }
  FetchContext& ctx = fetch_context;
  ctx.next_task_size = initial_next_task_size();
  ctx.with_sliding_window = args.with_sliding_window;
  ctx.shared_prefetch_context = {shared, shared->shared_prefetch_context.get()};
  ctx.crc_enabled = args.enable_crc;
  ctx.crc_checkable = args.enable_crc;
}

// ---------------------------------------------------------------- tasks

namespace {
// The lender of a task's body (FetchTask::body_lender): one result of the read length at each
// place a read of the stream starts (`first` and every `length` bytes on either side of it).
struct ReadLender final : qel_platform::BodyBufferLender {
  ReadLender(std::shared_ptr<ReadResults> results, std::uint64_t first, std::uint64_t length)
      : results(std::move(results)), phase(first % length), length(length) {}
  std::unique_ptr<qel_platform::LentStorage> lend(std::uint64_t at, std::uint64_t left,
                                                  std::uint64_t& next) noexcept override {
    const std::uint64_t to_place = (phase + length - at % length) % length;
    next = to_place < left ? to_place : 0;
    if (to_place != 0 || left < length) return nullptr;
    if (auto lent = results->claim(length)) return lent;
    next = length;  // none free: the engine's own buffer ends where the next read starts
    return nullptr;
  }
  const std::shared_ptr<ReadResults> results;
  const std::uint64_t phase, length;
};

// A part of a read's target lent for a body: it holds the target as long as the body's filler
// or a view of its bytes does.
struct TargetPart final : qel_platform::LentStorage {
  explicit TargetPart(std::shared_ptr<ReadTarget> t) noexcept : target(std::move(t)) {}
  const std::shared_ptr<ReadTarget> target;
};

// The lender of a task's body within a read's target (FetchTask::body_lender): the target's
// memory at the body's place, up to the body's end or the target's, whichever comes first. The
// bytes beyond the target go to the engine's own buffers, and so do all once the read and every
// part lent have let the target go (the read failed or was given up: no one wants the bytes
// there any more).
struct TargetLender final : qel_platform::BodyBufferLender {
  TargetLender(const std::shared_ptr<ReadTarget>& target, std::uint64_t start)
      : target(target), start(start), end(start + target->size) {}
  std::unique_ptr<qel_platform::LentStorage> lend(std::uint64_t at, std::uint64_t left,
                                                  std::uint64_t& next) noexcept override {
    next = 0;
    if (at < start || at >= end) return nullptr;
    std::shared_ptr<ReadTarget> t = target.lock();
    if (!t) return nullptr;
    std::unique_ptr<TargetPart> part(new (std::nothrow) TargetPart(t));
    if (!part) return nullptr;
    part->data = t->data + (at - start);
    part->capacity = static_cast<std::size_t>(std::min(left, end - at));
    // On the engine's thread that fills it next: a target is fresh memory, as a rule.
    qel_platform::fault_in_for_write(part->data, part->capacity);
    return part;
  }
  const std::weak_ptr<ReadTarget> target;
  const std::uint64_t start, end;
};
}  // namespace

std::pair<FetchTaskPtr, std::int64_t> ObjectFetcher::new_fetch_task(FetchContext& ctx,
                                                                    bool size_known,
                                                                    std::int64_t size) {
  std::int64_t n = ctx.next_task_size;
  // Reads of a length the client's results hold get them lent for the bytes of this range, and
  // the range ends at the place of a read (the nearest to its planned end, after its start), so
  // that no read spans two ranges and every one finds its result filled whole.
  const std::int64_t l = ctx.read_length;
  const auto& results = client->read_results;
  qel_platform::BodyLenderPtr lender;
  if (ctx.target) {
    // A range within the running read's target lands in it.
    const std::int64_t end = ctx.target_start + static_cast<std::int64_t>(ctx.target->size);
    if (ctx.scheduled_bytes >= ctx.target_start && ctx.scheduled_bytes < end)
      lender =
          std::make_shared<TargetLender>(ctx.target, static_cast<std::uint64_t>(ctx.target_start));
  } else if (results && l > 0 && ctx.scheduled_bytes >= ctx.read_start &&
             results->holds(static_cast<std::size_t>(l))) {
    const std::int64_t from = ctx.scheduled_bytes - ctx.read_start;
    const std::int64_t reads = std::max((from + n + l / 2) / l, from / l + 1);
    n = ctx.read_start + reads * l - ctx.scheduled_bytes;
    lender = std::make_shared<ReadLender>(results, static_cast<std::uint64_t>(ctx.read_start),
                                          static_cast<std::uint64_t>(l));
  }
  if (size_known && ctx.scheduled_bytes + n > size) n = size - ctx.scheduled_bytes;
  auto task = std::make_unique<FetchTask>();
  auto shared = qel_platform::make_frame_shared<FetchTaskShared>(
      size_known ? std::optional<std::int64_t>(n) : std::nullopt, kQueueCapacity, abort_signal);
  task->fetch_task_size = {shared, &shared->fetch_task_size};
  task->queued_bytes = {shared, &shared->queued_bytes};
  task->chunk_queue = {shared, &shared->chunk_queue};
  task->is_current = {shared, &shared->is_current};
  if (ctx.crc_checkable) task->crc64_cell = {shared, &shared->crc64_cell};
  task->producer_link = &shared->producer_link;
  task->abort_signal = abort_signal;
  task->shared_task_count = ctx.shared_task_count;
  task->shared_prefetch_context = ctx.shared_prefetch_context;
  task->object_info = object_info;
  task->start_offset = ctx.scheduled_bytes;
  task->chunk_size = ctx.max_read_length;
  task->lends_results = lender && !ctx.target;
  task->body_lender = std::move(lender);
  return {std::move(task), n};
}

namespace {
void after_new_task(FetchContext& ctx, std::int64_t n, std::int64_t factor,
                    std::int64_t part_size) {
  ctx.scheduled_bytes += n;
  ctx.next_task_size = std::min(n * factor, part_size);
}
}  // namespace

// A producer started with `local` for a read that a blocked caller runs (block_on) runs on that
// caller's loop: the answers the HTTP engine completes wake that caller, which then runs the
// producer and the read without a hand-off through the runtime's workers (a small object costs
// the caller one wake-up). Once the read has returned, what is left of it runs on a strand of the
// runtime, its wake-ups no longer batched with the others': only a stream's first task, short,
// starts so. For a read on the runtime's workers (an asynchronous caller) such a producer runs
// on the reader's own strand: its start and the wake-up of the reader by its bytes are queued
// behind the reader's step rather than posted to the workers (a small object then costs one
// post to the workers fewer, and about one futex call fewer).
void ObjectFetcher::start_producer(FetchTask& task, std::int64_t length, FirstFetchPermit permit,
                                   std::shared_ptr<FetchTaskSize> size_handle, bool local,
                                   const asio::any_io_executor& here) {
  FetchTaskContext ctx{
      client,           metrics,         object_info,      task.fetch_task_size, task.queued_bytes,
      task.chunk_queue, requests,        buffer_pool,      task.is_current,      task.start_offset,
      length,           task.chunk_size, task.body_lender, task.lends_results};
  ProducerInputs in{
      std::move(permit), sse, cache, abort_signal, std::move(size_handle), task.crc64_cell,
      task.producer_link};
  auto run = run_fetch_task(std::move(ctx), std::move(in));
  task.join_handle =
      local ? runtime->spawn_local(std::move(run), here) : runtime->spawn(std::move(run));
  if (task.producer_link) abort_signal->attach(*task.producer_link, &*task.join_handle);
}

asio::awaitable<FetchTaskPtr> ObjectFetcher::start_fetch_task(FetchContext& ctx,
                                                              FirstFetchPermit permit,
                                                              bool current) {
  const ObjectInfo::Recorded info = co_await object_info_wait();
  if (ctx.scheduled_bytes >= info.size) co_return nullptr;  // the permit goes back here
  auto [task, n] = new_fetch_task(ctx, true, info.size);
  after_new_task(ctx, n, task_size_factor, part_size);
  // A first-sized task that the reader waits for at once starts on its loop when it runs one (see
  // start_producer); a longer one outlives the read on the runtime's workers.
  const bool local = current && n <= initial_task_size + kInitialReadLength;
  if (current) task->mark_current(buffer_pool);
  start_producer(*task, n, std::move(permit), nullptr, local, co_await asio::this_coro::executor);
  co_return std::move(task);
}

asio::awaitable<FetchTaskPtr> ObjectFetcher::next_current(FetchContext& ctx,
                                                          FirstFetchPermit permit) {
  FetchTaskPtr next = ctx.pop_task();
  if (!next) next = co_await start_fetch_task(ctx, std::move(permit), true);
  co_return next;
}

namespace {
// The bytes of a task not yet handed to the reader when its size is known (nearly always).
std::optional<std::int64_t> known_remaining(const FetchTask& task) {
  if (auto counts = task.fetch_task_size->try_get()) return counts->first;
  return std::nullopt;
}

// The whole-object comparison: an object without a value (0) fails only when it is empty.
bool crc64_mismatch(std::uint64_t expected, std::uint64_t actual, std::int64_t object_size) {
  return expected != 0 ? expected != actual : object_size == 0 && actual != 0;
}
}  // namespace

void ObjectFetcher::fold_crc(FetchContext& ctx, FetchTask& task) {
  if (!task.crc64_cell) return;
  auto value = task.crc64_cell->take();
  if (!value) return;
  auto counts = task.fetch_task_size->try_get();
  const std::int64_t total = counts ? counts->second : 0;
  // Appended to nothing (the first range of an object), the range's value is the whole value:
  // the combination would shift a zero register and give it back unchanged, at some thousand
  // instructions per object.
  ctx.combined_crc64 =
      ctx.combined_crc64 == 0
          ? *value
          : combine_crc64(ctx.combined_crc64, *value,
                          static_cast<std::uint64_t>(std::max<std::int64_t>(total, 0)));
}

bool ObjectFetcher::may_trigger(const FetchContext& ctx) const {
  if (!ctx.current_task) return true;
  const std::optional<std::int64_t> remaining = known_remaining(*ctx.current_task);
  if (!remaining || *remaining <= 0) return true;
  return ctx.read_count >= kAheadReads && !buffer_pool.is_full();
}

asio::awaitable<void> ObjectFetcher::do_trigger_fetch_tasks(FetchContext& ctx,
                                                            FirstFetchPermit permit) {
  if (!ctx.current_task) {
    auto next = co_await next_current(ctx, std::move(permit));
    if (next) {
      next->mark_current(buffer_pool);
      ctx.current_task = std::move(next);
    }
    co_return;
  }
  std::optional<std::int64_t> remaining = known_remaining(*ctx.current_task);
  if (!remaining)
    remaining = (co_await ctx.current_task->fetch_task_size->remaining_and_total()).first;
  if (*remaining <= 0) {
    co_await ctx.current_task->drain();
    fold_crc(ctx, *ctx.current_task);
    auto next = co_await next_current(ctx, std::move(permit));
    if (next) {
      next->mark_current(buffer_pool);
      ctx.current_task = std::move(next);
    }
    co_return;
  }
  if (ctx.read_count < kAheadReads) co_return;
  if (buffer_pool.is_full()) co_return;
  if (static_cast<std::int64_t>(ctx.pending_tasks.size()) < max_prefetch_tasks) {
    auto task = co_await start_fetch_task(ctx, std::move(permit));
    if (task) ctx.push_task(std::move(task), false);
    co_return;
  }
  if (!ctx.can_steal_shared_task(max_shared_tasks)) co_return;
  if (!ctx.shared_prefetch_context->try_steal_shared_prefetch_task()) co_return;
  auto task = co_await start_fetch_task(ctx, std::move(permit));
  if (!task) {
    ctx.shared_prefetch_context->release_shared_prefetch_task();
    co_return;
  }
  ctx.shared_task_count->fetch_add(1);
  task->shared = true;
  ctx.push_task(std::move(task), false);
}

asio::awaitable<void> ObjectFetcher::trigger_first_fetch_task(FirstFetchPermit permit) {
  auto guard = co_await fetch_context_lock.lock();
  FetchContext& ctx = fetch_context;
  if (ctx.current_task || !ctx.pending_tasks.empty()) co_return;
  const std::optional<std::int64_t> size = object_info->try_get_size();
  if (size && ctx.scheduled_bytes >= *size) co_return;
  start_first_fetch_task(ctx, size, std::move(permit), co_await asio::this_coro::executor);
}

void ObjectFetcher::start_first_fetch_task(FetchContext& ctx, std::optional<std::int64_t> size,
                                           FirstFetchPermit permit,
                                           const asio::any_io_executor& here) {
  auto [task, n] = new_fetch_task(ctx, size.has_value(), size.value_or(0));
  after_new_task(ctx, n, task_size_factor, part_size);
  std::shared_ptr<FetchTaskSize> size_handle;
  if (!size) {
    size_handle = task->fetch_task_size;
    info_fetch_started.store(true);
  }
  // Current before its producer starts: on a blocked caller's loop it starts in place.
  task->mark_current(buffer_pool);
  start_producer(*task, n, std::move(permit), std::move(size_handle),
                 n <= initial_task_size + kInitialReadLength, here);
  ctx.current_task = std::move(task);
}

void ObjectFetcher::ensure_object_info() {
  if (object_info->is_recorded() || info_fetch_started.exchange(true)) return;
  if (abort_signal->is_set()) {
    object_info->set_etag_size("", -1, 0, std::nullopt);
    return;
  }
  // Learnt by a head request in the background, so that a caller that gives up waiting leaves
  // the others with an answer.
  auto job = [](std::shared_ptr<QelClient> client, std::shared_ptr<ObjectInfo> info,
                std::optional<SSEType> sse,
                std::shared_ptr<RequestCounters> requests) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    auto head = co_await client->async_head_object(info->bucket, info->key, info->version_id, sse);
    requests->count.fetch_add(1);
    requests->cost_ms.fetch_add(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count()));
    if (!head) {
      log_error("[read_stream] head object in bucket {} with key {} failed, {}", info->bucket,
                info->key, head.error().error());
      info->set_etag_size("", -1, 0, std::move(head.error()));
    } else {
      info->set_etag_size(head->first.etag, head->first.size, head->first.crc64, std::nullopt);
    }
  };
  auto handle = runtime->spawn(job(client, object_info, sse, requests));
  handle.detach();
}

asio::awaitable<ObjectInfo::Recorded> ObjectFetcher::object_info_wait() {
  ensure_object_info();
  co_return co_await object_info->wait();
}

asio::awaitable<ObjectInfo::Known> ObjectFetcher::object_known_wait() {
  const ObjectInfo::Recorded r = co_await object_info_wait();
  co_return ObjectInfo::Known{r.size, r.crc64, r.error.has_value()};
}

// ---------------------------------------------------------------- the reader

namespace {
using ReadResult = QelResult<std::optional<BytesResult>>;

// The reader's answers other than bytes, made outside its coroutine: an error is large, and each
// made in place would take its own room in the reader's frame, allocated on every read.
[[gnu::noinline]] ReadResult read_failed(const char* text) {
  return ReadResult(std::unexpected(new_qel_error(text)));
}
[[gnu::noinline]] ReadResult read_failed(ErrorBox error) {
  return ReadResult(std::unexpected(std::move(*error)));
}
[[gnu::noinline]] ReadResult closed_error() { return read_failed("read on closed object fetcher"); }
[[gnu::noinline]] ReadResult chunk_failed(Chunk& chunk, const std::string& bucket,
                                          const std::string& key) {
  QelError error = chunk.take_err();
  log_error("[read_stream] read chunk error, bucket {}, key {}, {}", bucket, key, error.error());
  return ReadResult(std::unexpected(std::move(error)));
}
[[gnu::noinline]] ReadResult offset_mismatch(Chunk& chunk, std::int64_t expected,
                                             const std::string& bucket, const std::string& key) {
  log_error("[read_stream] mismatch startOffset, expected {}, actual {}, bucket {}, key {}",
            expected, chunk.offset(), bucket, key);
  const std::int64_t actual = chunk.offset();
  chunk.release();
  return ReadResult(std::unexpected(new_qel_error_with_string(fmt::format(
      "[read_stream] mismatch startOffset, expected {}, actual {}", expected, actual))));
}
}  // namespace

namespace {
// The running read's target, set in the reader's state for the read's run (read lock held).
struct TargetScope {
  TargetScope(FetchContext& ctx, std::shared_ptr<ReadTarget> target, std::int64_t offset)
      : ctx(ctx) {
    ctx.target = std::move(target);
    ctx.target_start = offset;
  }
  ~TargetScope() { ctx.target.reset(); }
  TargetScope(const TargetScope&) = delete;
  TargetScope& operator=(const TargetScope&) = delete;
  FetchContext& ctx;
};

// A chunk's bytes at their place in the target of a read at `offset`: copied, unless its body
// landed there.
void place_in_target(ReadTarget& target, std::int64_t offset, const Chunk& chunk) {
  const Bytes& bytes = *chunk.data();
  std::uint8_t* at = target.data + (chunk.offset() - offset);
  if (bytes.data() != at) std::memcpy(at, bytes.data(), bytes.size());
}
}  // namespace

asio::awaitable<QelResult<std::optional<BytesResult>>> ObjectFetcher::read(
    std::int64_t offset, std::int64_t length, bool read_once, std::shared_ptr<ReadTarget> target) {
  using Result = ReadResult;
  if (closed->load()) co_return closed_error();
  if (offset < 0) co_return read_failed("read offset must not be negative");
  // Free nearly always: taken without a wait when it is.
  std::optional<qel_platform::MutexGuard> guard = fetch_context_lock.try_lock();
  if (!guard) guard.emplace(co_await fetch_context_lock.lock());
  FetchContext& ctx = fetch_context;
  const std::string& bucket = object_info->bucket;
  const std::string& key = object_info->key;

  ctx.note_read(offset, length);
  std::optional<TargetScope> target_scope;
  if (target) {
    read_once = false;
    target_scope.emplace(ctx, target, offset);
  }
  // A stream that knows nothing of its object yet learns it from the answer to its first range,
  // fetched where this read starts; no head request goes first.
  bool first_range = false;
  bool first_range_moved = false;
  if (length > 0 && !object_info->is_recorded() && !info_fetch_started.load() &&
      !ctx.current_task && ctx.pending_tasks.empty()) {
    if (offset != ctx.next_offset) {
      // What the seek below would do on a fetcher holding nothing: start over at the offset.
      co_await reset(ctx, offset);
      first_range_moved = true;
    }
    if (offset == 0 && length == kInitialReadLength && ctx.window.empty() && !fixed_part_size)
      ctx.next_task_size = initial_task_size + kInitialReadLength;
    start_first_fetch_task(ctx, std::nullopt, std::nullopt, co_await asio::this_coro::executor);
    first_range = true;
    // Its producer records the object before it queues anything or closes the queue, so this
    // read waits once, for the task's first chunk (or its end), rather than for the object and
    // then for the chunk.
    FetchTask& task = *ctx.current_task;
    if (!task.holder) task.holder = co_await task.chunk_queue->recv();
  }
  // Recorded already on every read but a stream's first.
  std::optional<ObjectInfo::Known> known = object_info->try_get_known();
  if (!known) known = co_await object_known_wait();
  const ObjectInfo::Known& info = *known;
  // Closed while waiting: the producers stopped without learning the object.
  if (abort_signal->is_set()) co_return closed_error();
  if (info.failed)
    co_return read_failed(std::make_unique<QelError>(*object_info->try_get()->error));
  const std::int64_t size = info.size;
  std::int64_t n = size >= offset ? std::min(size - offset, length) : 0;
  if (n == 0) {
    if (ErrorBox error = co_await check_crc64(ctx, size, info.crc64, offset))
      co_return read_failed(std::move(error));
    co_return Result(std::nullopt);
  }
  if (!first_range && offset == 0 && n == kInitialReadLength && ctx.pending_tasks.empty() &&
      ctx.window.empty() && !fixed_part_size) {
    ctx.next_task_size = initial_task_size + kInitialReadLength;
  }
  if (offset == 0 && ctx.crc_enabled) {
    ctx.crc_checkable = true;
    ctx.combined_crc64 = 0;
  }
  if (first_range_moved) {
    // Counted as the seek it is: not sequential.
  } else if (offset == ctx.next_offset) {
    ++ctx.read_count;
  } else {
    ctx.crc_checkable = false;
    SeekOutcome seek = co_await try_seek(ctx, offset);
    if (seek.error) {
      log_error("[read_stream] try seek to start {} failed, bucket {}, key {}, {}", offset, bucket,
                key, seek.error->error());
      co_await reset(ctx, offset);
      co_return read_failed(std::move(seek.error));
    }
    if (!seek.moved) {
      co_await reset(ctx, offset);
      ctx.read_count = 0;
    } else if (seek.near) {
      ++ctx.read_count;
    }
  }
  // A read into a target wants all of its bytes: its ranges are fetched ahead from its start.
  if (target) ctx.read_count = std::max(ctx.read_count, kAheadReads);
  // One scheduling step per piece of the largest cut (1 MiB) that the read asks for, at least
  // one, before it takes its bytes: a read that takes a whole range in one piece (a lent result,
  // a target) moves the queue ahead as far as the same bytes in pieces would, and a read of one
  // piece moves it by one task.
  if (may_trigger(ctx)) co_await do_trigger_fetch_tasks(ctx, std::nullopt);
  for (std::int64_t steps = n / kMaxReadLength;
       steps > 1 && ctx.read_count >= kAheadReads && may_trigger(ctx); --steps) {
    const std::size_t tasks = ctx.pending_tasks.size();
    co_await do_trigger_fetch_tasks(ctx, std::nullopt);
    if (ctx.pending_tasks.size() == tasks) break;
  }

  std::int64_t remaining = n;
  std::optional<BytesResult> result;
  while (remaining > 0 && ctx.current_task) {
    std::optional<Chunk> chunk = ctx.current_task->try_read(remaining);
    if (!chunk) chunk = co_await ctx.current_task->read(remaining);
    // Closed while waiting for bytes: the producers stopped and ended their queues; the close
    // resets the stream once this read lets the lock go.
    if ((!chunk || chunk->is_err()) && abort_signal->is_set()) co_return closed_error();
    if (!chunk) {
      co_await reset(ctx, offset);
      log_error("[read_stream] read chunk error, get none, bucket {}, key {}", bucket, key);
      co_return read_failed("read chunk error, get none");
    }
    if (chunk->is_err()) {
      co_await reset(ctx, offset);
      co_return chunk_failed(*chunk, bucket, key);
    }
    const std::int64_t s = chunk->size();
    // An empty piece is never handed out as a read's bytes in the middle of an object.
    if (s == 0) continue;
    if (chunk->offset() != ctx.next_offset)
      co_return offset_mismatch(*chunk, ctx.next_offset, bucket, key);
    if (ctx.with_sliding_window) {
      if (auto copy = chunk->try_clone())
        ctx.window.push(std::move(*copy));
      else
        ctx.window.drain();
    }
    ctx.next_offset += s;
    if (target) {
      place_in_target(*target, offset, *chunk);
      chunk.reset();  // its reservation goes back at once: the read keeps no piece
      remaining -= s;
      if (may_trigger(ctx)) co_await do_trigger_fetch_tasks(ctx, std::nullopt);
      continue;
    }
    if (read_once || (!result && s == remaining)) {
      if (ctx.next_offset == size) settle_end(ctx, size, info.crc64);
      co_return Result(BytesResult(std::move(*chunk), s));
    }
    if (may_trigger(ctx)) co_await do_trigger_fetch_tasks(ctx, std::nullopt);
    if (!result) result.emplace();
    result->concat(std::move(*chunk), s);
    remaining -= s;
  }
  if (remaining > 0 && abort_signal->is_set()) co_return closed_error();
  if (ErrorBox error = co_await check_crc64(ctx, size, info.crc64, offset))
    co_return read_failed(std::move(error));
  if (target) co_return Result(BytesResult::written(n - remaining));
  co_return Result(std::move(result));
}

std::optional<ObjectFetcher::ReadyChunk> ObjectFetcher::take_ready_chunk(FetchContext& ctx,
                                                                         std::int64_t size,
                                                                         std::int64_t n,
                                                                         bool read_once) {
  FetchTask* task = ctx.current_task.get();
  if (!task) return std::nullopt;
  const auto counts = task->fetch_task_size->try_get();
  if (!counts || counts->first <= 0) return std::nullopt;
  // What do_trigger_fetch_tasks would do for this read: start a task ahead, unless it is too early,
  // everything is scheduled, the pool is full or every slot (own and client-wide) is taken.
  const SharedPrefetchContext& shared = *ctx.shared_prefetch_context;
  const bool would_schedule =
      ctx.read_count + 1 >= kAheadReads && ctx.scheduled_bytes < size && !buffer_pool.is_full() &&
      (static_cast<std::int64_t>(ctx.pending_tasks.size()) < max_prefetch_tasks ||
       (ctx.can_steal_shared_task(max_shared_tasks) && shared.in_use() < shared.max()));
  if (would_schedule) return std::nullopt;
  // The chunk stays in the holder while a read takes bytes from it: the chunk is not moved per
  // read.
  if (!task->holder) task->holder = task->chunk_queue->try_recv();
  if (!task->holder) return std::nullopt;
  Chunk& chunk = *task->holder;
  const std::int64_t s = std::min(chunk.size(), n);
  // Errors, empty pieces, bytes elsewhere and too few bytes go the whole way (read takes them
  // from the holder first).
  if (chunk.is_err() || s <= 0 || chunk.offset() != ctx.next_offset || (s < n && !read_once))
    return std::nullopt;
  return ReadyChunk{task, &chunk, s};
}

void ObjectFetcher::count_ready_read(FetchContext& ctx, FetchTask& task, std::int64_t s,
                                     std::int64_t length) {
  task.fetch_task_size->try_add_remaining(-s);
  ctx.note_read(ctx.next_offset, length);
  ++ctx.read_count;
  ctx.next_offset += s;
}

std::optional<ObjectFetcher::ReadyStart> ObjectFetcher::start_ready_read(std::int64_t offset,
                                                                         std::int64_t length) {
  if (offset <= 0 || length <= 0 || closed->load()) return std::nullopt;
  auto guard = fetch_context_lock.try_lock();
  if (!guard) return std::nullopt;
  if (offset != fetch_context.next_offset) return std::nullopt;
  const std::optional<std::int64_t> size = object_info->try_get_size();
  if (!size) return std::nullopt;
  return ReadyStart{std::move(*guard), *size, std::min(*size - offset, length)};
}

std::optional<BytesResult> ObjectFetcher::try_read(std::int64_t offset, std::int64_t length,
                                                   bool read_once) {
  const auto start = start_ready_read(offset, length);
  if (!start) return std::nullopt;
  FetchContext& ctx = fetch_context;
  if (start->n <= 0)
    return offset == start->size ? try_read_end(ctx, start->size, length) : std::nullopt;
  auto ready = take_ready_chunk(ctx, start->size, start->n, read_once);
  if (!ready) return std::nullopt;
  const std::int64_t s = ready->s;
  std::optional<Chunk> piece;
  if (ready->chunk->size() > s) {
    piece = ready->chunk->split(s);
    if (!piece) return std::nullopt;
  } else {
    piece = std::exchange(ready->task->holder, std::nullopt);
  }
  if (ctx.with_sliding_window) {
    if (auto copy = piece->try_clone())
      ctx.window.push(std::move(*copy));
    else
      ctx.window.drain();
  }
  count_ready_read(ctx, *ready->task, s, length);
  return BytesResult(std::move(*piece), s);
}

std::optional<std::size_t> ObjectFetcher::try_read_into(std::int64_t offset, std::int64_t length,
                                                        bool read_once,
                                                        ReadStreamApi::ReadInto into,
                                                        void* context) {
  const auto start = start_ready_read(offset, length);
  FetchContext& ctx = fetch_context;
  if (!start || start->n <= 0 || ctx.with_sliding_window) return std::nullopt;
  auto ready = take_ready_chunk(ctx, start->size, start->n, read_once);
  if (!ready) return std::nullopt;
  const std::int64_t s = ready->s;
  std::uint8_t* dst = into(context, static_cast<std::size_t>(s));
  if (!dst) return 0;
  ready->chunk->take_front_into(dst, s);
  // An emptied chunk has given its whole reservation back with its bytes.
  if (ready->chunk->size() == 0) ready->task->holder.reset();
  count_ready_read(ctx, *ready->task, s, length);
  return static_cast<std::size_t>(s);
}

std::optional<BytesResult> ObjectFetcher::try_read_end(FetchContext& ctx, std::int64_t size,
                                                       std::int64_t length) {
  if (abort_signal->is_set()) return std::nullopt;
  const std::optional<ObjectInfo::Known> info = object_info->try_get_known();
  if (!info || info->failed || info->size != size) return std::nullopt;
  // check_crc64 without its waits: the task's value is folded once its producer has ended.
  if (FetchTask* task = ctx.current_task.get()) {
    const auto counts = task->fetch_task_size->try_get();
    if (!counts || counts->first != 0) return std::nullopt;
    if (task->crc64_cell) {
      if (!task->drain_now()) return std::nullopt;
      fold_crc(ctx, *task);
    }
  }
  if (ctx.scheduled_bytes >= size && ctx.crc_checkable) {
    // A mismatch, and bytes without the service's value, go the whole way: read reports them.
    const std::uint64_t actual = ctx.combined_crc64;
    if (info->crc64 != 0 ? info->crc64 != actual : actual != 0) return std::nullopt;
  }
  ctx.note_read(ctx.next_offset, length);
  return BytesResult();
}

// A read served from one chunk returns before the whole-object check, which the read of the end
// makes. When that chunk held the object's last bytes and its task's producer has ended, the
// check's first steps are taken here instead, without a wait, by the thread that made the read:
// the task is drained, its CRC-64 folded and, unless the object's value differs, the task let go.
// The read of the end and the close that usually follow then have nothing left to tear down
// (the Python binding answers them with the interpreter lock held; this read runs without it).
// A mismatch keeps the task and is reported by the read of the end, as before.
void ObjectFetcher::settle_end(FetchContext& ctx, std::int64_t size, std::uint64_t expected_crc64) {
  FetchTask* task = ctx.current_task.get();
  if (!task || !ctx.pending_tasks.empty() || task->holder) return;
  const std::optional<std::int64_t> remaining = known_remaining(*task);
  if (!remaining || *remaining != 0 || !task->drain_now()) return;
  fold_crc(ctx, *task);
  if (ctx.scheduled_bytes >= size && ctx.crc_checkable &&
      crc64_mismatch(expected_crc64, ctx.combined_crc64, size))
    return;
  ctx.current_task.reset();
}

bool ObjectFetcher::try_close() {
  if (closed->load()) return true;
  auto guard = fetch_context_lock.try_lock();
  if (!guard) return false;
  FetchContext& ctx = fetch_context;
  auto ended = [](const FetchTaskPtr& t) {
    return !t || !t->join_handle || t->join_handle->is_finished();
  };
  if (!ended(ctx.current_task)) return false;
  for (const auto& t : ctx.pending_tasks) {
    if (!ended(t)) return false;
  }
  bool expected = false;
  if (!closed->compare_exchange_strong(expected, true)) return true;
  if (abort_signal->fire()) (void)reset_now(ctx);
  return true;
}

// ---------------------------------------------------------------- seek

FetchTaskPtr ObjectFetcher::new_fetch_task_by_chunks(FetchContext& ctx, std::int64_t offset,
                                                     std::deque<Chunk> chunks) {
  auto task = std::make_unique<FetchTask>();
  task->chunk_queue =
      ChunkQueue::with_capacity(std::max<std::size_t>(chunks.size(), 1), abort_signal);
  std::int64_t total = 0;
  for (auto& c : chunks) {
    total += c.size();
    // The queue has room for every chunk.
    task->chunk_queue->push_now(std::move(c));
  }
  task->chunk_queue->close();
  task->fetch_task_size = std::make_shared<FetchTaskSize>(total);
  task->queued_bytes = std::make_shared<std::atomic<std::int64_t>>(total);
  task->is_current = std::make_shared<std::atomic<bool>>(false);
  task->shared_task_count = ctx.shared_task_count;
  task->shared_prefetch_context = ctx.shared_prefetch_context;
  task->object_info = object_info;
  task->start_offset = offset;
  task->chunk_size = ctx.max_read_length;
  return task;
}

asio::awaitable<SeekOutcome> ObjectFetcher::try_seek(FetchContext& ctx, std::int64_t offset) {
  const std::int64_t d = ctx.next_offset - offset;
  if (d > 0) {
    auto chunks = ctx.window.read_back(d);
    if (!chunks || chunks->empty()) co_return SeekOutcome{};
    if (auto current = std::move(ctx.current_task)) {
      const auto [remaining, total] = co_await current->fetch_task_size->remaining_and_total();
      (void)total;
      if (remaining > 0) {
        current->unmark_current();
        ctx.push_task(std::move(current), true);
      } else {
        co_await current->drain();
      }
    }
    auto replay = new_fetch_task_by_chunks(ctx, offset, std::move(*chunks));
    replay->mark_current(buffer_pool);
    ctx.current_task = std::move(replay);
    ctx.next_offset = offset;
    co_return SeekOutcome{true, d < kNearSeek};
  }

  FetchTaskPtr target = std::move(ctx.current_task);
  if (!target) co_return SeekOutcome{};
  std::int64_t end = co_await target->end_offset();
  if (offset >= end) {
    ctx.next_offset = end;
    co_await target->drain();
    target.reset();
    while (!ctx.pending_tasks.empty()) {
      FetchTaskPtr t = ctx.pop_task();
      end = co_await t->end_offset();
      if (end > offset) {
        target = std::move(t);
        break;
      }
      ctx.next_offset = end;
      co_await t->drain();
    }
    ctx.window.drain();
    if (!target) co_return SeekOutcome{};
  }
  if (offset >= target->available_offset() + seek_window) {
    co_await target->drain();
    co_return SeekOutcome{};
  }
  target->mark_current(buffer_pool);
  std::int64_t skip = offset - ctx.next_offset;
  while (skip > 0) {
    auto chunk = co_await target->read(skip);
    if (!chunk) {
      co_await target->drain();
      co_return SeekOutcome{};
    }
    if (chunk->is_err()) {
      SeekOutcome failed;
      failed.error = std::make_unique<QelError>(chunk->take_err());
      chunk->release();
      co_await target->drain();
      co_return failed;
    }
    const std::int64_t s = chunk->size();
    skip -= s;
    ctx.next_offset += s;
    if (ctx.with_sliding_window) ctx.window.push(std::move(*chunk));
  }
  ctx.current_task = std::move(target);
  co_return SeekOutcome{true, true};
}

// ---------------------------------------------------------------- CRC-64, reset, abort

asio::awaitable<ErrorBox> ObjectFetcher::check_crc64(FetchContext& ctx, std::int64_t object_size,
                                                     std::uint64_t expected_crc64,
                                                     std::int64_t read_offset) {
  if (ctx.current_task) {
    std::optional<std::int64_t> remaining = known_remaining(*ctx.current_task);
    if (!remaining)
      remaining = (co_await ctx.current_task->fetch_task_size->remaining_and_total()).first;
    if (*remaining != 0) co_return nullptr;
    if (ctx.current_task->crc64_cell) {
      // Folded only once the producer has ended, so that the cell holds the whole range's value.
      co_await ctx.current_task->drain();
      fold_crc(ctx, *ctx.current_task);
    }
  }
  if (ctx.scheduled_bytes < object_size) co_return nullptr;
  if (!ctx.crc_checkable) co_return nullptr;
  const std::uint64_t actual = ctx.combined_crc64;
  if (!crc64_mismatch(expected_crc64, actual, object_size)) {
    if (expected_crc64 == 0 && object_size != 0 && actual != 0) {
      log_warn("[read_stream] encounter crc64 is zero, actual {}, bucket {} with key {}", actual,
               object_info->bucket, object_info->key);
    }
    co_return nullptr;
  }
  log_error("[read_stream] mismatched crc64, expected {}, actual {}, bucket {}, key {}",
            expected_crc64, actual, object_info->bucket, object_info->key);
  const MetricTag tags[] = {{"bucket", object_info->bucket}};
  co_await metrics->emit_counter("qelclient.read.mismatch.crc", 1, tags);
  co_await reset(ctx, read_offset, true);
  co_return std::make_unique<QelError>(new_qel_error_with_string(
      fmt::format("[read_stream] mismatched crc64, expected {}, actual {}, bucket {} with key {}",
                  expected_crc64, actual, object_info->bucket, object_info->key)));
}

asio::awaitable<void> ObjectFetcher::reset(FetchContext& ctx, std::int64_t offset, bool keep_crc) {
  if (auto current = std::move(ctx.current_task)) co_await current->drain();
  ctx.window.drain();
  while (auto t = ctx.pop_task()) co_await t->drain();
  ctx.next_offset = offset;
  ctx.scheduled_bytes = offset;
  ctx.next_task_size = initial_next_task_size();
  ctx.read_count = 0;
  if (!keep_crc) {
    ctx.crc_checkable = offset == 0 && ctx.crc_enabled;
    ctx.combined_crc64 = 0;
  }
}

bool ObjectFetcher::reset_now(FetchContext& ctx) {
  if (ctx.current_task && ctx.current_task->join_handle &&
      !ctx.current_task->join_handle->is_finished())
    return false;
  for (const auto& t : ctx.pending_tasks) {
    if (t->join_handle && !t->join_handle->is_finished()) return false;
  }
  if (auto current = std::move(ctx.current_task)) (void)current->drain_now();
  ctx.window.drain();
  while (auto t = ctx.pop_task()) (void)t->drain_now();
  ctx.next_offset = 0;
  ctx.scheduled_bytes = 0;
  ctx.next_task_size = initial_next_task_size();
  ctx.read_count = 0;
  ctx.crc_checkable = ctx.crc_enabled;
  ctx.combined_crc64 = 0;
  return true;
}

asio::awaitable<void> ObjectFetcher::reset_with_lock(std::int64_t offset) {
  auto guard = co_await fetch_context_lock.lock();
  co_await reset(fetch_context, offset);
}

asio::awaitable<void> ObjectFetcher::abort() {
  if (!abort_signal->fire()) co_return;
  co_await reset_with_lock(0);
}

}  // namespace qelnativeclient_core::read_stream
