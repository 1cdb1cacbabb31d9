#include "http_alloc.hpp"

#include <curl/curl.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace qel_platform::http_internal {

namespace {

// Sizes below this are left to the heap: its bins serve them well.
constexpr std::size_t kSmallestBlock = 256u << 10;
static_assert(kCurlBlockSlots == 64, "one bit per slot in a 64-bit word");

std::uint8_t* g_region = nullptr;       // kCurlBlockSlots blocks of kCurlBlockBytes
std::atomic<std::uint64_t> g_taken{0};  // one bit per slot

bool in_region(const void* p) {
  auto* b = static_cast<const std::uint8_t*>(p);
  return g_region && b >= g_region && b < g_region + kCurlBlockSlots * kCurlBlockBytes;
}

// The lowest free slot (the warmest: slots are taken from the bottom), or null.
void* take_block() {
  std::uint64_t w = g_taken.load(std::memory_order_relaxed);
  while (~w != 0) {
    int i = std::countr_one(w);
    if (g_taken.compare_exchange_weak(w, w | (std::uint64_t{1} << i), std::memory_order_acquire,
                                      std::memory_order_relaxed))
      return g_region + static_cast<std::size_t>(i) * kCurlBlockBytes;
  }
  return nullptr;
}

void give_block(void* p) {
  auto i = static_cast<std::size_t>(static_cast<std::uint8_t*>(p) - g_region) / kCurlBlockBytes;
  g_taken.fetch_and(~(std::uint64_t{1} << i), std::memory_order_release);
}

void* block_malloc(std::size_t n) {
  if (n >= kSmallestBlock && n <= kCurlBlockBytes)
    if (void* p = take_block()) return p;
  return std::malloc(n);
}

void block_free(void* p) {
  if (in_region(p))
    give_block(p);
  else
    std::free(p);
}

void* block_realloc(void* p, std::size_t n) {
  if (!in_region(p)) return std::realloc(p, n);
  if (n <= kCurlBlockBytes) return p;  // the block holds it already
  void* q = std::malloc(n);
  if (!q) return nullptr;
  std::memcpy(q, p, kCurlBlockBytes);
  give_block(p);
  return q;
}

char* block_strdup(const char* s) { return ::strdup(s); }

void* block_calloc(std::size_t n, std::size_t size) { return std::calloc(n, size); }

}  // namespace

int init_curl_with_buffer_blocks(long flags) {
  void* r = ::mmap(nullptr, kCurlBlockSlots * kCurlBlockBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (r == MAP_FAILED) return curl_global_init(flags);
  g_region = static_cast<std::uint8_t*>(r);
  return curl_global_init_mem(flags, &block_malloc, &block_free, &block_realloc, &block_strdup,
                              &block_calloc);
}

std::size_t curl_blocks_in_use() {
  return static_cast<std::size_t>(std::popcount(g_taken.load(std::memory_order_relaxed)));
}

}  // namespace qel_platform::http_internal
