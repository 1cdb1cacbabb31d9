// The object read stream from the inside.
//
// A stream reads its object through fetch tasks, each covering one contiguous byte range. Every
// task has one producer, a background task on the client runtime, that streams a ranged GET (or,
// with a disk block cache, the cached blocks) into chunks reserved in the client's buffer quota
// and queues them in the task's byte-bounded ChunkQueue. The reader (ObjectFetcher::read) takes
// the chunks out in order under the stream's read lock, keeps the most recent ones in a 1 MiB
// window for short backward seeks, skips forward within 16 MiB, resets otherwise, schedules tasks
// ahead of itself and checks the whole-object CRC-64 at the end.
//
// Locks: the read lock (an asynchronous mutex around FetchContext) is held by a read for its whole
// run, across its waits; every other lock here is a plain mutex held only for a look or an update,
// never across a wait, never two at once. Waits register on their notification before they look
// at the state they wait for.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_platform/bytes.hpp"
#include "qel_platform/channel.hpp"
#include "qel_platform/race.hpp"
#include "qel_platform/runtime.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/metrics.hpp"
#include "qelnativeclient_core/parameters.hpp"
#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "qelnativeclient_core/quota_limiter.hpp"

namespace qelnativeclient_core::read_stream {

using qel_platform::Bytes;

inline constexpr std::int64_t kInitialTaskSize = 1048576;
inline constexpr std::int64_t kDefaultPartSize = 8388608;
inline constexpr std::int64_t kTaskSizeFactor = 8;
inline constexpr std::int64_t kSeekWindow = 16777216;
inline constexpr std::int64_t kMaxSharedTasks = 20;
inline constexpr std::int64_t kDefaultMaxPrefetchTasks = 3;
inline constexpr std::int64_t kInitialReadLength = 131072;
inline constexpr std::int64_t kMaxReadLength = 1048576;
inline constexpr std::int64_t kWindowCapacity = 1048576;
inline constexpr std::int64_t kQueueCapacity = 20971520;
inline constexpr std::int64_t kNearSeek = 1048576;
// Sequential reads before the scheduler fetches ahead (a read into a target counts as enough).
inline constexpr std::int64_t kAheadReads = 3;
inline constexpr int kBodyRetries = 3;

// A Notify made for the first wait on it: most records are never waited on, and a Notify
// allocates. Made and looked up under a mutex (its guard): a waiter makes it, registers on it,
// then looks at the state it waits for; a notifier changes that state, then looks the Notify up
// under the guard and wakes it once the guard is let go. A notifier that finds none looked before
// the waiter made it, so the waiter sees the change.
class LazyNotify {
 public:
  // With the guarding mutex held.
  qel_platform::Notify& make() {
    if (!n_) n_.emplace();
    return *n_;
  }
  // With the guarding mutex held: what to wake once the mutex is let go (null: nobody waited).
  qel_platform::Notify* get() noexcept { return n_ ? &*n_ : nullptr; }

 private:
  std::optional<qel_platform::Notify> n_;
};

// A running producer as the stream's abort reaches it: the abort cancels the producer's task,
// which unwinds from whatever it waits for. Lives in what the producer shares with its task.
struct ProducerLink {
  ProducerLink* prev = nullptr;  // these four under AbortSignal::mu
  ProducerLink* next = nullptr;
  // Set by the producer from its start to its end; only a running producer is cancelled, so
  // that it always runs its own end (a task cancelled before it started never would).
  bool running = false;
  // The producer's task, set by whoever spawned it until the task's handle is moved or dropped.
  const qel_platform::JoinHandle<void>* task = nullptr;
};

// The stream's abort state, shared with every producer and chunk queue: a flag raised once, a
// notification woken when it is raised, and the running producers it cancels then.
struct AbortSignal {
  std::atomic<bool> aborted{false};

  bool is_set() const noexcept { return aborted.load(std::memory_order_acquire); }
  // The notification the abort wakes, made for the first wait on it: register on it, then look at
  // the flag. Held in place: a wait that needs it shared takes an aliasing pointer to its signal.
  qel_platform::Notify& notify();
  // Raises the flag; true (and every waiter woken, every running producer cancelled) only for
  // the call that raised it.
  bool fire();

  // The producer's side: from `enter` (then it looks at the flag) to `leave`, the abort cancels
  // its task once the spawner has given it.
  void enter(ProducerLink& l);
  void leave(ProducerLink& l);
  // The spawner's side: the task's handle, or none before the handle is moved or dropped.
  void attach(ProducerLink& l, const qel_platform::JoinHandle<void>* task);

 private:
  std::mutex mu_;
  ProducerLink* running_ = nullptr;  // under mu_
  LazyNotify notify_;                // under mu_
};

// ---------------------------------------------------------------- chunks

// The object key a chunk carries, shared with the stream rather than copied per chunk.
using ChunkKey = std::shared_ptr<const std::string>;

// Fetched object bytes at a known offset, or an error for the reader. A data chunk normally holds
// a reservation of its length in the buffer quota and gives it back exactly once (release or
// drop).
class Chunk {
 public:
  Chunk() = default;
  Chunk(Chunk&& o) noexcept;
  Chunk& operator=(Chunk&& o) noexcept;
  Chunk(const Chunk&) = delete;
  Chunk& operator=(const Chunk&) = delete;
  ~Chunk() { release(); }

  static Chunk err(QelError error);
  // A data chunk; `quota` present when the chunk holds a reservation of data.size() in it (or the
  // quota is unlimited).
  static Chunk data_chunk(std::string key, std::int64_t offset, Bytes data,
                          std::shared_ptr<QuotaLimiter> quota);
  static Chunk data_chunk(ChunkKey key, std::int64_t offset, Bytes data,
                          std::shared_ptr<QuotaLimiter> quota);

  // Reserves the bytes' length in the pool's quota (the whole capacity while `is_current` is set,
  // half of it otherwise) and makes the chunk. Nothing when it gave up waiting: a notification
  // fired, or `give_up` held when a wait was about to begin.
  static asio::awaitable<std::optional<Chunk>> create(ChunkKey key, const AbortHook& hook,
                                                      Bytes data, const BufferPool& pool,
                                                      PrimaryFlag is_current, std::int64_t offset);
  // The chunk of the task being read, made at once: its reservation never waits, and when the
  // quota cannot take the bytes they go out uncounted.
  static Chunk create_current(ChunkKey key, Bytes data, const BufferPool& pool,
                              const PrimaryFlag& is_current, std::int64_t offset);

  // Length of the bytes; 0 for an error chunk, a released chunk or one without bytes.
  std::int64_t size() const noexcept;
  // Gives the reservation back once.
  void release() noexcept;
  // The first `length` bytes as a chunk of their own (sharing the bytes and dividing the
  // reservation); this chunk keeps the rest. Nothing for length 0, an error or released chunk.
  std::optional<Chunk> split(std::int64_t length);
  // Copies the first `length` bytes to `dst` and drops them, with their share of the reservation:
  // split and dropping the piece, without the piece. For a data chunk of at least `length` bytes.
  void take_front_into(std::uint8_t* dst, std::int64_t length);
  // A copy sharing the bytes with a reservation of its own at the half-quota limit; nothing when
  // released, without bytes or when the quota cannot take it now.
  std::optional<Chunk> try_clone() const;

  bool is_err() const noexcept { return err_ != nullptr; }
  bool has_data() const noexcept { return data_.has_value(); }
  bool is_released() const noexcept { return released_.load(std::memory_order_acquire); }
  std::int64_t offset() const noexcept { return offset_; }
  // The error (error chunks only).
  QelError take_err() { return *err_; }
  // Marks the chunk released, gives the reservation back and moves the bytes out.
  std::optional<Bytes> take_bytes() noexcept;
  const std::optional<Bytes>& data() const noexcept { return data_; }

 private:
  // After `length` bytes were cut off the front of a short read: the same number of the bytes
  // left asked into the cache, for the next read of that length.
  void prefetch_after_cut(std::int64_t length) const;

  // Held apart: an error is rare and large, and chunks live in every queue and coroutine frame
  // of the read path.
  std::shared_ptr<const QelError> err_;
  ChunkKey key_;
  std::int64_t offset_ = -1;
  std::optional<Bytes> data_;
  std::shared_ptr<QuotaLimiter> quota_;
  std::atomic<bool> released_{false};
};

// A task's queue of chunks: a channel and, for fetch tasks, a byte budget (a single chunk always
// enters an empty queue).
class ChunkQueue {
 public:
  // A fetch task's queue: unbounded channel, byte budget `capacity`.
  ChunkQueue(std::int64_t capacity, std::shared_ptr<AbortSignal> abort);
  // A queue holding at most `n` chunks, without a byte budget.
  static std::shared_ptr<ChunkQueue> with_capacity(std::size_t n,
                                                   std::shared_ptr<AbortSignal> abort);

  // Queues one chunk, waiting for room in the budget unless the stream is aborted. The chunk comes
  // back (second = false) when it did not enter.
  asio::awaitable<std::pair<std::optional<Chunk>, bool>> push(Chunk chunk);
  // What push would answer, when that needs no wait (room in the budget now); nothing otherwise,
  // and the chunk is left as it was.
  std::optional<std::pair<std::optional<Chunk>, bool>> try_push(Chunk& chunk);
  // Queues a chunk into a queue without a byte budget that has room now; drops it otherwise.
  void push_now(Chunk chunk);
  // Next chunk; nothing once the queue is closed and empty. Frees the chunk's room.
  asio::awaitable<std::optional<Chunk>> recv();
  // The next chunk when one is queued now, as recv gives it; nothing otherwise.
  std::optional<Chunk> try_recv();
  void close();
  bool is_closed() const;
  // Woken when the queue is closed, made for the first wait on it: register on it, then look at
  // is_closed. Held in place, as long as the queue.
  qel_platform::Notify& closed_notify();
  // Takes every chunk left in a closed queue; the bytes of their room are freed in one step.
  std::vector<Chunk> drain_closed();

  bool byte_limited() const noexcept { return byte_limited_; }
  std::int64_t used_bytes() const;
  std::int64_t sent_chunks() const noexcept { return sent_chunks_.load(); }

 private:
  ChunkQueue(std::size_t n, std::shared_ptr<AbortSignal> abort, bool);
  // Counts `bytes` in when they fit the budget (or the queue holds nothing).
  bool try_take_room(std::int64_t bytes);
  // Sends a chunk whose room is counted in; gives the room back when the queue is closed.
  std::pair<std::optional<Chunk>, bool> send_admitted(Chunk chunk, std::int64_t size);
  void give_room(std::int64_t bytes);

  bool byte_limited_ = false;
  mutable std::mutex mu_;
  LazyNotify space_notify_;      // under mu_
  LazyNotify closed_notify_;     // under mu_
  std::int64_t used_bytes_ = 0;  // under mu_
  std::int64_t capacity_ = 0;
  qel_platform::Sender<Chunk> sender_;
  qel_platform::Receiver<Chunk> receiver_;
  std::shared_ptr<AbortSignal> abort_;
  std::atomic<std::int64_t> sent_chunks_{0};
};

// The reader's window of recently handed-out chunks: oldest first, at most `capacity` bytes.
class ChunkList {
 public:
  explicit ChunkList(std::int64_t capacity) : capacity_(capacity) {}
  void push(Chunk chunk);
  void drain();
  std::optional<Chunk> poll_last();
  void push_last(Chunk chunk);
  // The chunks covering exactly the last `n` bytes, in offset order, taken out of the list;
  // nothing (list unchanged) when it holds fewer bytes.
  std::optional<std::deque<Chunk>> read_back(std::int64_t n);
  std::int64_t held() const noexcept { return held_; }
  bool empty() const noexcept { return !chunks_ || chunks_->empty(); }

 private:
  // Made on the first push: most streams keep no window, and an empty deque allocates.
  std::unique_ptr<std::deque<Chunk>> chunks_;
  std::int64_t capacity_;
  std::int64_t held_ = 0;
};

// The chunks of one read, in offset order.
class BytesResult {
 public:
  BytesResult() = default;
  BytesResult(Chunk chunk, std::int64_t size) : first_(std::move(chunk)), total_(size) {}
  // The result of a read into a target (ObjectFetcher::read): `n` bytes written there, no chunk.
  static BytesResult written(std::int64_t n) {
    BytesResult r;
    r.total_ = n;
    return r;
  }
  // Appends a chunk that holds bytes (true); drops any other.
  bool concat(Chunk chunk, std::int64_t size);
  // One chunk: its bytes without a copy (its reservation given back). Several: one view when
  // they lie one after another in one buffer, else one new buffer.
  std::optional<Bytes> take();
  // Every chunk's bytes, in order, without a copy (their reservations given back).
  std::vector<Bytes> take_pieces();
  std::int64_t total() const noexcept { return total_; }

 private:
  // The first chunk in place (a read of one chunk allocates nothing here), then the others.
  std::optional<Chunk> first_;
  std::vector<Chunk> rest_;
  std::int64_t total_ = 0;
  // The chunks as one view when they lie one after another in one buffer (taken then); else
  // nothing, with every chunk kept.
  std::optional<Bytes> join_in_place();
};

// ---------------------------------------------------------------- records shared with producers

// Remaining and total bytes of one task, absent until the task's size is known. Once known the
// counts are read and moved without a lock: the reader looks at them on every read.
class FetchTaskSize {
 public:
  FetchTaskSize() = default;
  explicit FetchTaskSize(std::int64_t n) { store_known(n); }
  // Known counts when `n` is given, as FetchTaskSize(n); unknown otherwise.
  explicit FetchTaskSize(std::optional<std::int64_t> n) {
    if (n) store_known(*n);
  }
  // The first call sets both counts (-1: learning the size failed or stopped); every call wakes.
  void set_remaining_total(std::int64_t value);
  asio::awaitable<void> add_remaining(std::int64_t delta);
  // add_remaining once the size is known; false (nothing changed) before.
  bool try_add_remaining(std::int64_t delta);
  asio::awaitable<std::pair<std::int64_t, std::int64_t>> remaining_and_total();
  asio::awaitable<std::int64_t> total();
  std::optional<std::pair<std::int64_t, std::int64_t>> try_get() const;

 private:
  void store_known(std::int64_t n) noexcept {
    remaining_.store(n, std::memory_order_relaxed);
    total_ = n;
    known_.store(true, std::memory_order_release);
  }
  bool known() const noexcept { return known_.load(std::memory_order_acquire); }
  asio::awaitable<void> until_known();
  mutable std::mutex mu_;           // orders the first set against waiters registering
  std::atomic<bool> known_{false};  // set once, after both counts
  std::atomic<std::int64_t> remaining_{0};
  std::int64_t total_ = 0;  // written once, before known_
  LazyNotify notify_;       // under mu_
};

// The object's identity, recorded once: given at creation, or learnt by the first fetch.
class ObjectInfo {
 public:
  struct Recorded {
    std::string etag;
    std::int64_t size = -1;
    std::uint64_t crc64 = 0;
    std::optional<QelError> error;
  };
  ObjectInfo(std::string bucket, std::string key, std::optional<std::string> passthrough)
      : bucket(std::move(bucket)), key(std::move(key)), passthrough(std::move(passthrough)) {}

  // Stores the values when nothing is recorded yet; wakes every waiter in both cases.
  void set_etag_size(std::string etag, std::int64_t size, std::uint64_t crc64,
                     std::optional<QelError> error);
  std::optional<std::string> try_get_etag() const;
  std::optional<std::int64_t> try_get_size() const;
  // What is recorded, when it is.
  std::optional<Recorded> try_get() const;
  // What is recorded but the etag and the error itself, when it is (nothing is copied).
  struct Known {
    std::int64_t size = -1;
    std::uint64_t crc64 = 0;
    bool failed = false;
  };
  std::optional<Known> try_get_known() const;
  bool is_recorded() const;
  // Waits until recorded.
  asio::awaitable<Recorded> wait();

  const std::string bucket;
  const std::string key;
  const std::optional<std::string> version_id;  // never set by this stream's creators
  const std::optional<std::string> passthrough;

 private:
  mutable std::mutex mu_;
  std::optional<Recorded> recorded_;  // under mu_
  // The size once recorded, for readers that look at it on every read without the lock.
  std::atomic<bool> size_known_{false};
  std::int64_t size_ = -1;  // written once, before size_known_
  LazyNotify notify_;       // under mu_
};

// A task's CRC-64 of the bytes its producer received; taking it empties it.
class CrcCell {
 public:
  void store(std::uint64_t v) {
    std::lock_guard lk(mu_);
    value_ = v;
  }
  std::optional<std::uint64_t> take() {
    std::lock_guard lk(mu_);
    return std::exchange(value_, std::nullopt);
  }

 private:
  std::mutex mu_;
  std::optional<std::uint64_t> value_ = 0;
};

struct RequestCounters {
  std::atomic<std::uint32_t> count{0};
  std::atomic<std::uint64_t> cost_ms{0};
};

// Everything one producer needs; it owns this for its whole run.
struct FetchTaskContext {
  std::shared_ptr<QelClient> client;
  std::shared_ptr<MClient> metrics;
  std::shared_ptr<ObjectInfo> object_info;
  std::shared_ptr<FetchTaskSize> fetch_task_size;
  std::shared_ptr<std::atomic<std::int64_t>> queued_bytes;
  std::shared_ptr<ChunkQueue> chunk_queue;
  std::shared_ptr<RequestCounters> requests;
  BufferPool buffer_pool;
  PrimaryFlag is_current;
  std::int64_t start_offset = 0;
  std::int64_t length = 0;
  std::int64_t chunk_size = 0;
  qel_platform::BodyLenderPtr body_lender;  // the task's (FetchTask::body_lender)
  bool lends_results = false;               // the task's (FetchTask::lends_results)
  // What ends a wait for quota, made once per producer for its first wait.
  std::optional<AbortHook> abort_hook;
};

// The producer's inputs besides its context.
struct ProducerInputs {
  FirstFetchPermit permit;
  std::optional<SSEType> sse;
  std::shared_ptr<ReadCache> cache;
  std::shared_ptr<AbortSignal> abort;
  std::shared_ptr<FetchTaskSize> size_handle;  // first task made before the size was known
  std::shared_ptr<CrcCell> crc64_cell;
  // How the abort reaches this producer (kept alive with the task's queue).
  ProducerLink* link = nullptr;
};

// The producer of one task, from its permit to the closing of its queue.
asio::awaitable<void> run_fetch_task(FetchTaskContext ctx, ProducerInputs in);
// Cuts one received piece into chunks of at most chunk_size bytes and queues them; false when
// delivery must stop (queue closed, quota wait given up, or a push refused).
asio::awaitable<bool> consume_data(FetchTaskContext& ctx, std::atomic<std::int64_t>& offset,
                                   const std::shared_ptr<AbortSignal>& abort, Bytes piece);
// "first"-"last" range text of a task.
std::string range_text(std::int64_t first, std::int64_t last);
// The object size named by a content-range text ("bytes a-b/size"), or nothing.
std::optional<std::int64_t> parse_content_range_size(std::string_view text);

// ---------------------------------------------------------------- tasks

// What a fetch task shares with its producer, made in one allocation: the task's pointers alias
// it (a small stream's first task costs one allocation here instead of six).
struct FetchTaskShared {
  FetchTaskShared(std::optional<std::int64_t> size, std::int64_t capacity,
                  std::shared_ptr<AbortSignal> abort)
      : fetch_task_size(size), chunk_queue(capacity, std::move(abort)) {}
  FetchTaskSize fetch_task_size;
  std::atomic<std::int64_t> queued_bytes{0};
  std::atomic<bool> is_current{false};
  CrcCell crc64_cell;
  ChunkQueue chunk_queue;
  ProducerLink producer_link;
};

class FetchTask {
 public:
  FetchTask() = default;
  FetchTask(const FetchTask&) = delete;
  FetchTask& operator=(const FetchTask&) = delete;
  // A task dropped without a drain (its reader was cancelled mid-way) still stops its producer
  // and gives its client-wide slot back; it does not wait for the producer.
  ~FetchTask();

  std::optional<Chunk> holder;
  std::shared_ptr<FetchTaskSize> fetch_task_size;
  std::shared_ptr<std::atomic<std::int64_t>> shared_task_count;
  std::shared_ptr<SharedPrefetchContext> shared_prefetch_context;
  std::shared_ptr<ObjectInfo> object_info;
  // Set by whoever makes the task (ObjectFetcher::new_fetch_task and new_fetch_task_by_chunks).
  std::shared_ptr<std::atomic<std::int64_t>> queued_bytes;
  std::shared_ptr<ChunkQueue> chunk_queue;
  PrimaryFlag is_current;
  std::int64_t start_offset = 0;
  std::int64_t chunk_size = 0;
  // Where its range's body lands (null: the engine's own buffers): results of the stream's read
  // length at the places its reads start, as the task was made (ObjectFetcher::new_fetch_task).
  qel_platform::BodyLenderPtr body_lender;
  // The lender lends results of the stream's reads: each goes to the reader as one chunk, its
  // pieces joined, so that a read of its length takes all of it (with read_once too).
  bool lends_results = false;
  std::shared_ptr<CrcCell> crc64_cell;
  std::optional<qel_platform::JoinHandle<void>> join_handle;
  // The producer's link to the stream's abort (tasks with a producer only): the handle is
  // detached from it before it is moved or dropped.
  ProducerLink* producer_link = nullptr;
  std::shared_ptr<AbortSignal> abort_signal;
  bool shared = false;

  // At most `length` bytes: the held rest of a cut chunk first, else the next queued chunk.
  // Nothing once the queue has ended.
  asio::awaitable<std::optional<Chunk>> read(std::int64_t length);
  // What read gives when that needs no wait (a chunk held or queued, the task's size known);
  // nothing otherwise, and nothing changed then.
  std::optional<Chunk> try_read(std::int64_t length);
  // start_offset + total, once the total is known.
  asio::awaitable<std::int64_t> end_offset();
  std::int64_t available_offset() const { return start_offset + queued_bytes->load(); }
  // Closes the queue, releases every chunk it still holds, gives a client-wide slot back once and
  // waits for the producer to end.
  asio::awaitable<void> drain();
  // What drain does, on the calling thread, when the producer has already ended (true); nothing
  // changes while it still runs (false).
  bool drain_now();
  void mark_current(const BufferPool& pool);
  // Takes the producer's handle out of the abort's reach (before it is moved or dropped).
  void detach_producer();
  void unmark_current() { is_current->store(false); }
};
using FetchTaskPtr = std::unique_ptr<FetchTask>;

// The reader's state, behind the stream's read lock.
struct FetchContext {
  FetchTaskPtr current_task;
  // Oldest first; a handful at most, and a vector allocates nothing while empty.
  std::vector<FetchTaskPtr> pending_tasks;
  std::int64_t next_offset = 0;
  std::int64_t max_read_length = kInitialReadLength;
  std::int64_t next_task_size = kInitialTaskSize;
  std::int64_t scheduled_bytes = 0;
  ChunkList window{kWindowCapacity};
  bool with_sliding_window = false;
  std::int64_t read_count = 0;
  // Of the latest read: its length and where it started (FetchTask::body_lender).
  std::int64_t read_length = 0;
  std::int64_t read_start = 0;
  // The caller's memory the running read fills, for the object's bytes from target_start on:
  // the tasks made meanwhile within it have their bodies lent its parts (FetchTask::body_lender).
  std::shared_ptr<ReadTarget> target;
  std::int64_t target_start = 0;
  std::shared_ptr<std::atomic<std::int64_t>> shared_task_count;  // set by the fetcher
  std::shared_ptr<SharedPrefetchContext> shared_prefetch_context;
  std::uint64_t combined_crc64 = 0;
  bool crc_enabled = false;
  bool crc_checkable = false;

  FetchTaskPtr pop_task() {
    if (pending_tasks.empty()) return nullptr;
    auto t = std::move(pending_tasks.front());
    pending_tasks.erase(pending_tasks.begin());
    return t;
  }
  void push_task(FetchTaskPtr task, bool front) {
    if (front)
      pending_tasks.insert(pending_tasks.begin(), std::move(task));
    else
      pending_tasks.push_back(std::move(task));
  }
  bool can_steal_shared_task(std::int64_t limit) const { return shared_task_count->load() < limit; }
  // A read of `length` bytes at `offset`: the longest read so far, and the latest one's length
  // and start.
  void note_read(std::int64_t offset, std::int64_t length) {
    max_read_length = std::min(std::max(max_read_length, length), kMaxReadLength);
    if (length <= 0) return;
    read_length = length;
    read_start = offset;
  }
};

// An error held apart (null: none): a word in the reader's coroutine frames, where the error
// itself would take hundreds of bytes for every place one is awaited.
using ErrorBox = std::unique_ptr<QelError>;

// What a try_seek ended with.
struct SeekOutcome {
  bool moved = false;
  bool near = false;
  ErrorBox error;  // the seek failed
};

// What a stream shares with its producers and background jobs, made in one allocation: the
// fetcher's pointers alias it. The client-wide objects are held here once, so that the copies
// every task and producer takes count on this stream's record, not on one that every thread of
// the process counts on.
struct StreamShared {
  StreamShared(std::string bucket, std::string key, std::optional<std::string> passthrough)
      : object_info(std::move(bucket), std::move(key), std::move(passthrough)) {}
  std::shared_ptr<QelClient> client;
  std::shared_ptr<MClient> metrics;
  std::shared_ptr<SharedPrefetchContext> shared_prefetch_context;
  std::atomic<bool> closed{false};
  AbortSignal abort_signal;
  RequestCounters requests;
  std::atomic<std::int64_t> shared_task_count{0};
  ObjectInfo object_info;
};

// The per-stream state behind a ReadStream.
class ObjectFetcher : public std::enable_shared_from_this<ObjectFetcher> {
 public:
  explicit ObjectFetcher(ReadStreamArgs args);

  // With a `target` (its size for `length`, read_once false), the bytes are written into it and
  // the result holds none, only their count (BytesResult::written).
  asio::awaitable<QelResult<std::optional<BytesResult>>> read(
      std::int64_t offset, std::int64_t length, bool read_once,
      std::shared_ptr<ReadTarget> target = nullptr);
  // The read the reader would give, served on the calling thread from a chunk already fetched,
  // when that is all it would do: the read lock is free, the read continues the previous one
  // (not at offset 0), one chunk covers it (or `read_once`), and the reader's scheduling would
  // start or drain no task. Nothing otherwise (nothing changed then).
  // At the end of the object the answer is an empty result (the read's "nothing"), given when
  // the whole-object check can run at once and passes.
  std::optional<BytesResult> try_read(std::int64_t offset, std::int64_t length, bool read_once);
  // The same read copied into `into(context, n)` instead of handed out (see
  // ReadStreamApi::try_read_into); never at the end of the object nor with the sliding window
  // (which keeps a view of every read).
  std::optional<std::size_t> try_read_into(std::int64_t offset, std::int64_t length, bool read_once,
                                           ReadStreamApi::ReadInto into, void* context);
  // Closes the stream on the calling thread as a close would, when the read lock is free and no
  // producer still runs (true; also for a stream already closed); nothing changes otherwise.
  bool try_close();
  // Raises the aborted flag once, wakes every waiter and resets the fetcher to offset 0.
  asio::awaitable<void> abort();
  asio::awaitable<void> trigger_first_fetch_task(FirstFetchPermit permit);
  // Makes the stream's first task at scheduled_bytes and makes it current; without a known size
  // its producer records the object's identity from its answer. `here`: the executor of the
  // calling task (see start_producer).
  void start_first_fetch_task(FetchContext& ctx, std::optional<std::int64_t> size,
                              FirstFetchPermit permit, const asio::any_io_executor& here);
  // Starts learning the object's identity when nothing has recorded it or is about to.
  void ensure_object_info();
  asio::awaitable<ObjectInfo::Recorded> object_info_wait();
  // object_info_wait for a reader: what is recorded but the etag and the error itself.
  asio::awaitable<ObjectInfo::Known> object_known_wait();

  // Used by the reader and the tests; all with the read lock held.
  asio::awaitable<void> do_trigger_fetch_tasks(FetchContext& ctx, FirstFetchPermit permit);
  // `current`: the task is made current at once (the reader waits for it next).
  asio::awaitable<FetchTaskPtr> start_fetch_task(FetchContext& ctx, FirstFetchPermit permit,
                                                 bool current = false);
  asio::awaitable<SeekOutcome> try_seek(FetchContext& ctx, std::int64_t offset);
  // The whole-object check once the object's last byte was read; the error of a mismatch.
  asio::awaitable<ErrorBox> check_crc64(FetchContext& ctx, std::int64_t object_size,
                                        std::uint64_t expected_crc64, std::int64_t read_offset);
  // Drops every task and the window and moves to `offset`. Outside a CRC mismatch the whole-object
  // check then restarts at offset 0 and stops elsewhere (the bytes before were never folded).
  asio::awaitable<void> reset(FetchContext& ctx, std::int64_t offset, bool keep_crc = false);
  asio::awaitable<void> reset_with_lock(std::int64_t offset);
  // reset(ctx, 0) on the calling thread when every task's producer has ended (true).
  bool reset_now(FetchContext& ctx);

  std::pair<FetchTaskPtr, std::int64_t> new_fetch_task(FetchContext& ctx, bool size_known,
                                                       std::int64_t size);
  FetchTaskPtr new_fetch_task_by_chunks(FetchContext& ctx, std::int64_t offset,
                                        std::deque<Chunk> chunks);
  // `local`: a short task the reader waits for at once, started where the reader runs (`here`,
  // the executor of the calling task).
  void start_producer(FetchTask& task, std::int64_t length, FirstFetchPermit permit,
                      std::shared_ptr<FetchTaskSize> size_handle, bool local,
                      const asio::any_io_executor& here);
  void fold_crc(FetchContext& ctx, FetchTask& task);

  // Limits, fixed at creation.
  std::int64_t initial_task_size = kInitialTaskSize;
  std::int64_t part_size = kDefaultPartSize;
  std::int64_t task_size_factor = kTaskSizeFactor;
  std::int64_t seek_window = kSeekWindow;
  std::int64_t max_prefetch_tasks = kDefaultMaxPrefetchTasks;
  std::int64_t max_shared_tasks = kMaxSharedTasks;
  bool fixed_part_size = false;

  // closed, abort_signal, object_info, client, metrics, requests and the context's
  // shared_task_count and shared_prefetch_context alias one StreamShared.
  std::shared_ptr<std::atomic<bool>> closed;
  std::shared_ptr<AbortSignal> abort_signal;
  std::shared_ptr<ObjectInfo> object_info;
  std::shared_ptr<QelClient> client;
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<ReadCache> cache;
  BufferPool buffer_pool;
  std::optional<SSEType> sse;
  std::shared_ptr<MClient> metrics;
  std::shared_ptr<RequestCounters> requests;
  // The stream's id (a version-4 UUID) is made only for the drop line, when it is written.
  // Set once something is about to record the object's identity (a first task made before the
  // size was known, or a head request).
  std::atomic<bool> info_fetch_started{false};

  qel_platform::Mutex fetch_context_lock;
  FetchContext fetch_context;  // only with fetch_context_lock held

 private:
  std::int64_t initial_next_task_size() const {
    return fixed_part_size ? part_size : initial_task_size;
  }
  asio::awaitable<FetchTaskPtr> next_current(FetchContext& ctx, FirstFetchPermit permit);
  // False when do_trigger_fetch_tasks would surely do nothing (looked at without a wait).
  bool may_trigger(const FetchContext& ctx) const;
  // The first steps of a read served at once: the read lock taken without a wait, the read
  // continuing the previous one and the object's size known; `n`, the read's bytes inside the
  // object, may be 0 or less (the read is at or past the end). Nothing when one of them fails.
  struct ReadyStart {
    qel_platform::MutexGuard guard;
    std::int64_t size;
    std::int64_t n;
  };
  std::optional<ReadyStart> start_ready_read(std::int64_t offset, std::int64_t length);
  // The chunk a read served at once takes its `s` bytes from, left in its task's holder, and the
  // task (read lock held, the read continuing the previous one, `n` > 0 of its bytes inside the
  // object): nothing when the read must go the whole way, and then nothing was taken.
  struct ReadyChunk {
    FetchTask* task;
    Chunk* chunk;
    std::int64_t s;
  };
  std::optional<ReadyChunk> take_ready_chunk(FetchContext& ctx, std::int64_t size, std::int64_t n,
                                             bool read_once);
  // The reader's records of a read of `s` bytes served at once from `task`.
  void count_ready_read(FetchContext& ctx, FetchTask& task, std::int64_t s, std::int64_t length);
  std::optional<BytesResult> try_read_end(FetchContext& ctx, std::int64_t size,
                                          std::int64_t length);
  // Once a read has handed out the object's last bytes: the first steps of the read of the end,
  // done now when they need no wait (see the definition).
  void settle_end(FetchContext& ctx, std::int64_t size, std::uint64_t expected_crc64);
};

// The stream handed to callers.
class ReadStream final : public ReadStreamApi {
 public:
  explicit ReadStream(ReadStreamArgs args);
  ~ReadStream() override;

  const std::string& bucket() const override { return fetcher_->object_info->bucket; }
  const std::string& key() const override { return fetcher_->object_info->key; }
  asio::awaitable<void> trigger_first_fetch_task(FirstFetchPermit permit) override;
  asio::awaitable<QelResult<std::optional<Bytes>>> async_read(std::int64_t offset,
                                                              std::int64_t length,
                                                              bool read_once) override;
  QelResult<std::optional<Bytes>> read(std::int64_t offset, std::int64_t length,
                                       bool read_once) override;
  std::optional<Bytes> try_read(std::int64_t offset, std::int64_t length, bool read_once) override;
  bool try_close() override;
  asio::awaitable<QelResult<std::optional<Pieces>>> async_read_pieces(std::int64_t offset,
                                                                      std::int64_t length,
                                                                      bool read_once) override;
  QelResult<std::optional<Pieces>> read_pieces(std::int64_t offset, std::int64_t length,
                                               bool read_once) override;
  std::optional<Pieces> try_read_pieces(std::int64_t offset, std::int64_t length,
                                        bool read_once) override;
  std::optional<std::size_t> try_read_into(std::int64_t offset, std::int64_t length, bool read_once,
                                           ReadInto into, void* context) override;
  std::optional<std::int64_t> known_size() override;
  asio::awaitable<QelResult<std::size_t>> async_read_into(
      std::int64_t offset, std::shared_ptr<ReadTarget> target) override;
  asio::awaitable<std::string> async_etag() override;
  asio::awaitable<std::int64_t> async_size() override;
  asio::awaitable<std::uint64_t> async_crc64() override;
  asio::awaitable<std::optional<QelError>> async_fetch_etag_size_err() override;
  std::string etag() override;
  std::int64_t size() override;
  std::uint64_t crc64() override;
  std::optional<QelError> fetch_etag_size_err() override;
  asio::awaitable<void> async_close() override;
  void close() override;
  bool is_closed() const override { return fetcher_->closed->load(); }

  const std::shared_ptr<ObjectFetcher>& fetcher() const { return fetcher_; }

 private:
  std::shared_ptr<ObjectFetcher> fetcher_;
};

}  // namespace qelnativeclient_core::read_stream
