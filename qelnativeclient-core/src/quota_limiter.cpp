#include "qelnativeclient_core/quota_limiter.hpp"

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>

#include "qel_platform/race.hpp"
#include "qel_platform/runtime.hpp"

namespace qelnativeclient_core {
namespace {

bool fits(std::uint64_t used, std::uint64_t size, std::uint64_t limit) noexcept {
  return size <= limit && used <= limit - size;
}

bool primary_mode(const PrimaryFlag& flag) noexcept {
  return !flag || flag->load(std::memory_order_relaxed);
}

// Counts one waiting reservation for as long as it lives, also when the wait is abandoned.
class WaitCounter {
 public:
  explicit WaitCounter(std::atomic<std::int32_t>& c) : c_(&c) { c_->fetch_add(1); }
  WaitCounter(const WaitCounter&) = delete;
  WaitCounter& operator=(const WaitCounter&) = delete;
  ~WaitCounter() { done(); }
  void done() {
    if (c_ != nullptr) c_->fetch_sub(1);
    c_ = nullptr;
  }

 private:
  std::atomic<std::int32_t>* c_;
};

std::vector<qel_platform::Notified> register_all(const AbortHook& hook) {
  std::vector<qel_platform::Notified> regs;
  regs.reserve(hook.signals.size());
  for (const auto& s : hook.signals) {
    if (s) regs.push_back(s->register_waiter());
  }
  return regs;
}

// Completes when any of the registrations is woken; never when there is none.
asio::awaitable<void> wait_any(std::span<qel_platform::Notified> regs) {
  if (regs.empty()) {
    qel_platform::Notify never;
    co_await never.notified();
  } else if (regs.size() == 1) {
    co_await regs.front().wait();
  } else {
    (void)co_await qel_platform::race(regs.front().wait(), wait_any(regs.subspan(1)));
  }
}

std::chrono::milliseconds linger(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 4000;
  return std::chrono::milliseconds(std::min(seconds, kMax) * 1000 + 100);
}

}  // namespace

QuotaLimiter::QuotaLimiter(std::uint64_t capacity)
    : release_notify_(std::make_shared<qel_platform::Notify>()),
      below_half_notify_(std::make_shared<qel_platform::Notify>()),
      capacity_(capacity) {}

void QuotaLimiter::release(std::uint64_t size) {
  if (capacity_ == 0) return;
  const std::uint64_t old = used_.fetch_sub(size);
  // Short reads give bytes back one by one: with nobody registered there is nobody to wake. A
  // reservation counts itself in before it registers and reads the quota again (all four steps
  // sequentially consistent), so either it is counted here or it sees these bytes given back.
  if (registered_.load() == 0) return;
  release_notify_->notify_waiters();
  const std::uint64_t remainder = size > old ? 0 : old - size;
  if (remainder < capacity_ / 2) below_half_notify_->notify_waiters();
}

bool QuotaLimiter::is_full() const noexcept {
  return capacity_ != 0 && used_.load(std::memory_order_relaxed) >= capacity_;
}

bool QuotaLimiter::try_reserve_with_primary(std::uint64_t size,
                                            const PrimaryFlag& primary) noexcept {
  if (capacity_ == 0) return true;
  const std::uint64_t limit = limit_for(primary_mode(primary));
  std::uint64_t cur = used_.load(std::memory_order_relaxed);
  while (fits(cur, size, limit)) {
    if (used_.compare_exchange_weak(cur, cur + size, std::memory_order_acq_rel,
                                    std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

asio::awaitable<ReserveOutcome> QuotaLimiter::must_reserve_with_notify_and_primary(
    std::uint64_t size, const NotifyTarget* notify, PrimaryFlag primary, const AbortHook* abort) {
  if (capacity_ == 0) co_return ReserveOutcome::Reserved;
  std::uint64_t cur = used_.load(std::memory_order_relaxed);
  bool is_primary = primary_mode(primary);
  for (;;) {
    std::uint64_t limit = limit_for(is_primary);
    if (fits(cur, size, limit)) {
      if (used_.compare_exchange_weak(cur, cur + size, std::memory_order_acq_rel,
                                      std::memory_order_relaxed)) {
        co_return ReserveOutcome::Reserved;
      }
      continue;  // `cur` holds the value the swap found; same mode
    }

    // Register before re-reading, so that a release in between is not lost.
    WaitCounter counted_in(registered_);
    auto reg = (is_primary ? release_notify_ : below_half_notify_)->register_waiter();
    cur = used_.load();
    const bool now_primary = primary_mode(primary);
    if (now_primary != is_primary) {
      is_primary = now_primary;
      continue;
    }
    if (fits(cur, size, limit)) continue;
    if (is_primary && primary) co_return ReserveOutcome::Uncounted;

    if (notify != nullptr) {
      reg = {};
      if (notify->give_up && notify->give_up()) co_return ReserveOutcome::Yielded;
      const std::int64_t seconds = notify->wait_seconds.value_or(0);
      if (seconds <= 0) {
        notify->notify->notify_one();
        co_return ReserveOutcome::Yielded;
      }
      if (abort == nullptr) {
        co_await qel_platform::sleep(linger(seconds));
        notify->notify->notify_one();
        co_return ReserveOutcome::Yielded;
      }
      auto hook_regs = register_all(*abort);
      if (abort->check && abort->check()) co_return ReserveOutcome::Aborted;
      const auto won =
          co_await qel_platform::race(qel_platform::sleep(linger(seconds)), wait_any(hook_regs));
      notify->notify->notify_one();
      co_return won.index() == 0 ? ReserveOutcome::Yielded : ReserveOutcome::Aborted;
    }

    if (abort == nullptr) {
      WaitCounter counted(wait_count_);
      co_await reg.wait();
    } else {
      // Registered on the abort signals before the wait becomes visible in
      // wait_count(): an abort fired by whoever sees the count is not lost.
      auto hook_regs = register_all(*abort);
      if (abort->check && abort->check()) co_return ReserveOutcome::Aborted;
      WaitCounter counted(wait_count_);
      const auto won = co_await qel_platform::race(reg.wait(), wait_any(hook_regs));
      if (won.index() == 1) co_return ReserveOutcome::Aborted;
    }
    cur = used_.load(std::memory_order_relaxed);
    is_primary = primary_mode(primary);
  }
}

asio::awaitable<bool> QuotaLimiter::must_reserve(std::uint64_t size, const AbortHook* abort) {
  const ReserveOutcome outcome =
      co_await must_reserve_with_notify_and_primary(size, nullptr, nullptr, abort);
  co_return is_success(outcome);
}

asio::awaitable<ReserveOutcome> QuotaLimiter::must_reserve_with_primary(std::uint64_t size,
                                                                        PrimaryFlag primary,
                                                                        const AbortHook* abort) {
  const ReserveOutcome outcome =
      co_await must_reserve_with_notify_and_primary(size, nullptr, std::move(primary), abort);
  co_return outcome;
}

asio::awaitable<bool> QuotaLimiter::must_reserve_with_notify_yieldable(std::uint64_t size,
                                                                       NotifyTarget notify) {
  const ReserveOutcome outcome =
      co_await must_reserve_with_notify_and_primary(size, &notify, nullptr, nullptr);
  co_return is_success(outcome);
}

// ---- BufferPool ---------------------------------------------------------------------------------

namespace {
// Asks the kernel to back the 2 MiB-aligned stretches of [p, p + n) with huge pages where it
// can: a chunk committed now then costs a fault and a zeroing per 2 MiB instead of one per
// 4 KiB page (a 4 MiB chunk touched in 4 KiB pages takes over a thousand faults).
void advise_huge_pages(void* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = 2u << 20;
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  // Only a hint: where the kernel has no huge pages the chunk is committed page by page.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)n;
#endif
}
}  // namespace

BufferPool::BufferPool(std::int64_t chunk, std::int64_t total, std::shared_ptr<QuotaLimiter> quota)
    : chunks_(std::make_shared<Slab>()), quota_(std::move(quota)) {
  chunk_size_ = chunk > 0 ? chunk : kDefaultChunkSize;
  count_ = total / chunk_size_;
  if (count_ <= 0) count_ = kDefaultCount;
  chunks_->slots.reserve(static_cast<std::size_t>(count_));
  for (std::int64_t i = 0; i < count_; ++i) {
    // Zero-filled over the whole capacity so that the memory is committed now.
    std::vector<std::uint8_t> storage;
    storage.reserve(static_cast<std::size_t>(chunk_size_));
    advise_huge_pages(storage.data(), storage.capacity());
    storage.resize(static_cast<std::size_t>(chunk_size_));
    Chunk c(std::move(storage));
    c.clear();
    chunks_->slots.emplace_back(std::move(c));
    chunks_->occupied.insert(static_cast<std::size_t>(i));
  }
}

Chunk BufferPool::fresh_chunk() const {
  return Chunk::with_capacity(static_cast<std::size_t>(chunk_size_));
}

std::size_t BufferPool::spare_chunks() const {
  auto guard = chunks_->lock.try_read();
  return guard ? chunks_->occupied.size() : 0;
}

Chunk BufferPool::Slab::take_spare() {
  const std::size_t slot = *occupied.begin();
  occupied.erase(occupied.begin());
  Chunk c = std::move(*slots[slot]);
  slots[slot].reset();
  free_slots.push_back(slot);
  c.clear();
  return c;
}

asio::awaitable<Chunk> BufferPool::allocate() {
  {
    auto shared = co_await chunks_->lock.read();
    if (chunks_->occupied.empty()) co_return fresh_chunk();
  }
  auto exclusive = co_await chunks_->lock.write();
  if (chunks_->occupied.empty()) co_return fresh_chunk();
  co_return chunks_->take_spare();
}

asio::awaitable<std::optional<Chunk>> BufferPool::must_allocate(const AbortHook* abort) {
  const bool reserved =
      co_await quota_->must_reserve(static_cast<std::uint64_t>(chunk_size_), abort);
  if (!reserved) co_return std::nullopt;
  Chunk chunk = co_await allocate();
  co_return std::optional<Chunk>(std::move(chunk));
}

asio::awaitable<std::optional<Chunk>> BufferPool::try_allocate_with_primary(PrimaryFlag primary) {
  if (!quota_->try_reserve_with_primary(static_cast<std::uint64_t>(chunk_size_), primary)) {
    co_return std::nullopt;
  }
  Chunk chunk = co_await allocate();
  co_return std::optional<Chunk>(std::move(chunk));
}

std::optional<std::vector<Chunk>> BufferPool::try_allocate_now(std::size_t count) {
  const auto bytes = static_cast<std::uint64_t>(chunk_size_) * count;
  if (quota_ && !quota_->try_reserve_with_primary(bytes, nullptr)) return std::nullopt;
  std::vector<Chunk> out;
  out.reserve(count);
  // Spare chunks when the slab is free right now; fresh ones for the rest.
  if (auto exclusive = chunks_->lock.try_write()) {
    while (out.size() < count && !chunks_->occupied.empty()) out.push_back(chunks_->take_spare());
  }
  while (out.size() < count) out.push_back(fresh_chunk());
  return out;
}

asio::awaitable<void> BufferPool::deallocate(Chunk chunk) {
  if (chunk.capacity() != static_cast<std::size_t>(chunk_size_)) co_return;
  quota_->release(static_cast<std::uint64_t>(chunk_size_));
  {
    auto shared = co_await chunks_->lock.read();
    if (chunks_->occupied.size() >= static_cast<std::size_t>(count_)) co_return;
  }
  auto exclusive = co_await chunks_->lock.write();
  if (chunks_->occupied.size() >= static_cast<std::size_t>(count_)) co_return;
  chunk.clear();
  const std::size_t slot = chunks_->free_slots.back();
  chunks_->free_slots.pop_back();
  chunks_->slots[slot].emplace(std::move(chunk));
  chunks_->occupied.insert(slot);
}

}  // namespace qelnativeclient_core
