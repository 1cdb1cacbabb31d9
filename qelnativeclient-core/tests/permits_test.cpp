/*
 * Tests TokenAcquirer, which hands out a limited number of permits, and WaitGroup, which lets
 * coroutines wait for a count to fall to zero. The tests use block_on() to get a result on the
 * test thread and spawn() for coroutines that must run beside it. Results of acquire() have two
 * layers: the outer one tells whether the coroutine ran to its end, the inner optional whether a
 * permit was granted. Where a task is expected to be still waiting, the test sleeps first to give
 * it time to get there.
 */
#include "qelnativeclient_core/permits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qel_platform/runtime.hpp"

namespace qelnativeclient_core {
namespace {

using namespace std::chrono_literals;
using qel_platform::JoinHandle;
using qel_platform::Runtime;

class Permits : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::create(qel_platform::RuntimeOptions{.worker_threads = 4});
    // A fatal failure here makes GoogleTest skip the test body, so tests can use rt without
    // checking it.
    ASSERT_TRUE(r.has_value());
    rt = *r;
  }
  template <class P>
  static bool eventually(P pred, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  std::shared_ptr<Runtime> rt;
};

TEST_F(Permits, ThirdAcquireWaitsForADrop) {
  auto source = TokenAcquirer::create(2);
  auto p1 = rt->block_on(source->acquire()).value();
  auto p2 = rt->block_on(source->acquire()).value();
  ASSERT_TRUE(p1 && p2);
  // Both permits are held, so this task has to wait. Dropping p1 is what lets it finish; p2 stays
  // held throughout.
  auto third = rt->spawn(source->acquire());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(third.is_finished());
  p1.reset();
  auto got = third.join_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->has_value());
}

TEST_F(Permits, CloseEndsWaitersAndLaterRequests) {
  auto source = TokenAcquirer::create(1);
  auto held = rt->block_on(source->acquire()).value();
  ASSERT_TRUE(held);
  auto waiting = rt->spawn(source->acquire());
  std::this_thread::sleep_for(20ms);
  // Closing wakes the queued task with an empty optional, not with an error: its join succeeds and
  // the inner value is missing.
  source->close();
  auto got = waiting.join_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(rt->block_on(source->acquire()).value().has_value());
  EXPECT_FALSE(source->try_acquire().has_value());
  held.reset();  // a permit held across close can still be dropped
  EXPECT_FALSE(rt->block_on(source->acquire()).value().has_value());
}

TEST_F(Permits, PermitOutlivesItsSourceAndHugeCountsClamp) {
  std::optional<OwnedPermit> p;
  {
    auto source = TokenAcquirer::create(1);
    p = source->try_acquire();
    ASSERT_TRUE(p.has_value());
  }
  // Here the permit is returned after the test's own handle to the source is gone, so giving it
  // back must not depend on that handle.
  p.reset();
  TokenAcquirer big(~0ULL);
  // A count above the limit is lowered to kMaxPermits instead of being refused or wrapping round.
  EXPECT_EQ(big.available_permits(), TokenAcquirer::kMaxPermits);
}

TEST_F(Permits, ConcurrentTasksNeverExceedThePermits) {
  auto source = TokenAcquirer::create(3);
  std::atomic<int> running{0}, peak{0}, finished{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 64; ++i) {
    tasks.push_back(
        rt->spawn([](std::shared_ptr<TokenAcquirer> s, std::atomic<int>& running,
                     std::atomic<int>& peak, std::atomic<int>& finished) -> asio::awaitable<void> {
          auto permit = co_await s->acquire();
          if (!permit) co_return;
          const int now = running.fetch_add(1) + 1;
          int p = peak.load();
          // Raises the peak to now unless another task has already stored more. A failed exchange
          // reloads p, so with now = 2 and a peak that has become 3 the loop ends without a write.
          while (now > p && !peak.compare_exchange_weak(p, now)) {
          }
          // Holding the permit across a suspension lets other tasks run meanwhile; without it the
          // tasks would hardly overlap and the peak would prove little.
          co_await qel_platform::sleep(1ms);
          running.fetch_sub(1);
          finished.fetch_add(1);
        }(source, running, peak, finished)));
  }
  // The tasks hold references to the local atomics, so they must be joined before these go out of
  // scope.
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking().has_value());
  EXPECT_EQ(finished.load(), 64);
  EXPECT_LE(peak.load(), 3);
  // A permit is a local of its coroutine and is released when that ends, so after the joins the
  // full count is back.
  EXPECT_EQ(source->available_permits(), 3u);
}

TEST_F(Permits, WaitGroupCountsDown) {
  WaitGroup wg;
  ASSERT_TRUE(rt->block_on(wg.wait()).has_value());  // a new group returns at once

  wg.add();
  wg.add();
  auto waiter = rt->spawn(wg.wait());
  // The count goes from 2 to 1, so the waiter must stay blocked; the second done() brings it to 0
  // and releases it.
  EXPECT_TRUE(wg.done());
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waiter.is_finished());
  EXPECT_TRUE(wg.done());
  EXPECT_TRUE(waiter.join_blocking().has_value());

  // Through zero and up again: a new wait waits for the new task.
  wg.add();
  auto again = rt->spawn(wg.wait());
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(again.is_finished());
  EXPECT_TRUE(wg.done());
  EXPECT_TRUE(again.join_blocking().has_value());

  // A done() without a matching add() is refused and leaves the count lowered.
  WaitGroup broken;
  EXPECT_FALSE(broken.done());
  EXPECT_EQ(broken.count(), -1);
}

TEST_F(Permits, WaitGroupUnderContention) {
  for (int round = 0; round < 20; ++round) {
    WaitGroup wg;
    std::atomic<int> ended{0};
    std::vector<JoinHandle<void>> waiters;
    for (int i = 0; i < 32; ++i) {
      // Adding before the spawn, on this thread, means that the 32 units are counted before a
      // waiter starts. Adding inside the task would let a wait see zero too early.
      wg.add();
      rt->spawn([](WaitGroup wg, std::atomic<int>& ended) -> asio::awaitable<void> {
          co_await qel_platform::sleep(std::chrono::microseconds(50));
          // This must come before done(): a waiter released by the last done() then finds ended at
          // 32.
          ended.fetch_add(1);
          wg.done();
        }(wg, ended))
          .detach();
    }
    // Several waiters on one group must all be released by the same drop to zero. The tasks hold
    // copies of wg that share its count.
    for (int i = 0; i < 4; ++i) waiters.push_back(rt->spawn(wg.wait()));
    for (auto& w : waiters) ASSERT_TRUE(w.join_blocking().has_value());
    EXPECT_EQ(ended.load(), 32);
    EXPECT_EQ(wg.count(), 0);
  }
}

}  // namespace
}  // namespace qelnativeclient_core
