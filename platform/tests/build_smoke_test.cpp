/*
 * Spawns one coroutine on an io_context and checks its result reaches the completion handler.
 */
#include <asio.hpp>
#include <gtest/gtest.h>

TEST(BuildSmoke, CoroutineRuns) {
  asio::io_context io;
  int v = 0;
  asio::co_spawn(io, []() -> asio::awaitable<int> { co_return 7; }(),
                 [&](std::exception_ptr, int r) { v = r; });
  io.run();
  EXPECT_EQ(v, 7);
}
