// Byte quotas with waiting and wake-up (QuotaLimiter) and the pool of fixed-size buffers charged
// to the memory quota (BufferPool).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "qel_platform/bytes.hpp"
#include "qel_platform/sync.hpp"

namespace qelnativeclient_core {

// A boolean shared with its owner, who may flip it at any time. Set (or absent): the
// reservation may fill the whole capacity; clear: only half of it.
using PrimaryFlag = std::shared_ptr<std::atomic<bool>>;

// Ends a waiting reservation: any of the signals fires, or the check (consulted just before
// waiting) says the caller's operation was aborted.
struct AbortHook {
  std::vector<std::shared_ptr<qel_platform::Notify>> signals;
  std::function<bool()> check;
};

// Turns a reservation into its yielding form: it never waits for quota, it wakes one waiter of
// `notify` (whoever can free quota) and gives up.
struct NotifyTarget {
  std::shared_ptr<qel_platform::Notify> notify;
  std::optional<std::int64_t> wait_seconds;  // linger this long (+100 ms) before waking
  std::function<bool()> give_up;             // true: give up at once without waking anyone
};

enum class ReserveOutcome {
  Reserved,   // counted: release the same size later
  Uncounted,  // primary flag given and the size exceeds the whole capacity: go ahead uncounted
  Aborted,    // the abort check or an abort signal ended it
  Yielded,    // yielding form gave up
};

inline bool is_success(ReserveOutcome o) noexcept {
  return o == ReserveOutcome::Reserved || o == ReserveOutcome::Uncounted;
}

// A byte quota shared by reference counting. Capacity 0 means unlimited: nothing is counted and
// nothing waits. Reservations take no lock. Optional arguments are passed by pointer and must
// stay alive until the returned awaitable completes.
class QuotaLimiter {
 public:
  explicit QuotaLimiter(std::uint64_t capacity);
  static std::shared_ptr<QuotaLimiter> create(std::uint64_t capacity) {
    return std::make_shared<QuotaLimiter>(capacity);
  }
  QuotaLimiter(const QuotaLimiter&) = delete;
  QuotaLimiter& operator=(const QuotaLimiter&) = delete;

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }
  std::int32_t wait_count() const noexcept { return wait_count_.load(std::memory_order_relaxed); }

  // Gives back `size` reserved bytes; wakes primary waiters, and secondary ones when less than
  // half the capacity stays reserved.
  void release(std::uint64_t size);

  // The general reservation.
  asio::awaitable<ReserveOutcome> must_reserve_with_notify_and_primary(std::uint64_t size,
                                                                       const NotifyTarget* notify,
                                                                       PrimaryFlag primary,
                                                                       const AbortHook* abort);
  // Waits until the size fits the whole capacity; false only when aborted.
  asio::awaitable<bool> must_reserve(std::uint64_t size, const AbortHook* abort = nullptr);
  asio::awaitable<ReserveOutcome> must_reserve_with_primary(std::uint64_t size, PrimaryFlag primary,
                                                            const AbortHook* abort = nullptr);
  // Never waits for quota: true when reserved now, else wakes `notify` (see NotifyTarget).
  asio::awaitable<bool> must_reserve_with_notify_yieldable(std::uint64_t size, NotifyTarget notify);

  // Reserves now or not at all; never uncounted.
  bool try_reserve_with_primary(std::uint64_t size, const PrimaryFlag& primary) noexcept;
  // True when a capacity is set and fully reserved.
  bool is_full() const noexcept;
  // Wakes the reservations waiting for room under half the capacity, so that they look again
  // (their primary flag may have been set meanwhile).
  void notify_below_half() { below_half_notify_->notify_waiters(); }

 private:
  std::uint64_t limit_for(bool primary) const noexcept {
    return primary ? capacity_ : capacity_ / 2;
  }

  std::shared_ptr<qel_platform::Notify> release_notify_;
  std::shared_ptr<qel_platform::Notify> below_half_notify_;
  const std::uint64_t capacity_;
  std::atomic<std::uint64_t> used_{0};
  std::atomic<std::int32_t> wait_count_{0};
  // Reservations registered (or about to register) for a wake-up by a release.
  std::atomic<std::int32_t> registered_{0};
};

using Chunk = qel_platform::BytesMut;

// Fixed-size byte chunks charged to a memory quota. Keeps up to `count` spare chunks, all
// allocated and zero-filled when the pool is built. Copies share the chunks and the quota.
class BufferPool {
 public:
  static constexpr std::int64_t kDefaultChunkSize = 4194304;
  static constexpr std::int64_t kDefaultCount = 5;

  // chunk <= 0: 4 MiB chunks; total / chunk <= 0: 5 spare chunks.
  BufferPool(std::int64_t chunk, std::int64_t total, std::shared_ptr<QuotaLimiter> quota);

  std::int64_t chunk_size() const noexcept { return chunk_size_; }
  std::int64_t count() const noexcept { return count_; }
  const std::shared_ptr<QuotaLimiter>& quota() const noexcept { return quota_; }
  // Spare chunks held right now.
  std::size_t spare_chunks() const;

  bool try_reserve_with_primary(std::uint64_t size, const PrimaryFlag& primary) noexcept {
    return quota_->try_reserve_with_primary(size, primary);
  }
  bool is_full() const noexcept { return quota_->is_full(); }
  asio::awaitable<ReserveOutcome> must_reserve_with_primary(std::uint64_t size, PrimaryFlag primary,
                                                            const AbortHook* abort = nullptr) {
    return quota_->must_reserve_with_primary(size, std::move(primary), abort);
  }

  // An empty chunk of capacity chunk_size(); touches no quota.
  asio::awaitable<Chunk> allocate();
  // Reserves chunk_size() and allocates; nothing when the reservation was aborted.
  asio::awaitable<std::optional<Chunk>> must_allocate(const AbortHook* abort = nullptr);
  // Reserves chunk_size() without waiting and allocates; nothing when it does not fit.
  asio::awaitable<std::optional<Chunk>> try_allocate_with_primary(PrimaryFlag primary);
  // Reserves `count` chunks at once without waiting and hands them out (spare ones first) on the
  // calling thread; nothing, and nothing reserved, when the quota has no room for them all now.
  std::optional<std::vector<Chunk>> try_allocate_now(std::size_t count);
  // Releases chunk_size() of quota and keeps the chunk for reuse when there is room. A chunk of
  // another capacity is dropped and releases nothing.
  asio::awaitable<void> deallocate(Chunk chunk);

 private:
  // Spare chunks in numbered slots; guarded by `lock`.
  struct Slab {
    qel_platform::RwLock lock;
    std::vector<std::optional<Chunk>> slots;
    std::set<std::size_t> occupied;
    std::vector<std::size_t> free_slots;  // back: most recently freed
    // Takes the spare chunk of the lowest occupied slot, cleared; under the write lock, with
    // `occupied` not empty.
    Chunk take_spare();
  };
  Chunk fresh_chunk() const;

  std::shared_ptr<Slab> chunks_;
  std::shared_ptr<QuotaLimiter> quota_;
  std::int64_t count_;
  std::int64_t chunk_size_;
};

}  // namespace qelnativeclient_core
