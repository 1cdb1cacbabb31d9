// libcurl's memory functions: its large buffers come from sets of kept blocks
// instead of the heap.
//
// libcurl allocates its receive buffer (CURLOPT_BUFFERSIZE, 512 KiB or more)
// when a transfer starts and frees it when the transfer is done; over TLS it
// also takes two buffers of 64 KiB per request (the request is copied into
// its upload buffer before it is encrypted). From the heap, every small
// request then took memory that the allocator had just trimmed away: fresh
// pages faulted in by the first receive, the heap grown and shrunk again
// (with the TLB flushes that cost every thread), and the fast bins
// consolidated on each free. Instead, blocks of those sizes come from two
// reserved address ranges: slots whose pages stay faulted in, taken and given
// back with one atomic operation each (no lock, so a forked child never waits
// on its parent's threads). When all slots of a size are taken, or for any
// other size, the heap serves as before.
//
// With AddressSanitizer libcurl keeps its own allocator and no slot is reserved: every buffer is
// a heap block, where a use after free or an overflow of one is reported.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace qel_platform::http_internal {

// curl_global_init with these memory functions; they take effect only when
// libcurl was not initialised yet in this process (otherwise it is plain
// curl_global_init), and never with AddressSanitizer. Returns libcurl's result
// code.
int init_curl_with_buffer_blocks(long flags);

// The largest block size served from the kept slots, and the number of slots;
// the same for the smaller blocks.
constexpr std::size_t kCurlBlockBytes = (1u << 20) + 4096;
constexpr std::size_t kCurlBlockSlots = 64;
constexpr std::size_t kCurlSmallBlockBytes = (128u << 10) + 4096;
constexpr std::size_t kCurlSmallBlockSlots = 256;

// One size of kept blocks: `Slots` blocks of `Bytes` in one reserved range,
// one bit per slot.
template <std::size_t Bytes, std::size_t Slots>
class BlockSet {
 public:
  static_assert(Slots % 64 == 0, "whole words of slot bits");
  static constexpr std::size_t kBytes = Bytes;

  bool reserve() {
    void* r = ::mmap(nullptr, Slots * Bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r == MAP_FAILED) return false;
    region_ = static_cast<std::uint8_t*>(r);
    return true;
  }
  bool holds(const void* p) const {
    auto* b = static_cast<const std::uint8_t*>(p);
    return region_ && b >= region_ && b < region_ + Slots * Bytes;
  }
  // The lowest free slot (the warmest: slots are taken from the bottom), or null.
  void* take() {
    if (!region_) return nullptr;
    for (std::size_t w = 0; w < kWords; ++w) {
      std::uint64_t bits = taken_[w].load(std::memory_order_relaxed);
      while (~bits != 0) {
        int i = std::countr_one(bits);
        if (taken_[w].compare_exchange_weak(bits, bits | (std::uint64_t{1} << i),
                                            std::memory_order_acquire, std::memory_order_relaxed))
          return region_ + (w * 64 + static_cast<std::size_t>(i)) * Bytes;
      }
    }
    return nullptr;
  }
  void give(void* p) {
    auto slot = static_cast<std::size_t>(static_cast<std::uint8_t*>(p) - region_) / Bytes;
    taken_[slot / 64].fetch_and(~(std::uint64_t{1} << (slot % 64)), std::memory_order_release);
  }
  // Gives the pages of the free slots from `keep` on back to the system (each slot taken while
  // it is given back, so no one writes it meanwhile); they are faulted in afresh when used.
  void give_back_free(std::size_t keep) {
    if (!region_) return;
    for (std::size_t slot = keep; slot < Slots; ++slot) {
      auto& word = taken_[slot / 64];
      const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
      std::uint64_t bits = word.load(std::memory_order_relaxed);
      if ((bits & bit) != 0 ||
          !word.compare_exchange_strong(bits, bits | bit, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        continue;
      ::madvise(region_ + slot * Bytes, Bytes, MADV_DONTNEED);
      word.fetch_and(~bit, std::memory_order_release);
    }
  }
  std::size_t in_use() const {
    std::size_t n = 0;
    for (const auto& w : taken_) n += std::popcount(w.load(std::memory_order_relaxed));
    return n;
  }

 private:
  static constexpr std::size_t kWords = Slots / 64;
  std::uint8_t* region_ = nullptr;
  std::atomic<std::uint64_t> taken_[kWords] = {};
};

// Slots taken right now, of either size (for the tests).
std::size_t curl_blocks_in_use();

}  // namespace qel_platform::http_internal
