/*
 * Exercises the coroutine synchronisation primitives (notify, semaphore, mutex, reader-writer
 * lock, cancellation token) and race() on real worker threads, with most attention to what a
 * cancelled waiter leaves behind. A test hands one coroutine to run() and then checks that it
 * produced a result; the expectations themselves sit inside the coroutine. Helper tasks are
 * spawned from it and share state through pointers passed as arguments. Short sleeps give those
 * tasks time to reach their wait, so the steps around them depend on order. finishes_within()
 * serves both as a deadline and as the way to cancel a wait in progress.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <qel_platform/race.hpp>
#include <qel_platform/sync.hpp>
#include <vector>

#include "async_test_util.hpp"

using namespace qel_platform;
using namespace qel_test;

namespace {

// Gives each test its own runtime with four workers, so spawned tasks can truly run in parallel.
// Tests that need an exact order of steps build a one-worker runtime instead and do not use this
// fixture.
class Sync : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = make_runtime(4);
};

// ---------------------------------------------------------------------------
// Notify

TEST_F(Sync, NotifyWakeAllReachesRegistrationThatHasNotStartedWaiting) {
  auto r = run(*rt, []() -> asio::awaitable<bool> {
    Notify n;
    auto reg = n.register_waiter();
    n.notify_waiters();  // before wait(): must still count
    EXPECT_TRUE(reg.is_notified());
    co_return co_await finishes_within(reg.wait(), 5s);
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
}

// The 30ms limits prove a negative, so they are short and cost their full length on success; the
// 5s limits guard against a hang and normally end at once.
TEST_F(Sync, NotifyWakeAllIsNotRememberedButWakeOneIsRememberedOnce) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    Notify n;
    n.notify_waiters();
    EXPECT_FALSE(co_await finishes_within(n.notified(), 30ms)) << "wake-all was remembered";
    n.notify_one();
    n.notify_one();  // a second permit is not stored
    EXPECT_TRUE(co_await finishes_within(n.notified(), 5s));
    EXPECT_FALSE(co_await finishes_within(n.notified(), 30ms))
        << "two wake-one permits were stored";
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, NotifyWakeOneWakesOneWaiterAndWakeAllWakesEveryone) {
  // The closure is a temporary, and its captured rt lives in the closure, not in the coroutine
  // frame. It stays valid because run() finishes within the same full expression. The same pattern
  // in a spawned task would dangle, which is why spawned lambdas capture nothing and take
  // parameters.
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto n = std::make_shared<Notify>();
    auto woken = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> hs;
    std::vector<Notified> regs;
    // Registering here, before any task is spawned, means the wake-one below finds three waiters
    // however slowly the tasks start. Registering inside the tasks would make the count depend on
    // scheduling.
    for (int i = 0; i < 3; ++i) regs.push_back(n->register_waiter());
    for (auto& reg : regs)
      hs.push_back(
          rt->spawn([](Notified reg, std::shared_ptr<std::atomic<int>> w) -> asio::awaitable<void> {
            co_await reg.wait();
            ++*w;
          }(std::move(reg), woken)));
    n->notify_one();
    // Leaves time for a wrongly woken second task to raise the counter; checking at once could
    // miss it.
    co_await sleep(50ms);
    EXPECT_EQ(woken->load(), 1);
    n->notify_waiters();
    for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
    // One from the wake-one plus the two remaining registrations from the wake-all gives 3.
    EXPECT_EQ(woken->load(), 3);
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, NotifyCancelledWaiterLeavesAndUnusedWakeOneIsPassedOn) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    Notify n;
    // A cancelled wait must leave the queue: otherwise the wake-one below
    // would be spent on it instead of being stored.
    EXPECT_FALSE(co_await finishes_within(n.notified(), 10ms));
    n.notify_one();
    EXPECT_TRUE(co_await finishes_within(n.notified(), 5s))
        << "wake-one lost to a cancelled waiter";

    // A registration that received a wake-one and is dropped unused passes
    // it on to the next registration.
    auto first = n.register_waiter();
    // Registered after first, so the wake-one goes to first and second stays unnotified until it
    // is handed over.
    auto second = n.register_waiter();
    n.notify_one();
    EXPECT_TRUE(first.is_notified());
    EXPECT_FALSE(second.is_notified());
    // Assigning an empty registration drops the old one, which was notified but never waited on.
    // No new notify call happens between here and the next check, so second can only have got its
    // wake-up from this.
    first = Notified();
    EXPECT_TRUE(second.is_notified());
  }());
  ASSERT_TRUE(r.has_value());
}

// Register-before-check over many threads: a consumer that registers, checks
// a counter and waits must never miss the producer's wake-all.
TEST_F(Sync, NotifyNoLostWakeUpUnderContention) {
  static constexpr int kRounds = 3000;
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto n = std::make_shared<Notify>();
    auto ack = std::make_shared<Notify>();
    auto produced = std::make_shared<std::atomic<int>>(0);
    auto consumed = std::make_shared<std::atomic<int>>(0);
    auto consumer =
        rt->spawn([](auto n, auto ack, auto produced, auto consumed) -> asio::awaitable<void> {
          for (int i = 1; i <= kRounds; ++i) {
            for (;;) {
              // The order register, check, wait is what prevents a hang. Suppose round 5 checked
              // first and read 4: the producer could store 5 and notify before the registration
              // existed. A wake-all is not remembered, and the producer sends nothing more until
              // round 5 is acknowledged, so both sides would wait forever.
              auto reg = n->register_waiter();
              if (produced->load() >= i) break;
              co_await reg.wait();
            }
            // The counter must be stored before the notification, since a woken producer decides
            // by reading the counter and would otherwise go back to waiting.
            consumed->store(i);
            ack->notify_waiters();
          }
        }(n, ack, produced, consumed));
    for (int i = 1; i <= kRounds; ++i) {
      produced->store(i);
      n->notify_waiters();
      for (;;) {
        // Mirror image of the consumer's loop, with the same register-before-check order. The
        // producer starts round i + 1 only after round i is acknowledged, so each round opens the
        // race window afresh in both directions.
        auto reg = ack->register_waiter();
        if (consumed->load() >= i) break;
        co_await reg.wait();
      }
    }
    EXPECT_TRUE((co_await consumer.join()).has_value());
  }());
  ASSERT_TRUE(r.has_value());
}

// ---------------------------------------------------------------------------
// Semaphore

TEST_F(Sync, SemaphoreServesWaitersInArrivalOrderWithoutOvertaking) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto sem = std::make_shared<Semaphore>(2);
    auto freed_first = sem->try_acquire();
    auto held = sem->try_acquire();
    // gtest's ASSERT macros leave with a plain return, which a coroutine body does not allow,
    // hence the separate macro for checks that must stop the test.
    CO_ASSERT_TRUE(held.has_value());
    auto order = std::make_shared<std::vector<int>>();
    auto mu = std::make_shared<std::mutex>();
    std::vector<JoinHandle<void>> hs;
    // Request 1 needs just one permit, so it is the one that could slip past the head when a
    // single permit is free. Once both are free, request 0 takes 2 and returns them, request 1
    // takes 1, and the 1 left over is too few for request 2, which waits again.
    const std::uint64_t want[] = {2, 1, 2};
    for (int i = 0; i < 3; ++i) {
      hs.push_back(rt->spawn(
          [](auto sem, auto order, auto mu, int i, std::uint64_t n) -> asio::awaitable<void> {
            auto p = co_await sem->acquire(n);
            EXPECT_TRUE(p.has_value());
            {
              // The block ends the lock before the sleep. A std::mutex must be unlocked by the
              // thread that locked it, and a coroutine may resume on another worker after a
              // co_await.
              std::lock_guard lk(*mu);
              order->push_back(i);
            }
            co_await sleep(5ms);
          }(sem, order, mu, i, want[i])));
      co_await sleep(20ms);  // fix the arrival order
    }
    // One permit is free after this; the head wants two, so nobody may pass.
    freed_first.reset();
    co_await sleep(30ms);
    {
      std::lock_guard lk(*mu);
      EXPECT_TRUE(order->empty()) << "a later request overtook the waiting head";
    }
    held.reset();
    for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
    // The joins above have completed, so no task can still be appending to the vector.
    EXPECT_EQ(*order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(sem->available_permits(), 2u);
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, SemaphoreCloseReleasesWaitersAndPermitsOutliveIt) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto sem = std::make_unique<Semaphore>(1);
    auto p = co_await sem->acquire();
    CO_ASSERT_TRUE(p.has_value());
    // Takes a raw pointer, so this task has to be joined before the semaphore is destroyed further
    // down.
    auto waiter = rt->spawn([](Semaphore* s) -> asio::awaitable<bool> {
      co_return (co_await s->acquire()).has_value();
    }(sem.get()));
    co_await sleep(20ms);
    sem->close();
    auto got = co_await waiter.join();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got) << "a waiter got a permit from a closed semaphore";
    EXPECT_FALSE((co_await sem->acquire()).has_value());
    EXPECT_FALSE(sem->try_acquire().has_value());
    sem.reset();  // the permit outlives the semaphore
    // Giving back a permit whose semaphore is already gone must be harmless; the permit cannot
    // rely on the Semaphore object for its bookkeeping.
    p->release();
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, SemaphoreCancelledAcquireLosesNoPermit) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    Semaphore sem(2);
    auto a = sem.try_acquire(2);
    CO_ASSERT_TRUE(a.has_value());
    // Queued behind the holder, then cancelled.
    EXPECT_FALSE(co_await finishes_within(sem.acquire(2), 10ms));
    // A cancelled head must also let the requests behind it through.
    a.reset();
    // A cancelled request still in the queue would have been granted these two permits on release,
    // and the count would read 0.
    EXPECT_EQ(sem.available_permits(), 2u);
    auto b = sem.try_acquire(2);
    EXPECT_TRUE(b.has_value());
  }());
  ASSERT_TRUE(r.has_value());
}

// Granted, but the race was settled by the other branch before the acquire
// resumed: the permit must go back. One worker makes the order exact.
TEST(SyncOrder, AcquireGrantedThenCancelledGivesThePermitBack) {
  auto rt = make_runtime(1);
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto sem = std::make_shared<Semaphore>(1);
    auto held = sem->try_acquire();
    auto other = std::make_shared<Notify>();
    auto raced = rt->spawn([](auto sem, auto other) -> asio::awaitable<std::size_t> {
      auto v = co_await race(other->notified(), sem->acquire());
      co_return v.index();
    }(sem, other));
    // Lets the raced task start and queue both branches; without it the wake-all would come before
    // anyone had registered and be lost.
    co_await sleep(20ms);
    // The order of these two calls matters. The sole worker is busy with this coroutine until the
    // join, so the wake-up settles branch 0 first and the released permit is then granted to an
    // acquire that cannot resume in time to win.
    other->notify_waiters();
    held->release();
    auto winner = co_await raced.join();
    CO_ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(*winner, 0u);
    EXPECT_EQ(sem->available_permits(), 1u) << "a granted but cancelled acquire kept its permit";
  }());
  ASSERT_TRUE(r.has_value());
}

// Many tasks on many threads take permits, some cancelled while waiting or
// just after being granted; concurrency never exceeds the permits and every
// permit comes back.
// A request for more permits than exist could never be granted and would
// hold back everyone behind it: it gets nothing at once.
TEST_F(Sync, SemaphoreRefusesMoreThanItsPermits) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    Semaphore s(2);
    EXPECT_FALSE(co_await s.acquire(3));
    // Two exist and one is now held. Adding two makes 3 free, so the request for 3 that follows
    // can be granted at once; forgetting those 3 leaves only the held one in existence.
    auto one = co_await s.acquire(1);
    EXPECT_TRUE(one);
    s.add_permits(2);  // 4 in existence, 3 free
    auto three = co_await s.acquire(3);
    CO_ASSERT_TRUE(three);
    three->forget();  // 1 in existence, held
    // Refused rather than queued: with 1 permit in existence, even its release could not satisfy a
    // request for 2.
    EXPECT_FALSE(co_await s.acquire(2));
    // A waiter that can no longer be granted once permits are forgotten is
    // refused rather than left waiting.
    Semaphore t(2);
    // Leaves 1 held and 1 free out of 2, so the request for 2 below is still possible and has to
    // wait.
    auto held = t.try_acquire(1);
    auto ex = co_await asio::this_coro::executor;
    // The outer optional tells whether the acquire has finished, the inner one whether it got a
    // permit. Refusal is therefore outer set and inner empty, distinct from still waiting.
    auto waiting = std::make_shared<std::optional<std::optional<SemaphorePermit>>>();
    asio::co_spawn(
        ex, [&t, waiting]() -> asio::awaitable<void> { waiting->emplace(co_await t.acquire(2)); },
        asio::detached);
    co_await sleep(10ms);
    EXPECT_FALSE(waiting->has_value());
    // Drops the total from 2 to 1, which makes the queued request for 2 impossible to grant.
    held->forget();
    // Polls for at least half a second in total, so a waiter that is never refused fails the check
    // below instead of hanging the test.
    for (int i = 0; i < 500 && !waiting->has_value(); ++i) co_await sleep(1ms);
    CO_ASSERT_TRUE(waiting->has_value());
    EXPECT_FALSE(waiting->value().has_value());
  }());
  ASSERT_TRUE(r.has_value());
}

// Runs 16 tasks of 150 rounds against 3 permits. Every third round per task has a time limit, 50
// of 150, so 800 of the 2400 acquires may be cancelled while queued, just after the grant or while
// holding.
TEST_F(Sync, SemaphoreStressKeepsBoundAndLeaksNothing) {
  static constexpr std::uint64_t kPermits = 3;
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto sem = std::make_shared<Semaphore>(kPermits);
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto peak = std::make_shared<std::atomic<int>>(0);
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < 16; ++t) {
      hs.push_back(rt->spawn([](auto sem, auto inside, auto peak, int t) -> asio::awaitable<void> {
        for (int i = 0; i < 150; ++i) {
          auto work = [&]() -> asio::awaitable<void> {
            auto p = co_await sem->acquire();
            if (!p) co_return;
            // Lowers the count on every way out, including cancellation during the sleep.
            struct Leave {
              std::atomic<int>& c;
              ~Leave() { --c; }
            };
            int now = ++*inside;
            // Declared after p, so it is destroyed before p. The count must drop before the permit
            // goes back; in the opposite order another task could enter first and push the count
            // to 4 with only 3 permits out.
            Leave leave{*inside};
            int old = peak->load();
            // Raises peak to now unless it is already as high. A failed exchange reloads old: with
            // now 2 and old 1, if another task has just stored 3, old becomes 3 and the loop ends
            // without lowering the peak.
            while (now > old && !peak->compare_exchange_weak(old, now)) {
            }
            if ((i + t) % 4 == 0) co_await sleep(std::chrono::microseconds(50));
          };
          if ((i + t) % 3 == 0)
            co_await finishes_within(work(), std::chrono::microseconds(20 * (i % 5)));
          else
            co_await work();
        }
      }(sem, inside, peak, t)));
    }
    for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
    EXPECT_LE(peak->load(), static_cast<int>(kPermits));
    EXPECT_EQ(sem->available_permits(), kPermits) << "permits leaked";
  }());
  ASSERT_TRUE(r.has_value());
}

// ---------------------------------------------------------------------------
// Mutex and RwLock

TEST_F(Sync, MutexExcludesAcrossAwaitsAndCancelledLockTakesNothing) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto mu = std::make_shared<Mutex>();
    auto value = std::make_shared<long>(0);
    std::vector<JoinHandle<void>> hs;
    for (int t = 0; t < 8; ++t)
      hs.push_back(rt->spawn([](auto mu, auto value) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          auto g = co_await mu->lock();
          long v = *value;
          // Forces a suspension between the read and the write while the guard is held. If the
          // lock did not exclude others here, two tasks could read the same value and one
          // increment would be lost, leaving the total below 800.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          *value = v + 1;
        }
      }(mu, value)));
    for (auto& h : hs) EXPECT_TRUE((co_await h.join()).has_value());
    EXPECT_EQ(*value, 800);

    auto g = mu->try_lock();
    CO_ASSERT_TRUE(g.has_value());
    EXPECT_FALSE(co_await finishes_within(mu->lock(), 10ms));
    g.reset();
    EXPECT_TRUE(mu->try_lock().has_value()) << "a cancelled lock() kept the mutex";
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, RwLockReadersShareAndWaitingWriterHoldsBackLaterReaders) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto lock = std::make_shared<RwLock>();
    auto r1 = co_await lock->read();
    auto r2 = lock->try_read();
    EXPECT_TRUE(r2.has_value()) << "readers must share";
    auto wrote = std::make_shared<std::atomic<bool>>(false);
    auto writer = rt->spawn([](auto lock, auto wrote) -> asio::awaitable<void> {
      auto w = co_await lock->write();
      wrote->store(true);
      co_await sleep(20ms);
    }(lock, wrote));
    co_await sleep(20ms);
    EXPECT_FALSE(wrote->load());
    // Only readers hold the lock at this point, so the refusal comes from the queued writer alone.
    EXPECT_FALSE(lock->try_read().has_value()) << "a reader overtook the waiting writer";
    EXPECT_FALSE(co_await finishes_within(lock->read(), 10ms));
    // Both read guards have to go before the writer can enter: r1 is a plain guard and is emptied
    // by assignment, r2 is an optional and is reset.
    r1 = RwLockGuard();
    r2.reset();
    auto late = co_await lock->read();  // after the writer
    EXPECT_TRUE(wrote->load());
    EXPECT_TRUE((co_await writer.join()).has_value());
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, RwLockCancelledWriterLetsReadersBehindItThrough) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto lock = std::make_shared<RwLock>();
    // r1 stays held to the end of the test, so the writer can never be granted and the reader can
    // only get through because the writer left the queue.
    auto r1 = co_await lock->read();
    auto writer = rt->spawn(
        [](auto lock) -> asio::awaitable<void> { auto w = co_await lock->write(); }(lock));
    co_await sleep(20ms);
    auto reader =
        rt->spawn([](auto lock) -> asio::awaitable<void> { auto g = co_await lock->read(); }(lock));
    co_await sleep(20ms);
    EXPECT_FALSE(reader.is_finished());
    writer.abort();
    EXPECT_EQ((co_await writer.join()).error(), make_error_code(AsyncErrc::cancelled));
    EXPECT_TRUE(co_await finishes_within(reader.join(), 5s))
        << "reader stuck behind a cancelled writer";
    EXPECT_TRUE(lock->try_read().has_value());
  }());
  ASSERT_TRUE(r.has_value());
}

// ---------------------------------------------------------------------------
// CancellationToken

TEST_F(Sync, CancellationTokenWakesWaitersAndStaysCancelled) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    CancellationToken tok;
    // Copies share one state: cancelling tok below has to wake a waiter on the copy.
    auto copy = tok;
    auto waiter = rt->spawn(copy.cancelled());
    co_await sleep(10ms);
    EXPECT_FALSE(waiter.is_finished());
    tok.cancel();
    EXPECT_TRUE(co_await finishes_within(waiter.join(), 5s));
    EXPECT_TRUE(copy.is_cancelled());
    // A wait begun after the cancellation must complete as well, not just the one already pending.
    EXPECT_TRUE(co_await finishes_within(copy.cancelled(), 5s));
  }());
  ASSERT_TRUE(r.has_value());
}

// ---------------------------------------------------------------------------
// race

TEST_F(Sync, RaceReturnsFirstAndCancelledLoserReleasesWhatItHeld) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    auto sem = std::make_shared<Semaphore>(1);
    auto never = std::make_shared<Notify>();
    auto loser = [](auto sem, auto never) -> asio::awaitable<int> {
      auto p = co_await sem->acquire();
      co_await never->notified();  // holds the permit forever
      co_return 1;
    };
    auto winner = []() -> asio::awaitable<std::string> {
      co_await sleep(20ms);
      co_return "done";
    };
    auto v = co_await race(loser(sem, never), winner());
    CO_ASSERT_TRUE(v.index() == 1u);
    EXPECT_EQ(std::get<1>(v), "done");
    // Checked straight after race() returns, so the loser must have been unwound by then, not
    // merely asked to stop.
    EXPECT_EQ(sem->available_permits(), 1u) << "loser kept its permit";
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, RaceStartsBranchesInRandomOrder) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    auto ready = []() -> asio::awaitable<void> { co_return; };
    int wins[3] = {0, 0, 0};
    // All three branches are ready, so the one started first wins. A fixed starting order would
    // leave two of the counters at 0 after 200 races.
    for (int i = 0; i < 200; ++i) ++wins[(co_await race(ready(), ready(), ready())).index()];
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);
    EXPECT_GT(wins[2], 0);
  }());
  ASSERT_TRUE(r.has_value());
}

// Polled in place: a branch that is ready settles the race before the next one is started, on
// the caller's strand, without handing anything to the scheduler (a handler queued before the
// race has not run when it returns). A branch that has to wait runs on the caller's strand too.
TEST(SyncOrder, RaceSettlesAReadyBranchInPlaceOnTheCallersStrand) {
  auto rt = make_runtime(1);
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto started = std::make_shared<int>(0);
    auto ready = [](std::shared_ptr<int> n) -> asio::awaitable<int> {
      ++*n;
      co_return 7;
    };
    int wins[2] = {0, 0};
    bool queued_ran = false;
    // With one worker, this handler can run only once the test coroutine gives the worker up, so
    // the flag reveals whether any of the races below did.
    asio::post(rt->io_context(), [&queued_ran] { queued_ran = true; });
    for (int i = 0; i < 200; ++i) {
      auto v = co_await race(ready(started), ready(started));
      ++wins[v.index()];
      EXPECT_EQ(v.index() == 0 ? std::get<0>(v) : std::get<1>(v), 7);
    }
    EXPECT_FALSE(queued_ran) << "a race of ready branches waited for the scheduler";
    // Each race has two ready branches; starting both would have counted 400.
    EXPECT_EQ(*started, 200) << "a branch after the ready one was started";
    EXPECT_GT(wins[0], 0);
    EXPECT_GT(wins[1], 0);

    auto outer = co_await asio::this_coro::executor;
    auto same_strand = [](asio::any_io_executor outer) -> asio::awaitable<bool> {
      // The sleep forces a real suspension, so the executor compared next is the one the branch
      // resumes on.
      co_await sleep(1ms);
      co_return (co_await asio::this_coro::executor) == outer;
    };
    auto never = std::make_shared<Notify>();
    auto w = co_await race(same_strand(outer), never->notified());
    CO_ASSERT_TRUE(w.index() == 0u);
    EXPECT_TRUE(std::get<0>(w)) << "a waiting branch left the caller's strand";
    // A race as a branch of a race; the losers unwound and left their queues.
    auto nested = co_await race(race(never->notified(), ready(started)), never->notified());
    // The inner race is won by its own second branch, but the outer index only says which outer
    // branch finished, hence 0.
    EXPECT_EQ(nested.index(), 0u);
    never->notify_one();  // stored as a permit only when no cancelled waiter is left queued
    EXPECT_TRUE(co_await finishes_within(never->notified(), 5s));
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Sync, RaceRethrowsWinnerFailureAndParentCancelReachesBranches) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto boom = []() -> asio::awaitable<int> {
      throw std::runtime_error("boom");
      // Not reached, but the keyword makes this lambda a coroutine. Without it the exception would
      // leave the call boom() itself, before race() had any branches to run.
      co_return 0;
    };
    // Whichever branch starts first, the failure settles the race and the
    // long sleep is cancelled.
    auto t0 = std::chrono::steady_clock::now();
    // Repeats so that both starting orders are likely to occur. A single sleep left to run would
    // take 5s and break the 2s bound for the whole loop.
    for (int i = 0; i < 20; ++i) {
      bool thrown = false;
      try {
        co_await race(boom(), sleep(5s));
      } catch (const std::runtime_error&) {
        thrown = true;
      }
      EXPECT_TRUE(thrown);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "a losing branch was not cancelled";

    auto sem = std::make_shared<Semaphore>(1);
    auto held = sem->try_acquire();
    auto never = std::make_shared<Notify>();
    auto parent = rt->spawn([](auto sem, auto never) -> asio::awaitable<void> {
      co_await race(sem->acquire(), never->notified());
    }(sem, never));
    // Lets both branches queue first, so that the abort hits a race that is truly waiting.
    co_await sleep(20ms);
    parent.abort();
    auto res = co_await parent.join();
    EXPECT_EQ(res.error(), make_error_code(AsyncErrc::cancelled));
    // An acquire left in the queue would take this permit and the count below would be 0.
    held->release();
    EXPECT_EQ(sem->available_permits(), 1u) << "a cancelled branch still queued for a permit";
  }());
  ASSERT_TRUE(r.has_value());
}

}  // namespace
