#include <gtest/gtest.h>

#include <asio.hpp>
#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

#if defined(__SANITIZE_ADDRESS__)
// Notes where a local of its frame lives; the local spans a suspension, so it is in the frame.
asio::awaitable<void> note_frame(const void** at) {
  int in_frame = 1;
  *at = &in_frame;
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  *at = in_frame ? &in_frame : nullptr;
}

// Whether the frame of a finished coroutine is freed memory, asked while the thread still runs
// its io_context (whose thread keeps whatever Asio recycles).
asio::awaitable<bool> finished_frame_is_freed() {
  const void* at = nullptr;
  co_await note_frame(&at);
  co_return at != nullptr&& __asan_address_is_poisoned(at) != 0;
}
#endif

}  // namespace

// With AddressSanitizer, Asio recycles no block: a coroutine frame that has finished goes back
// to the heap at once, so that a use after free of a frame is caught.
TEST(AsioMemory, FinishedCoroutineFramesGoBackToTheHeapUnderAddressSanitizer) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "only AddressSanitizer's build keeps no freed block";
#else
  asio::io_context io;
  bool freed = false;
  asio::co_spawn(io, finished_frame_is_freed(), [&](std::exception_ptr e, bool r) {
    EXPECT_FALSE(e);
    freed = r;
  });
  io.run();
  EXPECT_TRUE(freed);
#endif
}
