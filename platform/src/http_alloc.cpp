#include "http_alloc.hpp"

#include <curl/curl.h>

#include "qel_platform/http.hpp"
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qel_platform::http_internal {

namespace {

// Sizes below this are left to the heap: its bins serve them well.
constexpr std::size_t kSmallestBlock = 64u << 10;
// From here on, the large blocks.
constexpr std::size_t kSmallestLargeBlock = 256u << 10;
static_assert(kCurlSmallBlockBytes < kSmallestLargeBlock);

BlockSet<kCurlBlockBytes, kCurlBlockSlots> g_large;
BlockSet<kCurlSmallBlockBytes, kCurlSmallBlockSlots> g_small;

#if !defined(__SANITIZE_ADDRESS__)  // the memory functions (none with AddressSanitizer)
void* block_malloc(std::size_t n) {
  if (n >= kSmallestLargeBlock && n <= kCurlBlockBytes) {
    if (void* p = g_large.take()) return p;
  } else if (n >= kSmallestBlock && n <= kCurlSmallBlockBytes) {
    if (void* p = g_small.take()) return p;
  }
  return std::malloc(n);
}

void block_free(void* p) {
  if (g_large.holds(p))
    g_large.give(p);
  else if (g_small.holds(p))
    g_small.give(p);
  else
    std::free(p);
}

template <class Set>
void* grow_out_of(Set& set, void* p, std::size_t n) {
  void* q = std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, Set::kBytes);
  set.give(p);
  return q;
}

void* block_realloc(void* p, std::size_t n) {
  if (g_large.holds(p)) return n <= kCurlBlockBytes ? p : grow_out_of(g_large, p, n);
  if (g_small.holds(p)) return n <= kCurlSmallBlockBytes ? p : grow_out_of(g_small, p, n);
  return std::realloc(p, n);
}

char* block_strdup(const char* s) { return ::strdup(s); }

void* block_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }
#endif

}  // namespace

int init_curl_with_buffer_blocks(long flags) {
#if defined(__SANITIZE_ADDRESS__)
  // With AddressSanitizer libcurl keeps its own allocator: each of its buffers is a block of the
  // heap, where a use after free or an overflow of one is reported (no slot is ever taken).
  return curl_global_init(flags);
#else
  if (!g_large.reserve()) return curl_global_init(flags);
  g_small.reserve();  // without it, those sizes come from the heap
  return curl_global_init_mem(flags, &block_malloc, &block_free, &block_realloc, &block_strdup,
                              &block_calloc);
#endif
}

std::size_t curl_blocks_in_use() { return g_large.in_use() + g_small.in_use(); }

}  // namespace qel_platform::http_internal

namespace qel_platform {

void give_back_idle_memory() noexcept {
  http_internal::g_large.give_back_free(2);
  http_internal::g_small.give_back_free(4);
#ifdef __GLIBC__
  // Freed buffers of the drivers' heaps stay mapped unless they lie at a heap's top.
  malloc_trim(0);
#endif
}

}  // namespace qel_platform
