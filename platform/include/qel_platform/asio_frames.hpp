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
#pragma once

#include <asio/detail/thread_info_base.hpp>
#include <cstddef>

namespace qel_platform::detail {

// A block of at least `size` bytes aligned to `align`.
void* take_frame_memory(std::size_t size, std::size_t align);
// Gives back a block of take_frame_memory.
void give_frame_memory(void* pointer) noexcept;

}  // namespace qel_platform::detail

namespace asio::detail {

// Each kind of Asio's recycled memory but the default one (which Asio's own
// header uses before this one could specialise it): coroutine frames,
// executor functions, cancellation slots and parallel groups take their blocks
// from the shared classes.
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

QEL_ASIO_SHARED_MEMORY(awaitable_frame_tag)
QEL_ASIO_SHARED_MEMORY(executor_function_tag)
QEL_ASIO_SHARED_MEMORY(cancellation_signal_tag)
QEL_ASIO_SHARED_MEMORY(parallel_group_tag)

#undef QEL_ASIO_SHARED_MEMORY

}  // namespace asio::detail
