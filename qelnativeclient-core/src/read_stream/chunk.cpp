// Chunks, chunk queues, the window list, read results and the records shared with producers.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>

#include "qelnativeclient_core/logging.hpp"
#include "read_stream/read_stream_impl.hpp"

namespace qelnativeclient_core::read_stream {

// ---------------------------------------------------------------- Chunk

Chunk::Chunk(Chunk&& o) noexcept
    : err_(std::move(o.err_)),
      key_(std::move(o.key_)),
      offset_(o.offset_),
      data_(std::exchange(o.data_, std::nullopt)),
      quota_(std::move(o.quota_)),
      released_(o.released_.load(std::memory_order_relaxed)) {
  // A chunk is moved by its one owner: no locked instruction (a read cuts and moves a few).
  o.released_.store(true, std::memory_order_relaxed);
  o.err_.reset();
}

Chunk& Chunk::operator=(Chunk&& o) noexcept {
  if (this != &o) {
    release();
    err_ = std::move(o.err_);
    o.err_.reset();
    key_ = std::move(o.key_);
    offset_ = o.offset_;
    data_ = std::exchange(o.data_, std::nullopt);
    quota_ = std::move(o.quota_);
    released_.store(o.released_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    o.released_.store(true, std::memory_order_relaxed);
  }
  return *this;
}

Chunk Chunk::err(QelError error) {
  Chunk c;
  c.err_ = std::make_shared<const QelError>(std::move(error));
  return c;
}

Chunk Chunk::data_chunk(std::string key, std::int64_t offset, Bytes data,
                        std::shared_ptr<QuotaLimiter> quota) {
  return data_chunk(std::make_shared<const std::string>(std::move(key)), offset, std::move(data),
                    std::move(quota));
}

Chunk Chunk::data_chunk(ChunkKey key, std::int64_t offset, Bytes data,
                        std::shared_ptr<QuotaLimiter> quota) {
  Chunk c;
  c.key_ = std::move(key);
  c.offset_ = offset;
  c.data_ = std::move(data);
  c.quota_ = std::move(quota);
  return c;
}

asio::awaitable<std::optional<Chunk>> Chunk::create(ChunkKey key, const AbortHook& hook, Bytes data,
                                                    const BufferPool& pool, PrimaryFlag is_current,
                                                    std::int64_t offset) {
  if (is_current->load())
    co_return create_current(std::move(key), std::move(data), pool, is_current, offset);
  const auto n = static_cast<std::uint64_t>(data.size());
  std::shared_ptr<QuotaLimiter> quota;
  const ReserveOutcome outcome =
      co_await pool.quota()->must_reserve_with_primary(n, is_current, &hook);
  if (outcome == ReserveOutcome::Aborted || outcome == ReserveOutcome::Yielded)
    co_return std::nullopt;
  if (outcome == ReserveOutcome::Reserved) quota = pool.quota();
  co_return data_chunk(std::move(key), offset, std::move(data), std::move(quota));
}

Chunk Chunk::create_current(ChunkKey key, Bytes data, const BufferPool& pool,
                            const PrimaryFlag& is_current, std::int64_t offset) {
  const auto n = static_cast<std::uint64_t>(data.size());
  std::shared_ptr<QuotaLimiter> quota;
  // The task being read never waits: over the quota its bytes go out uncounted.
  if (pool.quota()->try_reserve_with_primary(n, is_current)) {
    quota = pool.quota();
  } else if (auto* log = common_logger()) {
    log->warn("[read_stream] try reserve quota failed, skill this time");
  }
  return data_chunk(std::move(key), offset, std::move(data), std::move(quota));
}

std::int64_t Chunk::size() const noexcept {
  if (is_released() || err_ || !data_) return 0;
  return static_cast<std::int64_t>(data_->size());
}

void Chunk::release() noexcept {
  // Moved-from and released chunks (most of those dropped) return without a locked instruction.
  if (released_.load(std::memory_order_relaxed)) return;
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  if (data_ && quota_ && quota_->capacity() != 0) quota_->release(data_->size());
}

// Reads of a few KiB that follow each other copy bytes that the read-ahead fetched long before,
// out of every cache by then: the copy of 4 KiB from memory is a good part of such a read's time.
// A split of at most this many bytes asks the same number of the bytes left into the cache: on
// every reader's road they are what the next read of that length takes, and they arrive while the
// caller handles this one.
constexpr std::int64_t kPrefetchSplitMost = 64 << 10;

void Chunk::prefetch_after_cut(std::int64_t length) const {
  if (length > kPrefetchSplitMost) return;
  const std::size_t n = std::min(data_->size(), static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < n; i += 64) __builtin_prefetch(data_->data() + i);
}

std::optional<Chunk> Chunk::split(std::int64_t length) {
  if (length <= 0 || is_released() || err_ || !data_) return std::nullopt;
  Chunk piece;
  piece.key_ = key_;
  piece.offset_ = offset_;
  piece.quota_ = quota_;
  if (static_cast<std::int64_t>(data_->size()) > length) {
    piece.data_ = data_->split_to(static_cast<std::size_t>(length));
    offset_ += length;
    prefetch_after_cut(length);
  } else {
    piece.data_ = std::exchange(data_, std::nullopt);
  }
  return piece;
}

void Chunk::take_front_into(std::uint8_t* dst, std::int64_t length) {
  const auto n = static_cast<std::size_t>(length);
  std::memcpy(dst, data_->data(), n);
  data_->advance(n);
  offset_ += length;
  if (quota_ && quota_->capacity() != 0) quota_->release(n);
  prefetch_after_cut(length);
}

std::optional<Chunk> Chunk::try_clone() const {
  if (is_released() || !data_) return std::nullopt;
  if (quota_ && !quota_->try_reserve_with_primary(data_->size(),
                                                  std::make_shared<std::atomic<bool>>(false))) {
    return std::nullopt;
  }
  Chunk c;
  c.err_ = err_;
  c.key_ = key_;
  c.offset_ = offset_;
  c.data_ = data_;
  c.quota_ = quota_;
  return c;
}

std::optional<Bytes> Chunk::take_bytes() noexcept {
  if (err_) return std::nullopt;
  if (released_.exchange(true, std::memory_order_acq_rel)) return std::nullopt;
  if (data_ && quota_ && quota_->capacity() != 0) quota_->release(data_->size());
  return std::exchange(data_, std::nullopt);
}

// ---------------------------------------------------------------- ChunkQueue

ChunkQueue::ChunkQueue(std::int64_t capacity, std::shared_ptr<AbortSignal> abort)
    : byte_limited_(true), capacity_(capacity), abort_(std::move(abort)) {
  auto [tx, rx] = qel_platform::unbounded_channel<Chunk>();
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

ChunkQueue::ChunkQueue(std::size_t n, std::shared_ptr<AbortSignal> abort, bool)
    : abort_(std::move(abort)) {
  auto [tx, rx] = qel_platform::channel<Chunk>(n);
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

std::shared_ptr<ChunkQueue> ChunkQueue::with_capacity(std::size_t n,
                                                      std::shared_ptr<AbortSignal> abort) {
  return std::shared_ptr<ChunkQueue>(new ChunkQueue(n, std::move(abort), true));
}

bool ChunkQueue::try_take_room(std::int64_t bytes) {
  std::lock_guard lk(mu_);
  if (used_bytes_ != 0 && used_bytes_ + bytes > capacity_) return false;
  used_bytes_ += bytes;
  return true;
}

void ChunkQueue::give_room(std::int64_t bytes) {
  qel_platform::Notify* space = nullptr;
  {
    std::lock_guard lk(mu_);
    used_bytes_ -= bytes;
    space = space_notify_.get();
  }
  if (space) space->notify_waiters();
}

asio::awaitable<std::pair<std::optional<Chunk>, bool>> ChunkQueue::push(Chunk chunk) {
  const std::int64_t size = chunk.size();
  // Room now (nearly always): the chunk enters without registering for a wait.
  if (byte_limited_ && !try_take_room(size)) {
    for (;;) {
      qel_platform::Notify* made = nullptr;
      {
        std::lock_guard lk(mu_);
        made = &space_notify_.make();
      }
      auto space = made->register_waiter();
      auto aborted = abort_->notify().register_waiter();
      if (try_take_room(size)) break;
      if (abort_->is_set() || is_closed())
        co_return std::pair{std::optional<Chunk>(std::move(chunk)), false};
      auto won = co_await qel_platform::race(space.wait(), aborted.wait());
      if (won.index() == 1) co_return std::pair{std::optional<Chunk>(std::move(chunk)), false};
    }
  }
  if (byte_limited_) co_return send_admitted(std::move(chunk), size);
  auto sent = co_await sender_.send(std::move(chunk));
  if (sent) {
    sent_chunks_.fetch_add(1);
    co_return std::pair{std::optional<Chunk>(), true};
  }
  co_return std::pair{std::optional<Chunk>(std::move(sent.error())), false};
}

std::pair<std::optional<Chunk>, bool> ChunkQueue::send_admitted(Chunk chunk, std::int64_t size) {
  // The channel has no bound of its own: a send never waits, it fails only once closed.
  auto sent = sender_.try_send(std::move(chunk));
  if (sent) {
    sent_chunks_.fetch_add(1);
    return {std::nullopt, true};
  }
  give_room(size);
  return {std::optional<Chunk>(std::move(sent.error().value)), false};
}

std::optional<std::pair<std::optional<Chunk>, bool>> ChunkQueue::try_push(Chunk& chunk) {
  if (!byte_limited_) return std::nullopt;
  const std::int64_t size = chunk.size();
  if (!try_take_room(size)) return std::nullopt;
  return send_admitted(std::move(chunk), size);
}

void ChunkQueue::push_now(Chunk chunk) {
  if (sender_.try_send(std::move(chunk))) sent_chunks_.fetch_add(1);
}

asio::awaitable<std::optional<Chunk>> ChunkQueue::recv() {
  if (auto ready = try_recv()) co_return std::move(ready);
  auto c = co_await receiver_.recv();
  if (!c) co_return std::nullopt;
  if (byte_limited_) give_room(c->size());
  sent_chunks_.fetch_sub(1);
  co_return c;
}

std::optional<Chunk> ChunkQueue::try_recv() {
  auto c = receiver_.try_recv();
  if (!c) return std::nullopt;
  if (byte_limited_) give_room(c->size());
  sent_chunks_.fetch_sub(1);
  return std::move(*c);
}

void ChunkQueue::close() {
  sender_.close();
  // A push waiting for room sees the queue closed, as does a producer waiting for quota.
  qel_platform::Notify* space = nullptr;
  qel_platform::Notify* closed = nullptr;
  {
    std::lock_guard lk(mu_);
    space = space_notify_.get();
    closed = closed_notify_.get();
  }
  if (space) space->notify_waiters();
  if (closed) closed->notify_waiters();
}

bool ChunkQueue::is_closed() const { return sender_.is_closed(); }

qel_platform::Notify& ChunkQueue::closed_notify() {
  std::lock_guard lk(mu_);
  return closed_notify_.make();
}

std::vector<Chunk> ChunkQueue::drain_closed() {
  std::vector<Chunk> out;
  std::int64_t sum = 0;
  for (;;) {
    auto c = receiver_.try_recv();
    if (!c) break;
    sum += c->size();
    sent_chunks_.fetch_sub(1);
    out.push_back(std::move(*c));
  }
  if (byte_limited_) give_room(sum);
  return out;
}

std::int64_t ChunkQueue::used_bytes() const {
  std::lock_guard lk(mu_);
  return used_bytes_;
}

// ---------------------------------------------------------------- ChunkList

void ChunkList::push(Chunk chunk) {
  const std::int64_t s = chunk.size();
  if (chunk.is_err() || chunk.is_released() || !chunk.has_data() || s <= 0) return;
  if (s > capacity_) {
    drain();
    chunk.release();
    return;
  }
  if (!chunks_) chunks_ = std::make_unique<std::deque<Chunk>>();
  while (!chunks_->empty() && held_ + s > capacity_) {
    held_ -= chunks_->front().size();
    chunks_->front().release();
    chunks_->pop_front();
  }
  held_ += s;
  chunks_->push_back(std::move(chunk));
}

void ChunkList::drain() {
  if (chunks_) {
    for (auto& c : *chunks_) c.release();
    chunks_->clear();
  }
  held_ = 0;
}

std::optional<Chunk> ChunkList::poll_last() {
  if (empty()) return std::nullopt;
  Chunk c = std::move(chunks_->back());
  chunks_->pop_back();
  held_ -= c.size();
  return c;
}

void ChunkList::push_last(Chunk chunk) {
  if (!chunks_) chunks_ = std::make_unique<std::deque<Chunk>>();
  held_ += chunk.size();
  chunks_->push_back(std::move(chunk));
}

std::optional<std::deque<Chunk>> ChunkList::read_back(std::int64_t n) {
  if (n > held_) return std::nullopt;
  std::deque<Chunk> result;
  std::int64_t r = n;
  while (r > 0 && !empty()) {
    auto c = poll_last();
    const std::int64_t s = c->size();
    if (s > r) {
      auto front = c->split(s - r);
      if (front) push_last(std::move(*front));
    }
    r -= c->size();
    result.push_front(std::move(*c));
  }
  return result;
}

// ---------------------------------------------------------------- BytesResult

bool BytesResult::concat(Chunk chunk, std::int64_t size) {
  if (!chunk.has_data()) return false;
  if (!first_)
    first_.emplace(std::move(chunk));
  else
    rest_.push_back(std::move(chunk));
  total_ += size;
  return true;
}

namespace {

// The buffers that reads of several chunks are assembled in, kept warm for the next such read:
// a steady reader copies into memory that is already faulted in rather than into fresh pages
// every time. A few slots of at most 2 MiB each; lock-free, so that a process forked while
// another thread used them finds nothing held.
class AssemblyBuffers {
 public:
  static constexpr std::size_t kSlots = 8;
  static constexpr std::size_t kLargest = 2u << 20;

  static AssemblyBuffers& instance() {
    static auto* buffers = new AssemblyBuffers();  // never destroyed: reads may outlive statics
    return *buffers;
  }

  qel_platform::BytesMut take(std::size_t n) {
    for (auto& slot : slots_) {
      std::vector<std::uint8_t>* v = slot.exchange(nullptr, std::memory_order_acquire);
      if (!v) continue;
      if (v->capacity() >= n && v->capacity() <= 2 * n + kRound) {
        qel_platform::BytesMut out(std::move(*v));
        delete v;
        return out;
      }
      give(std::move(*v));  // another size: back for a read of its own size
      delete v;
    }
    // Rounded up, so that reads of nearby lengths share buffers.
    return qel_platform::BytesMut::with_capacity((n + kRound - 1) / kRound * kRound);
  }

  void give(std::vector<std::uint8_t> v) {
    if (v.capacity() > kLargest || v.capacity() == 0) return;
    v.clear();
    auto* kept = new std::vector<std::uint8_t>(std::move(v));
    for (auto& slot : slots_) {
      std::vector<std::uint8_t>* expected = nullptr;
      if (slot.compare_exchange_strong(expected, kept, std::memory_order_release)) return;
    }
    delete kept;
  }

  const std::shared_ptr<std::function<void(std::vector<std::uint8_t>)>>& recycle() const {
    return recycle_;
  }

 private:
  static constexpr std::size_t kRound = 65536;
  AssemblyBuffers()
      : recycle_(std::make_shared<std::function<void(std::vector<std::uint8_t>)>>(
            [this](std::vector<std::uint8_t> v) { give(std::move(v)); })) {}

  std::array<std::atomic<std::vector<std::uint8_t>*>, kSlots> slots_{};
  std::shared_ptr<std::function<void(std::vector<std::uint8_t>)>> recycle_;
};

}  // namespace

std::optional<Bytes> BytesResult::join_in_place() {
  auto holds = [](const Chunk& c) { return c.has_data() && !c.is_released(); };
  Bytes joined;
  if (holds(*first_)) joined = *first_->data();
  for (const auto& c : rest_)
    if (holds(c) && !joined.try_join(*c.data())) return std::nullopt;
  // Every chunk joined: their reservations go back as when each is taken alone.
  first_->take_bytes();
  for (auto& c : rest_) c.take_bytes();
  first_.reset();
  rest_.clear();
  return joined;
}

std::optional<Bytes> BytesResult::take() {
  if (!first_) return std::nullopt;
  if (rest_.empty()) {
    Chunk c = std::move(*first_);
    first_.reset();
    return c.take_bytes();
  }
  // Chunks that lie one after another in one buffer (the HTTP engine goes on filling a buffer
  // after handing out its first bytes) make one view, without a copy.
  if (auto joined = join_in_place()) return joined;
  // Assembled once, into a warm buffer that goes back for the next read when the caller lets the
  // bytes go.
  auto& buffers = AssemblyBuffers::instance();
  qel_platform::BytesMut out =
      buffers.take(static_cast<std::size_t>(std::max<std::int64_t>(total_, 0)));
  auto append = [&out](const Chunk& c) {
    if (c.has_data() && !c.is_released()) out.append(c.data()->span());
  };
  append(*first_);
  for (const auto& c : rest_) append(c);
  return std::move(out).freeze_recycled(buffers.recycle());
}

std::vector<Bytes> BytesResult::take_pieces() {
  std::vector<Bytes> out;
  out.reserve(rest_.size() + 1);
  auto take_one = [&out](Chunk& c) {
    if (auto b = c.take_bytes(); b && !b->empty()) out.push_back(std::move(*b));
  };
  if (first_) take_one(*first_);
  for (auto& c : rest_) take_one(c);
  first_.reset();
  rest_.clear();
  return out;
}

// ---------------------------------------------------------------- FetchTaskSize

void FetchTaskSize::set_remaining_total(std::int64_t value) {
  qel_platform::Notify* waiters = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!known_.load(std::memory_order_relaxed)) store_known(value);
    waiters = notify_.get();
  }
  if (waiters) waiters->notify_waiters();
}

std::optional<std::pair<std::int64_t, std::int64_t>> FetchTaskSize::try_get() const {
  if (!known()) return std::nullopt;
  return std::pair{remaining_.load(std::memory_order_relaxed), total_};
}

asio::awaitable<void> FetchTaskSize::until_known() {
  // Known already (nearly always): no registration.
  while (!known()) {
    qel_platform::Notify* made = nullptr;
    {
      std::lock_guard lk(mu_);
      if (known_.load(std::memory_order_relaxed)) break;
      made = &notify_.make();
    }
    auto reg = made->register_waiter();
    // Registered before looking again: a set in between wakes the registration.
    if (known()) break;
    co_await reg.wait();
  }
}

asio::awaitable<void> FetchTaskSize::add_remaining(std::int64_t delta) {
  co_await until_known();
  remaining_.fetch_add(delta, std::memory_order_relaxed);
}

bool FetchTaskSize::try_add_remaining(std::int64_t delta) {
  if (!known()) return false;
  remaining_.fetch_add(delta, std::memory_order_relaxed);
  return true;
}

asio::awaitable<std::pair<std::int64_t, std::int64_t>> FetchTaskSize::remaining_and_total() {
  co_await until_known();
  co_return std::pair{remaining_.load(std::memory_order_relaxed), total_};
}

asio::awaitable<std::int64_t> FetchTaskSize::total() {
  co_await until_known();
  co_return total_;
}

// ---------------------------------------------------------------- ObjectInfo

void ObjectInfo::set_etag_size(std::string etag, std::int64_t size, std::uint64_t crc64,
                               std::optional<QelError> error) {
  qel_platform::Notify* waiters = nullptr;
  {
    std::lock_guard lk(mu_);
    if (!recorded_) {
      recorded_ = Recorded{std::move(etag), size, crc64, std::move(error)};
      size_ = size;
      size_known_.store(true, std::memory_order_release);
    }
    waiters = notify_.get();
  }
  if (waiters) waiters->notify_waiters();
}

std::optional<std::string> ObjectInfo::try_get_etag() const {
  std::lock_guard lk(mu_);
  if (!recorded_) return std::nullopt;
  return recorded_->etag;
}

std::optional<std::int64_t> ObjectInfo::try_get_size() const {
  if (!size_known_.load(std::memory_order_acquire)) return std::nullopt;
  return size_;
}

std::optional<ObjectInfo::Recorded> ObjectInfo::try_get() const {
  std::lock_guard lk(mu_);
  return recorded_;
}

std::optional<ObjectInfo::Known> ObjectInfo::try_get_known() const {
  std::lock_guard lk(mu_);
  if (!recorded_) return std::nullopt;
  return Known{recorded_->size, recorded_->crc64, recorded_->error.has_value()};
}

bool ObjectInfo::is_recorded() const {
  std::lock_guard lk(mu_);
  return recorded_.has_value();
}

asio::awaitable<ObjectInfo::Recorded> ObjectInfo::wait() {
  if (auto known = try_get()) co_return std::move(*known);
  for (;;) {
    qel_platform::Notify* made = nullptr;
    {
      std::lock_guard lk(mu_);
      if (recorded_) co_return *recorded_;
      made = &notify_.make();
    }
    auto reg = made->register_waiter();
    {
      std::lock_guard lk(mu_);
      if (recorded_) co_return *recorded_;
    }
    co_await reg.wait();
  }
}

}  // namespace qelnativeclient_core::read_stream
