// The memory Asio recycles (coroutine frames, handlers, cancellation slots):
// blocks of a few sizes kept for reuse by every thread, instead of Asio's
// per-thread recycling.
//
// Asio keeps a freed frame in the freeing thread's few slots, and only frames
// up to about 1 KiB; a request's larger frames (the SDK's and the core's
// operations) always went to malloc, and so did the frames one thread made and
// another freed, the common case on a runtime of several workers. Here a frame
// comes from a size class (128-byte steps up to 8 KiB): first from the
// thread's own short list, then from the class's shared list (taken and given
// back in batches under a lock), then from the heap; a freed frame goes to the
// freeing thread's list and its surplus to the shared one, within bounds.
//
// Every translation unit that makes a coroutine must see the specialisations
// below before its first coroutine (one that does not would free frames the
// other way): the precompiled header every library and test takes includes
// this header after <asio.hpp>, and the benchmarks' programs include it first.
// A unit that defines a coroutine before it gets a compile error.
//
// The small shared states and jobs that every request makes and frees (see
// FrameAllocator below) take their blocks from the same classes.
#pragma once

#include <asio/detail/thread_info_base.hpp>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

namespace qel_platform::detail {

// A block of at least `size` bytes aligned to `align`.
void* take_frame_memory(std::size_t size, std::size_t align);
// Gives back a block of take_frame_memory.
void give_frame_memory(void* pointer) noexcept;

// Where the small blocks below come from: the classes, or the heap in a build with
// AddressSanitizer, where a use after free in them is caught.
inline void* take_small_block(std::size_t size, std::size_t align) {
#if defined(__SANITIZE_ADDRESS__)
  return ::operator new(size, std::align_val_t(align));
#else
  return take_frame_memory(size, align);
#endif
}

inline void give_small_block(void* pointer, std::size_t align) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ::operator delete(pointer, std::align_val_t(align));
#else
  (void)align;
  give_frame_memory(pointer);
#endif
}

}  // namespace qel_platform::detail

namespace qel_platform {

// The same classes for the small blocks that every request makes on one thread and frees on
// another (the states of signals, waits and tasks, parked completions): a list's block instead
// of a call of malloc and one of free (from the heap with AddressSanitizer: take_small_block).
template <class T>
struct FrameAllocator {
  using value_type = T;
  FrameAllocator() = default;
  template <class U>
  FrameAllocator(const FrameAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(detail::take_small_block(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t) noexcept { detail::give_small_block(p, alignof(T)); }
  friend bool operator==(const FrameAllocator&, const FrameAllocator&) noexcept { return true; }
};

// std::make_shared, the object and its counts in one block of the classes.
template <class T, class... Args>
std::shared_ptr<T> make_frame_shared(Args&&... args) {
  return std::allocate_shared<T>(FrameAllocator<T>(), std::forward<Args>(args)...);
}

// A base that gives a class's objects blocks of the classes (see FrameAllocator).
struct FrameAllocated {
  static void* operator new(std::size_t size) {
    return detail::take_small_block(size, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  }
  static void* operator new(std::size_t size, std::align_val_t align) {
    return detail::take_small_block(size, static_cast<std::size_t>(align));
  }
  static void operator delete(void* pointer) noexcept {
    detail::give_small_block(pointer, __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  }
  static void operator delete(void* pointer, std::align_val_t align) noexcept {
    detail::give_small_block(pointer, static_cast<std::size_t>(align));
  }
};

}  // namespace qel_platform

namespace asio::detail {

// Each kind of Asio's recycled memory but the default one (which Asio's own
// header uses before this one could specialise it): coroutine frames,
// executor functions, cancellation slots and parallel groups take their blocks
// from the shared classes; with AddressSanitizer from the heap, one block each,
// freed when Asio gives it back, so that a use after free of a frame is caught.
#if defined(__SANITIZE_ADDRESS__)
#define QEL_ASIO_SHARED_MEMORY(Purpose)                                                            \
  template <>                                                                                      \
  inline void* thread_info_base::allocate<thread_info_base::Purpose>(                              \
      thread_info_base::Purpose, thread_info_base*, std::size_t size, std::size_t align) {         \
    void* p = nullptr;                                                                             \
    if (::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align, size ? size : 1) != 0) \
      throw std::bad_alloc();                                                                      \
    return p;                                                                                      \
  }                                                                                                \
  template <>                                                                                      \
  inline void thread_info_base::deallocate<thread_info_base::Purpose>(                             \
      thread_info_base::Purpose, thread_info_base*, void* pointer, std::size_t) {                  \
    std::free(pointer);                                                                            \
  }
#else
#define QEL_ASIO_SHARED_MEMORY(Purpose)                                                    \
  template <>                                                                              \
  inline void* thread_info_base::allocate<thread_info_base::Purpose>(                      \
      thread_info_base::Purpose, thread_info_base*, std::size_t size, std::size_t align) { \
    return qel_platform::detail::take_frame_memory(size, align);                           \
  }                                                                                        \
  template <>                                                                              \
  inline void thread_info_base::deallocate<thread_info_base::Purpose>(                     \
      thread_info_base::Purpose, thread_info_base*, void* pointer, std::size_t) {          \
    qel_platform::detail::give_frame_memory(pointer);                                      \
  }
#endif

QEL_ASIO_SHARED_MEMORY(awaitable_frame_tag)
QEL_ASIO_SHARED_MEMORY(executor_function_tag)
QEL_ASIO_SHARED_MEMORY(cancellation_signal_tag)
QEL_ASIO_SHARED_MEMORY(parallel_group_tag)

#undef QEL_ASIO_SHARED_MEMORY

}  // namespace asio::detail
