/*
 * Keeps returned byte buffers on free lists and hands them out again, so that fresh memory is
 * taken only when no fitting buffer is kept. A buffer leaves through take() or take_at_least(),
 * and once its last holder drops it the hook made by arm() brings it to give(), which keeps or
 * frees it. One mutex guards the lists, the user count and the byte total; the idle time is
 * atomic, so trim_if_idle() can usually answer without the lock. arm() must run before fill(),
 * which copies the hook.
 */
#include "chunk_pool.hpp"

#include <algorithm>

#include "http_alloc.hpp"

namespace qel_platform::http_internal {

ChunkPool::ChunkPool(size_t chunk_bytes, size_t queue_bytes, size_t pool_bytes)
    : chunk_bytes_(chunk_bytes),
      most_(std::max<size_t>({kLeast, pool_bytes / chunk_bytes, queue_bytes / chunk_bytes + 2})) {}

// Each buffer goes through let_go() so that its pages are given back before the heap gets it.
ChunkPool::~ChunkPool() {
  for (auto& v : free_) let_go(v);
  for (auto& list : short_free_)
    for (auto& v : list) let_go(v);
}

BytesMut ChunkPool::take() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto v = std::move(free_.back());
      free_.pop_back();
      return BytesMut(std::move(v));
    }
  }
  return BytesMut::with_capacity(chunk_bytes_);
}

BytesMut ChunkPool::take_at_least(size_t n) {
  // For n = 5000 the step is 4096 / 4 = 1024, so the size is 5120 and the index 1.
  size_t size = class_size(n);
  if (size >= chunk_bytes_) return take();
  size_t i = class_index(size);
  {
    std::lock_guard lk(mu_);
    auto& list = short_free_[i];
    if (!list.empty()) {
      auto v = std::move(list.back());
      list.pop_back();
      short_kept_bytes_ -= size;
      return BytesMut(std::move(v));
    }
  }
  return BytesMut::with_capacity(size);
}

void ChunkPool::drop_spare() {
  std::vector<uint8_t> extra;
  {
    std::lock_guard lk(mu_);
    if (free_.size() <= kLeast) return;
    extra = std::move(free_.back());
    free_.pop_back();
  }
  let_go(extra);  // outside the lock
}

void ChunkPool::add_user() {
  std::lock_guard lk(mu_);
  ++users_;
  // Written only when the pool turns busy: the drivers read this line on every round.
  if (idle_since_.load(std::memory_order_relaxed) != 0)
    idle_since_.store(0, std::memory_order_relaxed);
}

void ChunkPool::remove_user() {
  std::lock_guard lk(mu_);
  // Only the last user to leave starts the idle clock.
  if (--users_ == 0) idle_since_.store(ticks(Clock::now()), std::memory_order_relaxed);
}

bool ChunkPool::trim_if_idle(std::chrono::steady_clock::time_point now) {
  Clock::rep since = idle_since_.load(std::memory_order_relaxed);
  if (since == 0 || ticks(now) - since < Clock::duration(kIdleMemoryGrace).count()) return false;
  std::vector<std::vector<uint8_t>> extra;
  {
    std::lock_guard lk(mu_);
    // An exchange may have started, or a new idle spell begun, between the load above and the
    // lock; either one calls the trim off.
    if (users_ > 0 || idle_since_.load(std::memory_order_relaxed) != since) return false;
    idle_since_.store(0, std::memory_order_relaxed);  // trimmed (see trimmed())
    while (free_.size() > kIdleLeast) {
      extra.push_back(std::move(free_.back()));
      free_.pop_back();
    }
    // The largest classes go first once the idle total is reached.
    for (size_t i = kClasses; i-- > 0;) {
      auto& list = short_free_[i];
      while (!list.empty() && (list.size() > idle_short_limit(class_of_index(i)) ||
                               short_kept_bytes_ > kIdleShortMost)) {
        // The capacity equals the class size, since keep() admits no other, so the total stays
        // exact.
        short_kept_bytes_ -= list.back().capacity();
        extra.push_back(std::move(list.back()));
        list.pop_back();
      }
    }
  }
  for (auto& v : extra) let_go(v);  // outside the lock
  return true;
}

size_t ChunkPool::kept() {
  std::lock_guard lk(mu_);
  return free_.size();
}

size_t ChunkPool::kept_short() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& list : short_free_) n += list.size();
  return n;
}

void ChunkPool::arm() {
  // The hook holds the pool weakly: the pool owns the hook, and a strong pointer would keep both
  // alive for good. A buffer that outlives the pool is simply freed with `v`.
  recycle_ = std::make_shared<std::function<void(std::vector<uint8_t>)>>(
      [w = weak_from_this()](std::vector<uint8_t> v) {
        if (auto p = w.lock()) p->give(std::move(v));
      });
}

void ChunkPool::give(std::vector<uint8_t> v) {
  // keep() moves from `v` only when it returns true, so on false the storage is still here to
  // free, with the lock already released.
  if (!keep(v)) let_go(v);
}

bool ChunkPool::keep(std::vector<uint8_t>& v) {
#if defined(__SANITIZE_ADDRESS__)
  // With AddressSanitizer no buffer is kept: each goes back to the heap, where a use of a chunk
  // after its last slice was dropped is caught.
  (void)v;
  return false;
#else
  size_t cap = v.capacity();
  std::lock_guard lk(mu_);
  if (cap == chunk_bytes_) {
    if (free_.size() >= limit()) return false;
    free_.push_back(std::move(v));
    return true;
  }
  // class_index() is valid for class sizes only, so other capacities are turned away first.
  if (!is_pool_size(cap)) return false;
  auto& list = short_free_[class_index(cap)];
  bool keep =
      !trimmed() ? short_kept_bytes_ + cap <= kShortMost
                 : list.size() < idle_short_limit(cap) && short_kept_bytes_ + cap <= kIdleShortMost;
  if (!keep) return false;
  short_kept_bytes_ += cap;
  list.push_back(std::move(v));
  return true;
#endif
}

void ChunkPool::let_go(std::vector<uint8_t>& v) {
  give_back_pages(v.data(), v.capacity());
  // Swapping with an empty temporary frees the storage now; clear() would leave the capacity in
  // place.
  std::vector<uint8_t>().swap(v);
}

}  // namespace qel_platform::http_internal
