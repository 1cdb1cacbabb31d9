// libcurl's memory functions: its large receive buffers come from a set of
// kept blocks instead of the heap.
//
// libcurl allocates its receive buffer (CURLOPT_BUFFERSIZE, 512 KiB or more)
// when a transfer starts and frees it when the transfer is done. From the
// heap, every small request then took half a MiB that the allocator had just
// trimmed away: fresh pages faulted in by the first receive, the heap grown
// and shrunk again (with the TLB flushes that cost every thread), and the
// fast bins consolidated on each free. Instead, blocks of that size come from
// one reserved address range: a few slots whose pages stay faulted in, taken
// and given back with one atomic operation each (no lock, so a forked child
// never waits on its parent's threads). When all slots are taken, or for any
// other size, the heap serves as before.
#pragma once

#include <cstddef>

namespace qel_platform::http_internal {

// curl_global_init with these memory functions; they take effect only when
// libcurl was not initialised yet in this process (otherwise it is plain
// curl_global_init). Returns libcurl's result code.
int init_curl_with_buffer_blocks(long flags);

// The largest block size served from the kept slots, and the number of slots.
constexpr std::size_t kCurlBlockBytes = (1u << 20) + 4096;
constexpr std::size_t kCurlBlockSlots = 64;

// Slots taken right now (for the tests).
std::size_t curl_blocks_in_use();

}  // namespace qel_platform::http_internal
