#include "qel_platform/asio_frames.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

namespace qel_platform::detail {
namespace {

// Each block starts with a header; the frame follows it.
struct alignas(16) FrameHeader {
  std::uint32_t size_class;  // kFrameUnpooled: from the heap, given back to it
  std::uint32_t offset;      // from the block's start to the frame
  std::size_t align;         // of an over-aligned block from the heap, else 0
};
constexpr std::size_t kFrameHeader = sizeof(FrameHeader);
static_assert(kFrameHeader == 16);

constexpr std::size_t kFrameStep = 128;
constexpr std::size_t kFrameClasses = 64;  // blocks of 128 bytes to 8 KiB
constexpr std::uint32_t kFrameUnpooled = 0xffffffffu;

std::size_t frame_class_bytes(std::size_t size_class) { return (size_class + 1) * kFrameStep; }

// What a thread keeps of a class, and what moves between it and the shared
// list at once; what the shared list keeps of a class (about 1 MiB).
std::size_t frame_thread_keeps(std::size_t size_class) {
  return std::clamp<std::size_t>((64u << 10) / frame_class_bytes(size_class), 4, 32);
}
std::size_t frame_batch_of(std::size_t size_class) { return frame_thread_keeps(size_class) / 2; }
std::size_t frame_shared_keeps(std::size_t size_class) {
  return std::clamp<std::size_t>((1u << 20) / frame_class_bytes(size_class), 16, 1024);
}

// A kept block: its first bytes link it to the next. Blocks move between a thread and the
// shared list in batches, chains linked by `next`; the first block of a chain on the shared list
// also links the next chain and counts its own, so that a batch moves in one step under the
// lock, without a walk over blocks last touched by other threads.
struct FreeFrame {
  FreeFrame* next;
  FreeFrame* next_batch;  // first block of a chain on the shared list: the next chain
  std::size_t batch;      // first block of a chain on the shared list: the blocks of its chain
};
static_assert(sizeof(FreeFrame) <= kFrameStep);

struct SharedFrames {
  std::mutex mu;
  FreeFrame* batches = nullptr;
  std::size_t count = 0;  // blocks, over every chain

  // Puts the chain `first` of `n` blocks on the list when it has room for them; false otherwise
  // (the caller gives them back to the heap). The lock is held.
  bool push_locked(FreeFrame* first, std::size_t n, std::size_t keeps) noexcept {
    if (count + n > keeps) return false;
    first->next_batch = batches;
    first->batch = n;
    batches = first;
    count += n;
    return true;
  }
  // The first chain (null when there is none) and its length. The lock is held.
  FreeFrame* pop_locked(std::size_t& n) noexcept {
    FreeFrame* b = batches;
    if (!b) return nullptr;
    batches = b->next_batch;
    n = b->batch;
    count -= n;
    return b;
  }
};

void delete_chain(FreeFrame* b) noexcept {
  while (b) {
    FreeFrame* next = b->next;
    ::operator delete(static_cast<void*>(b));
    b = next;
  }
}

// Never freed: a frame freed while the process exits still finds its list.
SharedFrames* shared_frames() {
  static SharedFrames* lists = new SharedFrames[kFrameClasses];
  return lists;
}

struct ThreadFrames {
  FreeFrame* head[kFrameClasses] = {};
  std::size_t count[kFrameClasses] = {};

  // Gives every kept block to the shared lists (the thread is ending).
  void release_all() noexcept {
    for (std::size_t c = 0; c < kFrameClasses; ++c)
      if (head[c]) give_shared(c, std::exchange(head[c], nullptr), std::exchange(count[c], 0));
  }

  // Gives the chain `first` of `n` blocks to the shared list, or to the heap when the list is
  // full.
  static void give_shared(std::size_t c, FreeFrame* first, std::size_t n) noexcept {
    SharedFrames& s = shared_frames()[c];
    {
      std::lock_guard lock(s.mu);
      if (s.push_locked(first, n, frame_shared_keeps(c))) return;
    }
    delete_chain(first);
  }
};

// This thread's lists, reached with one thread-local access per take and give: a plain pair
// (no constructor, no guard) that points at lists made on the thread's first take. `gone` is
// set when the thread is ending and its lists are given away: its frames then go to the shared
// lists.
struct FrameTls {
  ThreadFrames* lists;
  bool gone;
};
thread_local FrameTls tl_frames{};

// Ends with the thread: gives its kept blocks to the shared lists.
struct FramesReaper {
  ThreadFrames lists;
  ~FramesReaper() {
    tl_frames.gone = true;
    tl_frames.lists = nullptr;
    lists.release_all();
  }
};

ThreadFrames* thread_frames() noexcept {
  FrameTls& tl = tl_frames;
  if (tl.lists) return tl.lists;
  if (tl.gone) return nullptr;
  thread_local FramesReaper reaper;
  tl.lists = &reaper.lists;
  return tl.lists;
}

void* frame_with_header(void* raw, std::uint32_t size_class, std::uint32_t offset,
                        std::size_t align) {
  auto* frame = static_cast<std::byte*>(raw) + offset;
  ::new (frame - kFrameHeader) FrameHeader{size_class, offset, align};
  return frame;
}

}  // namespace

void* take_frame_memory(std::size_t size, std::size_t align) {
  if (align > kFrameHeader) {
    // Over-aligned: a block of its own, the header in the alignment's room before the frame.
    void* raw = ::operator new(size + align, std::align_val_t(align));
    return frame_with_header(raw, kFrameUnpooled, static_cast<std::uint32_t>(align), align);
  }
  const std::size_t total = size + kFrameHeader;
  if (total > kFrameStep * kFrameClasses)
    return frame_with_header(::operator new(total), kFrameUnpooled, kFrameHeader, 0);
  const std::size_t c = (total - 1) / kFrameStep;
  if (ThreadFrames* lists = thread_frames()) {
    if (!lists->head[c]) {
      // Refill from the shared list: one chain, taken in one step under the lock.
      SharedFrames& s = shared_frames()[c];
      std::size_t n = 0;
      FreeFrame* chain = nullptr;
      {
        std::lock_guard lock(s.mu);
        chain = s.pop_locked(n);
      }
      lists->head[c] = chain;
      lists->count[c] = n;
    }
    if (FreeFrame* b = lists->head[c]) {
      lists->head[c] = b->next;
      --lists->count[c];
      return frame_with_header(b, static_cast<std::uint32_t>(c), kFrameHeader, 0);
    }
  } else {
    // This thread's lists are gone: one block of the first chain, the rest of the chain back.
    SharedFrames& s = shared_frames()[c];
    std::size_t n = 0;
    FreeFrame* b = nullptr;
    {
      std::lock_guard lock(s.mu);
      b = s.pop_locked(n);
      if (b && n > 1) s.push_locked(b->next, n - 1, frame_shared_keeps(c));
    }
    if (b) return frame_with_header(b, static_cast<std::uint32_t>(c), kFrameHeader, 0);
  }
  return frame_with_header(::operator new(frame_class_bytes(c)), static_cast<std::uint32_t>(c),
                           kFrameHeader, 0);
}

void give_frame_memory(void* pointer) noexcept {
  if (!pointer) return;
  auto* frame = static_cast<std::byte*>(pointer);
  const FrameHeader h = *reinterpret_cast<const FrameHeader*>(frame - kFrameHeader);
  void* raw = frame - h.offset;
  if (h.size_class == kFrameUnpooled) {
    if (h.align)
      ::operator delete(raw, std::align_val_t(h.align));
    else
      ::operator delete(raw);
    return;
  }
  const std::size_t c = h.size_class;
  auto* block = static_cast<FreeFrame*>(raw);
  ThreadFrames* lists = thread_frames();
  if (!lists) {
    block->next = nullptr;
    ThreadFrames::give_shared(c, block, 1);
    return;
  }
  block->next = lists->head[c];
  lists->head[c] = block;
  if (++lists->count[c] <= frame_thread_keeps(c)) return;
  // Over the thread's bound: the newest batch goes to the shared list as one chain (or to the
  // heap when the list is full); the thread keeps the rest.
  const std::size_t n = frame_batch_of(c);
  FreeFrame* first = lists->head[c];
  FreeFrame* last = first;
  for (std::size_t i = 1; i < n; ++i) last = last->next;
  lists->head[c] = last->next;
  lists->count[c] -= n;
  last->next = nullptr;
  ThreadFrames::give_shared(c, first, n);
}

}  // namespace qel_platform::detail
