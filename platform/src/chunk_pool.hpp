// The pool of response chunk buffers of one HTTP client.
//
// The driver fills a buffer of `chunk_bytes` with body bytes and hands it to the consumer in one
// or more slices (Bytes sharing the buffer); once the consumer lets go of every slice, the buffer
// comes back here and is kept for the next chunks, its pages already faulted in. A long download
// thus allocates and faults no fresh memory per chunk. The lock is taken once per buffer, never
// per libcurl callback.
//
// Shorter buffers (a small body, the end of a body) come from size classes of their own, four per
// power of two from 4 KiB up (a buffer is at most a quarter larger than asked for), kept the same
// way: a run of small GETs reuses warm buffers instead of taking fresh memory from the driver
// thread's heap for every body and handing it back from the consumer's thread.
//
// Buffers kept: while any exchange is alive, every buffer that comes back, up to `pool_bytes` of
// chunk buffers (HttpSettings::response_pool_bytes: consumers such as a read stream hold chunks
// well after their exchange has ended, and the next exchanges would otherwise fault in fresh
// pages for every chunk) and 32 MiB of shorter ones; once no exchange has run for the idle grace
// (kIdleMemoryGrace), one chunk buffer and at most 1 MiB of each shorter class, 4 MiB of them in
// all. A buffer is made only when none is kept, and one kept is let go for each buffer a lender
// lends in its place (BodyBufferLender), so keeping them never raises the memory in use above
// the most the consumers and queues held at one time.
//
// With AddressSanitizer the pool keeps no buffer: every one goes back to the heap once let go, so
// that a use after free of a chunk buffer is reported.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "qel_platform/bytes.hpp"
#include "qel_platform/http.hpp"

namespace qel_platform::http_internal {

class ChunkPool : public std::enable_shared_from_this<ChunkPool> {
 public:
  ChunkPool(size_t chunk_bytes, size_t queue_bytes, size_t pool_bytes);
  ~ChunkPool();

  size_t chunk_bytes() const { return chunk_bytes_; }

  // An empty buffer of capacity chunk_bytes(), recycled when one is kept.
  BytesMut take();
  // An empty buffer that holds at least `n` bytes: a chunk buffer when its size class would be as
  // large, else one of the class (recycled when kept).
  BytesMut take_at_least(size_t n);
  // A lender's buffer took the place of one of ours: one chunk buffer kept beyond the least is
  // let go, so that the buffers kept here and the lent ones together stay within what the bodies
  // held at one time.
  void drop_spare();

  // A buffer taken from this pool, to be filled and handed out in slices; it comes back here once
  // the filler and every slice have let it go.
  BytesFiller fill(BytesMut b) {
    bool ours = is_pool_size(b.capacity());
    return BytesFiller(std::move(b), ours ? recycle_ : nullptr);
  }

  // An exchange starts or ends using the pool. The buffers kept stay while exchanges follow each
  // other: a reader whose next range starts only after the last one ended (and its chunks came
  // back) finds them warm, instead of faulting in fresh pages for every chunk. Once no exchange
  // has run for the idle grace, trim_if_idle lets go of all but the least.
  void add_user();
  void remove_user();

  // Called now and then by the engine's threads (see give_back_when_idle): lets go of the
  // buffers kept beyond the least once the pool has had no exchange for the idle grace before
  // `now`, and says whether it did (once per idle spell). Costs one atomic load otherwise.
  bool trim_if_idle(std::chrono::steady_clock::time_point now);

  // Chunk buffers kept right now, and shorter ones (for the tests).
  size_t kept();
  size_t kept_short();

  // The capacity of the buffer take_at_least(n) hands out, below chunk_bytes().
  static size_t class_size(size_t n) {
    if (n <= kSmallest) return kSmallest;
    size_t step = std::bit_floor(n - 1) / 4;
    return (n + step - 1) / step * step;
  }

  // Makes the hook by which dropped chunks come back; called once, after the pool is owned by a
  // shared_ptr.
  void arm();

 private:
  static constexpr size_t kLeast = 4;      // chunk buffers kept while busy, at least
  static constexpr size_t kIdleLeast = 1;  // and once idle
  static constexpr size_t kSmallest = 4u << 10;
  // Classes: 4 KiB, then four per power of two up to the largest chunk size (16 MiB).
  static constexpr size_t kClasses = 1 + 4 * 12;
  static constexpr size_t kShortMost = 32u << 20;     // bytes of shorter buffers kept
  static constexpr size_t kIdleShortMost = 4u << 20;  // and once idle
  using Clock = std::chrono::steady_clock;
  // No exchange runs and none has ended within the grace (or none ever ran): the least is kept.
  // Under mu_.
  bool trimmed() const { return users_ == 0 && idle_since_.load(std::memory_order_relaxed) == 0; }
  size_t limit() const { return trimmed() ? kIdleLeast : most_; }  // under mu_
  // A time as idle_since_ holds it: never 0, which marks "not idle".
  static Clock::rep ticks(Clock::time_point t) {
    return std::max<Clock::rep>(1, t.time_since_epoch().count());
  }
  static size_t idle_short_limit(size_t size) {
    return std::min<size_t>(kLeast, (1u << 20) / size);
  }
  // For a class size (as class_size returns).
  static size_t class_index(size_t size) {
    if (size <= kSmallest) return 0;
    size_t top = std::bit_floor(size - 1);  // size is in (top, 2 * top]
    size_t step = top / 4;
    return 1 + (std::bit_width(top) - 1 - 12) * 4 + (size / step - 5);
  }
  static size_t class_of_index(size_t i) {
    if (i == 0) return kSmallest;
    size_t top = size_t{1} << (12 + (i - 1) / 4);
    return top + (top / 4) * ((i - 1) % 4 + 1);
  }
  bool is_pool_size(size_t cap) const {
    if (cap == chunk_bytes_) return true;
    return cap < chunk_bytes_ && class_size(cap) == cap;
  }

  void give(std::vector<uint8_t> v);
  bool keep(std::vector<uint8_t>& v);
  // Frees a buffer, its pages given back first: the heap may keep the memory (the top of a
  // thread's heap below its trim threshold, which nothing trims).
  static void let_go(std::vector<uint8_t>& v);

  const size_t chunk_bytes_;
  const size_t most_;
  std::shared_ptr<std::function<void(std::vector<uint8_t>)>> recycle_;
  std::mutex mu_;
  size_t users_ = 0;
  // When the last exchange ended (ticks); 0 while one runs, and once the pool was trimmed for it.
  // A line of its own, read by every driver round.
  alignas(64) std::atomic<Clock::rep> idle_since_{0};
  std::vector<std::vector<uint8_t>> free_;
  std::array<std::vector<std::vector<uint8_t>>, kClasses> short_free_;
  size_t short_kept_bytes_ = 0;
};

}  // namespace qel_platform::http_internal
