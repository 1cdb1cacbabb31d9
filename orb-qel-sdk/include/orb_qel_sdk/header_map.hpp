// The allocator of a response's header map: the map's nodes and bucket array
// come from one block sized for the response's headers, instead of one heap
// allocation per header.
//
// A map made with `HeaderMapAllocator(entries)` takes its memory from a block
// of its own (what no longer fits goes to the heap); a default-made allocator
// is the heap's. The block goes with the map when the map is moved or swapped
// and stays with it when another map is assigned to it; a copy of the map
// allocates from the heap. Copies of one allocator share the block, which is
// freed with the last of them (after the map has given back every node).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace orb_qel_sdk::common {

class alignas(std::max_align_t) HeaderArena {
 public:
  // A block with room for the nodes and buckets of a map of `entries` headers.
  static HeaderArena* for_entries(std::size_t entries) {
    // A node of a map of two strings is about 80 bytes (the link, the pair
    // and the cached hash); the bucket array holds up to about two pointers
    // per entry.
    const std::size_t bytes = entries * 96 + (2 * entries + 3) * sizeof(void*);
    void* raw = ::operator new(sizeof(HeaderArena) + bytes);
    return ::new (raw) HeaderArena(bytes);
  }

  // `bytes` aligned to `align` from the block, or null when they do not fit.
  void* take(std::size_t bytes, std::size_t align) noexcept {
    std::size_t at = (used_ + align - 1) & ~(align - 1);
    if (at > size_ || bytes > size_ - at) return nullptr;
    used_ = at + bytes;
    return data() + at;
  }

  bool holds(const void* p) const noexcept {
    const auto* b = static_cast<const std::byte*>(p);
    return b >= data() && b < data() + size_;
  }

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~HeaderArena();
      ::operator delete(static_cast<void*>(this));
    }
  }

 private:
  explicit HeaderArena(std::size_t size) noexcept : size_(size) {}
  std::byte* data() noexcept { return reinterpret_cast<std::byte*>(this + 1); }
  const std::byte* data() const noexcept { return reinterpret_cast<const std::byte*>(this + 1); }

  std::atomic<std::size_t> refs_{1};
  std::size_t used_ = 0;
  std::size_t size_;
};
static_assert(sizeof(HeaderArena) % alignof(std::max_align_t) == 0);

template <class T>
class HeaderMapAllocator {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;
  using propagate_on_container_copy_assignment = std::false_type;
  using is_always_equal = std::false_type;

  HeaderMapAllocator() noexcept = default;
  // An allocator with a block of its own for a map of `entries` headers.
  explicit HeaderMapAllocator(std::size_t entries) : arena_(HeaderArena::for_entries(entries)) {}
  template <class U>
  HeaderMapAllocator(const HeaderMapAllocator<U>& other) noexcept : arena_(other.arena_) {
    if (arena_) arena_->add_ref();
  }
  HeaderMapAllocator(const HeaderMapAllocator& other) noexcept : arena_(other.arena_) {
    if (arena_) arena_->add_ref();
  }
  HeaderMapAllocator(HeaderMapAllocator&& other) noexcept : arena_(other.arena_) {
    other.arena_ = nullptr;
  }
  HeaderMapAllocator& operator=(HeaderMapAllocator other) noexcept {
    std::swap(arena_, other.arena_);
    return *this;
  }
  ~HeaderMapAllocator() {
    if (arena_) arena_->release();
  }

  T* allocate(std::size_t n) {
    if (arena_) {
      if (void* p = arena_->take(n * sizeof(T), alignof(T))) return static_cast<T*>(p);
    }
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (arena_ && arena_->holds(p)) return;  // freed with the block
    std::allocator<T>().deallocate(p, n);
  }

  // A copy of a map allocates from the heap: the block stays with its map.
  HeaderMapAllocator select_on_container_copy_construction() const noexcept { return {}; }

  HeaderArena* arena() const noexcept { return arena_; }

  template <class U>
  friend bool operator==(const HeaderMapAllocator& a, const HeaderMapAllocator<U>& b) noexcept {
    return a.arena() == b.arena();
  }

 private:
  template <class U>
  friend class HeaderMapAllocator;
  HeaderArena* arena_ = nullptr;
};

}  // namespace orb_qel_sdk::common
