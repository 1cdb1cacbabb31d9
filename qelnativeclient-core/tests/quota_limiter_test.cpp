/*
 * Exercises byte reservations against a fixed capacity, and the chunk pool that charges its chunks
 * to the same limiter. Calls that should finish at once are driven with `run`; calls that should
 * block are spawned on the runtime, watched through `wait_count()`, and then ended by a release,
 * an abort signal or a task abort. Reservations carrying a null flag may fill the whole capacity,
 * while a flag holding false limits them to half. Most tests close by checking `used()` or
 * `wait_count()`, because a leaked reservation or waiter shows up there first.
 */
#include "qelnativeclient_core/quota_limiter.hpp"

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

// Gives each test its own runtime with four workers, so spawned waiters make progress while the
// test thread sleeps, polls or blocks in a join.
class Quota : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Runtime::create(qel_platform::RuntimeOptions{.worker_threads = 4});
    ASSERT_TRUE(r.has_value());
    rt = *r;
  }
  // Blocks the test thread until the coroutine ends. The outer result says whether the runtime
  // delivered a value, and the coroutine's own result is moved out of it; for void there is
  // nothing to unwrap.
  template <class T>
  T run(asio::awaitable<T> a) {
    auto r = rt->block_on(std::move(a));
    EXPECT_TRUE(r.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Waits (bounded) until `pred` holds.
  // True when `target` holds a wake for the next registration; consumes it.
  bool take_wake(const std::shared_ptr<qel_platform::Notify>& target) {
    // Registering is what picks up a stored wake, so the answer is known without blocking. The
    // wait that follows ends at once and uses the wake up, which is why a second call right after
    // returns false.
    auto reg = target->register_waiter();
    if (!reg.is_notified()) return false;
    run(reg.wait());
    return true;
  }
  // Polls every 2 ms and gives up after the limit, so a waiter that never registers fails the test
  // instead of hanging it. The predicate is tried before the deadline, so it runs at least once.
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

TEST_F(Quota, UnlimitedCapacityCountsNothing) {
  auto q = QuotaLimiter::create(0);
  EXPECT_EQ(
      run(q->must_reserve_with_primary(1ULL << 40, std::make_shared<std::atomic<bool>>(false))),
      ReserveOutcome::Reserved);
  EXPECT_TRUE(run(q->must_reserve(123)));
  // Releasing 5 bytes that were never counted must not wrap the unsigned counter: with capacity 0
  // it stays at 0.
  q->release(5);
  EXPECT_EQ(q->used(), 0u);
  EXPECT_FALSE(q->is_full());
  EXPECT_TRUE(q->try_reserve_with_primary(1ULL << 50, nullptr));
}

TEST_F(Quota, PrimaryFillsWholeCapacitySecondaryHalf) {
  auto q = QuotaLimiter::create(100);
  EXPECT_TRUE(run(q->must_reserve(60)));
  EXPECT_TRUE(run(q->must_reserve(40)));  // the limit is inclusive
  EXPECT_EQ(q->used(), 100u);
  EXPECT_TRUE(q->is_full());
  q->release(40);
  auto secondary = std::make_shared<std::atomic<bool>>(false);
  // With 60 in use, one more byte would make 61, over the secondary limit of 50, so this has to
  // wait although a primary reservation would still fit.
  auto waiting = rt->spawn(q->must_reserve_with_primary(1, secondary));
  ASSERT_TRUE(eventually([&] { return q->wait_count() == 1; }));
  // The wait count only proves that the waiter registered. The pause gives it time to finish
  // wrongly before the next check.
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(waiting.is_finished());
  q->release(11);  // 49 left: below half
  auto got = waiting.join_blocking();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, ReserveOutcome::Reserved);
  EXPECT_EQ(q->used(), 50u);
  EXPECT_EQ(q->wait_count(), 0);

  // An odd capacity rounds the half down.
  auto odd = QuotaLimiter::create(101);
  // Half of 101 is 50, so 50 bytes fit and a 51st does not. The primary form then takes the
  // remaining 51, up to 101 exactly.
  EXPECT_TRUE(odd->try_reserve_with_primary(50, secondary));
  EXPECT_FALSE(odd->try_reserve_with_primary(1, secondary));
  EXPECT_TRUE(odd->try_reserve_with_primary(51, nullptr));
  EXPECT_FALSE(odd->try_reserve_with_primary(1, nullptr));
}

TEST_F(Quota, ReleaseWakesByKind) {
  auto q = QuotaLimiter::create(100);
  ASSERT_TRUE(run(q->must_reserve(100)));
  auto secondary = std::make_shared<std::atomic<bool>>(false);
  // Both kinds wait on a full quota. The numbers run 100 - 50 = 50, + 10 for the primary = 60, -
  // 11 = 49, + 1 for the secondary = 50.
  auto p = rt->spawn(q->must_reserve(10));
  auto s = rt->spawn(q->must_reserve_with_primary(1, secondary));
  ASSERT_TRUE(eventually([&] { return q->wait_count() == 2; }));
  q->release(50);  // 50 left: not below half, so only the primary waiter is woken
  ASSERT_TRUE(p.join_blocking().value());
  EXPECT_EQ(q->used(), 60u);
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(s.is_finished());
  EXPECT_EQ(q->wait_count(), 1);
  q->release(11);  // 49 left
  EXPECT_EQ(s.join_blocking().value(), ReserveOutcome::Reserved);
  EXPECT_EQ(q->used(), 50u);
}

// Bytes given back one at a time by another thread (as a reader hands over short reads) while
// reservations wait for them: every release either sees a waiter registered or is seen by the
// waiter's second look, so no reservation is left waiting (a lost wake-up hangs here).
TEST_F(Quota, ReleasesFromAnotherThreadWakeEveryWaiter) {
  // Two reservations of 3 fit in 8 and a third would need 9, so the four tasks keep running into
  // the limit and waiting for single-byte releases.
  auto q = QuotaLimiter::create(8);
  constexpr int kTasks = 4, kRounds = 2000;
  // Bytes reserved but not yet given back. Only the releaser thread subtracts, so its check for a
  // positive value still holds when it takes one off.
  std::atomic<std::int64_t> to_release{0};
  std::atomic<int> finished{0};
  std::thread releaser([&] {
    // The order of the two reads matters: a task raises `finished` after its last addition, so
    // once all four are seen as finished, the byte count read next is complete and nothing is left
    // unreleased.
    while (finished.load() < kTasks || to_release.load() > 0) {
      if (to_release.load() > 0) {
        to_release.fetch_sub(1);
        q->release(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<JoinHandle<bool>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // State comes in as parameters, not captures: parameters live in the coroutine frame, while
    // captures would live in the lambda object, which is gone at the end of this statement. The
    // referenced atomics outlive the tasks because these are joined below.
    tasks.push_back(rt->spawn([](std::shared_ptr<QuotaLimiter> q, std::atomic<std::int64_t>& out,
                                 std::atomic<int>& finished) -> asio::awaitable<bool> {
      bool all = true;
      for (int i = 0; i < kRounds; ++i) {
        all = all && co_await q->must_reserve(3);
        out.fetch_add(3);
      }
      finished.fetch_add(1);
      co_return all;
    }(q, to_release, finished)));
  }
  for (auto& t : tasks) EXPECT_TRUE(t.join_blocking().value());
  releaser.join();
  EXPECT_EQ(q->used(), 0u);
  EXPECT_EQ(q->wait_count(), 0);
}

TEST_F(Quota, UncountedOnlyWithAFlag) {
  auto q = QuotaLimiter::create(100);
  auto set = std::make_shared<std::atomic<bool>>(true);
  // 150 bytes could never fit in 100. With the flag set the call returns at once and leaves the
  // counter alone, so there is nothing to release afterwards.
  EXPECT_EQ(run(q->must_reserve_with_primary(150, set)), ReserveOutcome::Uncounted);
  EXPECT_EQ(q->used(), 0u);
  // The same size without a flag waits; only an abort ends it.
  auto abort_signal = std::make_shared<qel_platform::Notify>();
  // The check always answers false, so only the signal can end the wait. The hook is passed by
  // pointer and must outlive the task, hence the join before the test ends.
  AbortHook hook{{abort_signal}, [] { return false; }};
  auto w = rt->spawn(q->must_reserve_with_primary(150, nullptr, &hook));
  ASSERT_TRUE(eventually([&] { return q->wait_count() == 1; }));
  abort_signal->notify_waiters();
  EXPECT_EQ(w.join_blocking().value(), ReserveOutcome::Aborted);
  EXPECT_EQ(q->wait_count(), 0);
  EXPECT_EQ(q->used(), 0u);
}

TEST_F(Quota, AbortHook) {
  auto q = QuotaLimiter::create(100);
  // A check that is already true does not stop a reservation that fits.
  AbortHook aborted{{}, [] { return true; }};
  EXPECT_EQ(run(q->must_reserve_with_primary(100, nullptr, &aborted)), ReserveOutcome::Reserved);
  // ... but is consulted before waiting.
  EXPECT_EQ(run(q->must_reserve_with_primary(1, nullptr, &aborted)), ReserveOutcome::Aborted);
  EXPECT_EQ(q->wait_count(), 0);

  // Either of several signals ends the wait; a pool allocation then yields nothing.
  auto s1 = std::make_shared<qel_platform::Notify>();
  auto s2 = std::make_shared<qel_platform::Notify>();
  AbortHook hook{{s1, s2}, [] { return false; }};
  // The quota is still full from the first reservation, so the pool's charge of 50 for a chunk
  // must wait, even though the pool starts with two spare chunks.
  BufferPool pool(50, 100, q);
  auto w = rt->spawn(pool.must_allocate(&hook));
  ASSERT_TRUE(eventually([&] { return q->wait_count() == 1; }));
  s2->notify_waiters();
  auto got = w.join_blocking();
  ASSERT_TRUE(got.has_value());
  // Two layers: the join delivered a value, and that value is an empty optional, meaning no chunk.
  EXPECT_FALSE(got->has_value());
  EXPECT_EQ(q->wait_count(), 0);
  EXPECT_EQ(q->used(), 100u);
}

TEST_F(Quota, AbandonedWaitLowersWaitCount) {
  auto q = QuotaLimiter::create(10);
  ASSERT_TRUE(run(q->must_reserve(10)));
  auto w = rt->spawn(q->must_reserve(5));
  ASSERT_TRUE(eventually([&] { return q->wait_count() == 1; }));
  w.abort();
  // An aborted task joins without a value. Its wait leaves the count, and the 10 bytes held by the
  // first reservation stay untouched.
  EXPECT_FALSE(w.join_blocking().has_value());
  EXPECT_EQ(q->wait_count(), 0);
  EXPECT_EQ(q->used(), 10u);
}

TEST_F(Quota, YieldingForm) {
  auto q = QuotaLimiter::create(10);
  ASSERT_TRUE(run(q->must_reserve(10)));
  auto target = std::make_shared<qel_platform::Notify>();

  // No wait: wakes the target at once and gives up.
  EXPECT_FALSE(run(q->must_reserve_with_notify_yieldable(1, NotifyTarget{target, 0, {}})));
  EXPECT_TRUE(take_wake(target));
  EXPECT_FALSE(take_wake(target));  // woken once only

  // A give-up check that says yes: nobody is woken.
  EXPECT_FALSE(
      run(q->must_reserve_with_notify_yieldable(1, NotifyTarget{target, 5, [] { return true; }})));
  EXPECT_FALSE(take_wake(target));

  // With wait seconds: lingers seconds*1000+100 ms, then wakes the target once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(q->must_reserve_with_notify_yieldable(1, NotifyTarget{target, 1, {}})));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1100ms);
  EXPECT_TRUE(take_wake(target));
  EXPECT_EQ(q->wait_count(), 0);

  // Room available: reserved without waking anyone.
  q->release(10);
  EXPECT_TRUE(run(q->must_reserve_with_notify_yieldable(4, NotifyTarget{target, 0, {}})));
  EXPECT_FALSE(take_wake(target));
  EXPECT_EQ(q->used(), 4u);
}

TEST_F(Quota, YieldingFormWithAbortHook) {
  auto q = QuotaLimiter::create(10);
  ASSERT_TRUE(run(q->must_reserve(10)));
  auto target = std::make_shared<qel_platform::Notify>();
  auto abort_signal = std::make_shared<qel_platform::Notify>();
  AbortHook hook{{abort_signal}, [] { return false; }};
  // The 30 seconds are far longer than the test should take, so the wait ends through the abort
  // signal and not by running out.
  NotifyTarget nt{target, 30, {}};
  auto w = rt->spawn(q->must_reserve_with_notify_and_primary(1, &nt, nullptr, &hook));
  std::this_thread::sleep_for(50ms);
  abort_signal->notify_waiters();
  EXPECT_EQ(w.join_blocking().value(), ReserveOutcome::Aborted);
  // An abort during the lingering wait still passes a wake to the target, unlike the give-up
  // check, which wakes nobody.
  EXPECT_TRUE(take_wake(target));
}

TEST_F(Quota, PoolSizing) {
  struct Case {
    std::int64_t chunk, total, want_chunk, want_count;
  };
  // Here a chunk size of 0 or -3 falls back to 4194304, and the count is total / chunk: 10485760 /
  // 1048576 = 10. A total below one chunk, such as 100, divides to 0 and gives the default count
  // of 5.
  for (const Case& c : {Case{0, 0, 4194304, 5}, Case{1048576, 10485760, 1048576, 10},
                        Case{1048576, 100, 1048576, 5}, Case{-3, 4194304 * 3, 4194304, 3}}) {
    BufferPool pool(c.chunk, c.total, QuotaLimiter::create(0));
    EXPECT_EQ(pool.chunk_size(), c.want_chunk);
    EXPECT_EQ(pool.count(), c.want_count);
    EXPECT_EQ(pool.spare_chunks(), static_cast<std::size_t>(c.want_count));
  }
}

TEST_F(Quota, PoolAllocateAndDeallocate) {
  auto q = QuotaLimiter::create(1000);
  BufferPool pool(100, 200, q);  // 2 spare chunks
  auto a = run(pool.allocate());
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.capacity(), 100u);
  EXPECT_EQ(pool.spare_chunks(), 1u);
  auto b = run(pool.allocate());
  auto c = run(pool.allocate());  // pool empty: a fresh chunk
  EXPECT_EQ(c.capacity(), 100u);
  EXPECT_EQ(pool.spare_chunks(), 0u);
  EXPECT_EQ(q->used(), 0u);  // allocate touches no quota

  // No spare is left, so this is a fresh chunk, but unlike `allocate` it charges the full 100 to
  // the quota.
  auto d = run(pool.must_allocate());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(q->used(), 100u);
  d->append(std::string_view("payload"));
  // The whole chunk size is released, not the 7 bytes held, and the chunk becomes a spare.
  run(pool.deallocate(std::move(*d)));
  EXPECT_EQ(q->used(), 0u);
  EXPECT_EQ(pool.spare_chunks(), 1u);

  // Wrong capacity: dropped, nothing released.
  ASSERT_TRUE(q->try_reserve_with_primary(100, nullptr));
  run(pool.deallocate(Chunk::with_capacity(64)));
  EXPECT_EQ(q->used(), 100u);
  EXPECT_EQ(pool.spare_chunks(), 1u);

  // This chunk came from `allocate` and was never charged, yet `deallocate` releases 100 for it.
  // The 100 reserved by hand above balances that.
  run(pool.deallocate(std::move(a)));
  EXPECT_EQ(q->used(), 0u);
  EXPECT_EQ(pool.spare_chunks(), 2u);
  // Into a full pool: still releases its quota.
  ASSERT_TRUE(q->try_reserve_with_primary(100, nullptr));
  run(pool.deallocate(std::move(b)));
  EXPECT_EQ(q->used(), 0u);
  EXPECT_EQ(pool.spare_chunks(), 2u);
  // A reused chunk comes back empty.
  auto e = run(pool.allocate());
  EXPECT_EQ(e.size(), 0u);

  auto flag = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(q->try_reserve_with_primary(450, nullptr));
  EXPECT_TRUE(run(pool.try_allocate_with_primary(flag)).has_value() == false);  // 550 > 500
  // The same flag object now lifts the half limit: 450 + 100 = 550 passes against the full 1000.
  flag->store(true);
  EXPECT_TRUE(run(pool.try_allocate_with_primary(flag)).has_value());
  EXPECT_EQ(q->used(), 550u);
}

TEST_F(Quota, PoolUnderContentionStaysWithinQuota) {
  // Room for three charged chunks of 100, one more than the pool keeps spare, so sixteen tasks
  // compete both for quota and for spares.
  auto q = QuotaLimiter::create(300);
  BufferPool pool(100, 200, q);
  std::atomic<int> in_use{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 16; ++t) {
    tasks.push_back(rt->spawn([](BufferPool pool, std::atomic<int>& in_use,
                                 std::atomic<int>& peak) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto c = co_await pool.must_allocate();
        if (!c) co_return;
        const int now = in_use.fetch_add(1) + 1;
        int p = peak.load();
        // Raises the peak to `now` unless another task already stored more. A failed exchange
        // reloads `p`, so the loop ends once the stored peak is at least `now`.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        c->append(std::string_view("x"));
        // Must come before the chunk goes back. Afterwards another task could get the freed quota
        // and be counted while this one still was, pushing the peak above 3.
        in_use.fetch_sub(1);
        co_await pool.deallocate(std::move(*c));
      }
    }(pool, in_use, peak)));
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking().has_value());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(q->used(), 0u);
  EXPECT_EQ(q->wait_count(), 0);
  EXPECT_EQ(pool.spare_chunks(), 2u);
}

}  // namespace
}  // namespace qelnativeclient_core
