#include "qel_platform/asio_frames.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <new>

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

// A kept block: its first bytes link it to the next.
struct FreeFrame {
  FreeFrame* next;
};

struct SharedFrames {
  std::mutex mu;
  FreeFrame* head = nullptr;
  std::size_t count = 0;
};

// Never freed: a frame freed while the process exits still finds its list.
SharedFrames* shared_frames() {
  static SharedFrames* lists = new SharedFrames[kFrameClasses];
  return lists;
}

struct ThreadFrames;
// Set when this thread's lists are gone (the thread is ending): its frames
// then go to the shared lists.
thread_local bool tl_frames_gone = false;

struct ThreadFrames {
  FreeFrame* head[kFrameClasses] = {};
  std::size_t count[kFrameClasses] = {};

  ~ThreadFrames() {
    tl_frames_gone = true;
    for (std::size_t c = 0; c < kFrameClasses; ++c) {
      while (head[c]) {
        FreeFrame* b = head[c];
        head[c] = b->next;
        give_shared(c, b);
      }
    }
  }

  static void give_shared(std::size_t c, FreeFrame* b) noexcept {
    SharedFrames& s = shared_frames()[c];
    {
      std::lock_guard lock(s.mu);
      if (s.count < frame_shared_keeps(c)) {
        b->next = s.head;
        s.head = b;
        ++s.count;
        return;
      }
    }
    ::operator delete(static_cast<void*>(b));
  }
};

ThreadFrames* thread_frames() noexcept {
  if (tl_frames_gone) return nullptr;
  thread_local ThreadFrames lists;
  return &lists;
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
      // Refill from the shared list: a batch under one lock.
      SharedFrames& s = shared_frames()[c];
      std::lock_guard lock(s.mu);
      for (std::size_t n = frame_batch_of(c); n > 0 && s.head; --n) {
        FreeFrame* b = s.head;
        s.head = b->next;
        --s.count;
        b->next = lists->head[c];
        lists->head[c] = b;
        ++lists->count[c];
      }
    }
    if (FreeFrame* b = lists->head[c]) {
      lists->head[c] = b->next;
      --lists->count[c];
      return frame_with_header(b, static_cast<std::uint32_t>(c), kFrameHeader, 0);
    }
  } else {
    SharedFrames& s = shared_frames()[c];
    std::unique_lock lock(s.mu);
    if (FreeFrame* b = s.head) {
      s.head = b->next;
      --s.count;
      lock.unlock();
      return frame_with_header(b, static_cast<std::uint32_t>(c), kFrameHeader, 0);
    }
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
    ThreadFrames::give_shared(c, block);
    return;
  }
  block->next = lists->head[c];
  lists->head[c] = block;
  if (++lists->count[c] <= frame_thread_keeps(c)) return;
  // Over the thread's bound: a batch goes to the shared list under one lock, the rest of what
  // the shared list cannot keep back to the heap.
  FreeFrame* surplus = nullptr;
  for (std::size_t n = frame_batch_of(c); n > 0; --n) {
    FreeFrame* b = lists->head[c];
    lists->head[c] = b->next;
    --lists->count[c];
    b->next = surplus;
    surplus = b;
  }
  SharedFrames& s = shared_frames()[c];
  {
    std::lock_guard lock(s.mu);
    while (surplus && s.count < frame_shared_keeps(c)) {
      FreeFrame* b = surplus;
      surplus = b->next;
      b->next = s.head;
      s.head = b;
      ++s.count;
    }
  }
  while (surplus) {
    FreeFrame* b = surplus;
    surplus = b->next;
    ::operator delete(static_cast<void*>(b));
  }
}

}  // namespace qel_platform::detail
