#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <qel_platform/process.hpp>
#include <qel_platform/runtime.hpp>
#include <set>
#include <thread>
#include <vector>

#include "async_test_util.hpp"

using namespace qel_platform;
using namespace qel_test;

namespace {

using Clock = std::chrono::steady_clock;

TEST(Runtime, ThreadCountsFollowOptionsAndDefaults) {
  auto rt = make_runtime(3);
  EXPECT_EQ(rt->worker_threads(), 3u);
  EXPECT_EQ(rt->blocking_threads(), 3u);
  auto dflt = Runtime::create();
  ASSERT_TRUE(dflt.has_value());
  const std::size_t cpus = available_parallelism();
  EXPECT_EQ((*dflt)->worker_threads(), cpus ? cpus : 16u);
  EXPECT_EQ((*dflt)->blocking_threads(), (*dflt)->worker_threads());
}

// A thread held to fewer CPUs than the machine has (taskset, a container's cpuset) sizes its
// runtimes by what it may use, not by the host.
TEST(Runtime, DefaultThreadsFollowTheAffinityMask) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_LE(available_parallelism(), static_cast<std::size_t>(CPU_COUNT(&all)));
  EXPECT_GE(available_parallelism(), 1u);
  if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU: no smaller mask to hold the thread to";
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++kept;
    }
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  const std::size_t held = available_parallelism();
  auto rt = Runtime::create();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_GE(held, 1u);
  EXPECT_LE(held, 2u);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ((*rt)->worker_threads(), held);
  EXPECT_EQ((*rt)->blocking_threads(), held);
}

TEST(Runtime, GlobalIsBuiltOnceAndShared) {
  std::shared_ptr<Runtime> a, b;
  std::thread t1([&] { a = Runtime::global(); });
  std::thread t2([&] { b = Runtime::global(); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  const std::size_t cpus = available_parallelism();
  EXPECT_EQ(a->worker_threads(), cpus ? cpus : 16u);
  auto v = a->block_on([]() -> asio::awaitable<int> { co_return 4; }());
  EXPECT_EQ(v, 4);
  a.reset();
  b.reset();
  EXPECT_EQ(Runtime::global()->block_on([]() -> asio::awaitable<int> { co_return 5; }()), 5);
}

TEST(Runtime, JoinReportsValueFailureAndCancellation) {
  auto rt = make_runtime(2);
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto ok = rt->spawn([]() -> asio::awaitable<std::string> { co_return "x"; }());
    auto threw = rt->spawn([]() -> asio::awaitable<int> {
      throw std::runtime_error("bad");
      co_return 1;
    }());
    auto never = std::make_shared<Notify>();
    auto stuck = rt->spawn([](auto n) -> asio::awaitable<void> { co_await n->notified(); }(never));
    EXPECT_EQ(co_await ok.join(), std::string("x"));
    EXPECT_EQ((co_await threw.join()).error(), make_error_code(AsyncErrc::task_failed));
    co_await sleep(10ms);
    EXPECT_FALSE(stuck.is_finished());
    stuck.abort();
    EXPECT_EQ((co_await stuck.join()).error(), make_error_code(AsyncErrc::cancelled));
    // Aborted before it ever ran.
    for (int i = 0; i < 20; ++i) {
      auto early =
          rt->spawn([](auto n) -> asio::awaitable<void> { co_await n->notified(); }(never));
      early.abort();
      EXPECT_EQ((co_await early.join()).error(), make_error_code(AsyncErrc::cancelled));
    }
  }());
  ASSERT_TRUE(r.has_value());
}

// A flag set before the wait, set while many threads sleep on it, never set, and freed by its
// waiter the moment the wait returns (the setter must not touch it after it published).
TEST(CompletionFlag, WakesEveryWaiterOnceAndOutlivesNothing) {
  {
    CompletionFlag f;
    f.set();
    EXPECT_TRUE(f.wait_for(0ns));
    f.wait();
    EXPECT_TRUE(f.is_set());
  }
  {
    CompletionFlag f;
    EXPECT_FALSE(f.wait_for(1ms));
    EXPECT_FALSE(f.is_set());
  }
  {
    CompletionFlag f;
    std::atomic<int> woken{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&] {
        f.wait();
        woken.fetch_add(1);
      });
    f.set();
    for (auto& t : ts) t.join();
    EXPECT_EQ(woken.load(), 6);
  }
  asio::thread_pool pool(3);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        auto f = std::make_unique<CompletionFlag>();
        int value = 0;  // written before set(), read after the wait
        asio::post(pool, [p = f.get(), &value, i] {
          value = i + 1;
          p->set();
        });
        if (i % 2) {
          f->wait();
        } else {
          while (!f->wait_for(20s)) {
          }
        }
        EXPECT_EQ(value, i + 1);
        f.reset();
      }
    });
  for (auto& t : ts) t.join();
  pool.join();
}

// Many short blocking calls from many threads, half of them ending before the caller sleeps
// and half after a hop through the runtime: each returns its own value, none is lost.
TEST(Runtime, ManyShortBlockOnsFromManyThreads) {
  auto rt = make_runtime(4);
  constexpr int kThreads = 16, kCalls = 500;
  std::atomic<long> sum{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const int want = t * kCalls + i;
        std::expected<int, std::error_code> got;
        if (i % 2) {
          got = rt->block_on([](int v) -> asio::awaitable<int> { co_return v; }(want));
        } else {
          got = rt->block_on([](int v) -> asio::awaitable<int> {
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return v;
          }(want));
        }
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, want);
        auto h = rt->spawn([](int v) -> asio::awaitable<int> { co_return v; }(want));
        auto joined = h.join_blocking();
        ASSERT_TRUE(joined.has_value());
        sum.fetch_add(*got + *joined);
      }
    });
  for (auto& t : ts) t.join();
  const long n = long{kThreads} * kCalls;
  EXPECT_EQ(sum.load(), n * (n - 1));
}

// A task that stays live until `gate` is cancelled, then gives the executor it ran on.
asio::awaitable<asio::any_io_executor> executor_after(CancellationToken gate) {
  auto ex = co_await asio::this_coro::executor;
  co_await gate.cancelled();
  co_return ex;
}

// Joins the tasks of executor_after: no two of them (all live at once) ran on one strand.
void expect_distinct_strands(std::vector<JoinHandle<asio::any_io_executor>>& hs) {
  std::vector<asio::any_io_executor> seen;
  for (auto& h : hs) {
    auto ex = h.join_blocking();
    ASSERT_TRUE(ex.has_value());
    for (auto& other : seen) EXPECT_FALSE(*ex == other) << "two live tasks on one strand";
    seen.push_back(*ex);
  }
}

// Finished tasks leave their strands to later ones, but no two live tasks ever share one, also
// while tasks end and start on other threads at the same time.
TEST(Runtime, LiveTasksNeverShareAStrand) {
  auto rt = make_runtime(4);
  std::atomic<bool> churning{true};
  std::thread churn([&] {
    while (churning.load())
      ASSERT_TRUE(rt->block_on([]() -> asio::awaitable<void> { co_return; }()).has_value());
  });
  for (int round = 0; round < 5; ++round) {
    CancellationToken gate;
    std::vector<JoinHandle<asio::any_io_executor>> hs;
    // Every task is live until all were started.
    for (int i = 0; i < 64; ++i) hs.push_back(rt->spawn(executor_after(gate)));
    gate.cancel();
    expect_distinct_strands(hs);
  }
  churning = false;
  churn.join();
}

// spawn_on runs a task on its starter's strand: the two take turns, the task is joined and
// aborted as any other, and the strand, not the task's own, is never handed to a later task
// while the starter (or another borrower) may still run on it. Any other executor: spawn.
TEST(Runtime, SpawnOnTakesTurnsOnTheStartersStrand) {
  auto rt = make_runtime(2);
  for (int round = 0; round < 50; ++round) {
    auto r = rt->spawn([](std::shared_ptr<Runtime> rt) -> asio::awaitable<bool> {
      auto here = co_await asio::this_coro::executor;
      auto h = rt->spawn_on(here, [](asio::any_io_executor here) -> asio::awaitable<bool> {
        auto ex = co_await asio::this_coro::executor;
        using Strand = asio::strand<asio::io_context::executor_type>;
        co_return ex == here&& ex.target<Strand>()->running_in_this_thread();
      }(here));
      auto stuck = rt->spawn_on(here, []() -> asio::awaitable<void> {
        Notify never;
        auto reg = never.register_waiter();
        co_await reg.wait();
      }());
      stuck.abort();
      const bool cancelled =
          (co_await stuck.join()).error() == make_error_code(AsyncErrc::cancelled);
      co_return (co_await h.join()).value_or(false) && cancelled;
    }(rt));
    ASSERT_TRUE(r.join_blocking().value_or(false)) << "round " << round;
  }
  // The strands the rounds left go to later tasks one each, here and on the workers.
  CancellationToken gate;
  std::vector<JoinHandle<asio::any_io_executor>> hs;
  for (int i = 0; i < 32; ++i) hs.push_back(rt->spawn(executor_after(gate)));
  // Appended to by the task below while this thread waits for it.
  auto inner =
      rt->spawn([](std::shared_ptr<Runtime> rt, CancellationToken gate,
                   std::vector<JoinHandle<asio::any_io_executor>>& hs) -> asio::awaitable<void> {
        for (int i = 0; i < 32; ++i) hs.push_back(rt->spawn(executor_after(gate)));
        co_return;
      }(rt, gate, hs));
  ASSERT_TRUE(inner.join_blocking().has_value());
  gate.cancel();
  expect_distinct_strands(hs);
  // Not a strand of this runtime: a strand of its own.
  asio::io_context other;
  auto h = rt->spawn_on(asio::any_io_executor(other.get_executor()),
                        [](std::shared_ptr<Runtime> rt) -> asio::awaitable<bool> {
                          co_return rt->in_worker_thread();
                        }(rt));
  EXPECT_TRUE(h.join_blocking().value_or(false));
}

TEST(Runtime, DroppedHandleDetachesTask) {
  auto rt = make_runtime(2);
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  {
    auto h = rt->spawn([](auto done) -> asio::awaitable<void> {
      co_await sleep(20ms);
      done->set_value();
    }(done));
  }
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

TEST(Runtime, BlockOnRefusesOnWorkersOfAnyRuntime) {
  auto rt = make_runtime(2);
  auto other = make_runtime(1);
  auto r = run(*rt, [rt = rt, other = other]() -> asio::awaitable<void> {
    EXPECT_TRUE(rt->in_worker_thread());
    EXPECT_EQ(Runtime::current(), rt);
    auto self = rt->block_on([]() -> asio::awaitable<int> { co_return 1; }());
    EXPECT_EQ(self.error(), make_error_code(AsyncErrc::on_runtime_worker));
    auto cross = other->block_on([]() -> asio::awaitable<int> { co_return 1; }());
    EXPECT_EQ(cross.error(), make_error_code(AsyncErrc::on_runtime_worker));
    co_return;
  }());
  ASSERT_TRUE(r.has_value());
  // A foreign thread may block; so may a blocking-pool thread.
  EXPECT_FALSE(rt->in_worker_thread());
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 2; }()), 2);
  auto nested = run(*rt, [rt = rt, other = other]() -> asio::awaitable<void> {
    // (The job is named first: g++ 12 destroys a capturing lambda written
    // inside a co_await expression twice.)
    auto job = rt->spawn_blocking(
        [other] { return other->block_on([]() -> asio::awaitable<int> { co_return 3; }()); });
    auto v = co_await job.join();
    CO_ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, 3);
  }());
  ASSERT_TRUE(nested.has_value());
}

TEST(Runtime, SpawnBlockingRunsOffTheWorkersAndReportsFailures) {
  auto rt = make_runtime(2);
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto on_worker = co_await rt->spawn_blocking([] { return Runtime::on_worker_thread(); }).join();
    EXPECT_EQ(on_worker, false);
    auto failed =
        co_await rt->spawn_blocking([]() -> int { throw std::runtime_error("io"); }).join();
    EXPECT_EQ(failed.error(), make_error_code(AsyncErrc::task_failed));
    // Two blocking threads: two calls overlap instead of queueing. Each waits for the other to
    // start; queued one after the other, the first would give up waiting.
    struct Meeting {
      std::mutex mu;
      std::condition_variable cv;
      int arrived = 0;
      bool meet() {
        std::unique_lock lk(mu);
        ++arrived;
        cv.notify_all();
        return cv.wait_for(lk, 10s, [&] { return arrived == 2; });
      }
    };
    auto meeting = std::make_shared<Meeting>();
    auto a = rt->spawn_blocking([meeting] { return meeting->meet(); });
    auto b = rt->spawn_blocking([meeting] { return meeting->meet(); });
    auto met_a = co_await a.join();
    auto met_b = co_await b.join();
    EXPECT_TRUE(met_a.has_value() && *met_a);
    EXPECT_TRUE(met_b.has_value() && *met_b);
  }());
  ASSERT_TRUE(r.has_value());
}

TEST(Runtime, SleepWaitsAndIsCancellable) {
  auto rt = make_runtime(2);
  auto r = run(*rt, []() -> asio::awaitable<void> {
    auto t0 = Clock::now();
    co_await sleep(30ms);
    EXPECT_GE(Clock::now() - t0, 30ms);
    t0 = Clock::now();
    EXPECT_FALSE(co_await finishes_within(sleep(10s), 10ms));
    EXPECT_LT(Clock::now() - t0, 5s);
  }());
  ASSERT_TRUE(r.has_value());
}

// A timer needs no descriptor of its own once the runtime is made: a process out of them still
// sleeps (a retry's back-off, say).
TEST(Runtime, TimersNeedNoNewDescriptor) {
  if (type_checks_need_descriptors()) GTEST_SKIP() << "the sanitizer needs descriptors";
  auto rt = make_runtime(2);
  OutOfDescriptors none;
  auto r = run(*rt, []() -> asio::awaitable<void> { co_await sleep(1ms); }());
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST(Runtime, IntervalLateTickPushesScheduleBack) {
  auto rt = make_runtime(2);
  auto r = run(*rt, []() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto t0 = Clock::now();
    Interval iv(ex, 100ms);
    co_await iv.tick();  // at once
    EXPECT_LT(Clock::now() - t0, 50ms);
    co_await iv.tick();  // one period later
    EXPECT_GE(Clock::now() - t0, 100ms);
    co_await sleep(250ms);  // miss two deadlines
    auto late = Clock::now();
    co_await iv.tick();  // the late tick comes at once...
    EXPECT_LT(Clock::now() - late, 50ms);
    auto after_late = Clock::now();
    co_await iv.tick();  // ...and the next one a full period after it, no burst
    EXPECT_GE(Clock::now() - after_late, 90ms);
  }());
  ASSERT_TRUE(r.has_value());
}

TEST(Runtime, DropCancelsStuckTasksAndNeverHangs) {
  auto rt = make_runtime(2);
  auto never = std::make_shared<Notify>();
  auto h = rt->spawn([](auto n) -> asio::awaitable<void> { co_await n->notified(); }(never));
  auto blocking = rt->spawn_blocking([] { std::this_thread::sleep_for(5s); });  // left behind
  std::this_thread::sleep_for(20ms);
  auto t0 = Clock::now();
  rt.reset();
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_EQ(h.join_blocking().error(), make_error_code(AsyncErrc::cancelled));
  blocking.detach();
}

TEST(Runtime, LastReferenceDroppedOnItsOwnWorker) {
  auto rt = make_runtime(2);
  std::promise<void> done;
  auto fut = done.get_future();
  auto h = rt->spawn(
      [](std::shared_ptr<Runtime> self, std::promise<void>* done) -> asio::awaitable<void> {
        co_await sleep(10ms);
        self.reset();  // may be the last reference: must not join this thread
        done->set_value();
      }(rt, &done));
  h.detach();
  rt.reset();
  EXPECT_EQ(fut.wait_for(5s), std::future_status::ready);
}

// The tasks of many threads (more than the registry has shards) are all cancelled at shutdown,
// and every thread's spawns are refused after it.
TEST(Runtime, ShutdownCancelsTheTasksOfManyThreads) {
  RuntimeOptions o;
  o.worker_threads = 2;
  o.shutdown_grace = 5s;
  auto rt = *Runtime::create(o);
  auto never = std::make_shared<Notify>();
  constexpr int kThreads = 40;
  std::vector<std::optional<JoinHandle<void>>> handles(kThreads);
  auto spawn_from_threads = [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        handles[i] =
            rt->spawn([](auto n) -> asio::awaitable<void> { co_await n->notified(); }(never));
      });
    }
    for (auto& t : threads) t.join();
  };
  spawn_from_threads();
  rt->shutdown();
  for (auto& h : handles)
    EXPECT_EQ(h->join_blocking().error(), make_error_code(AsyncErrc::cancelled));
  spawn_from_threads();
  for (auto& h : handles)
    EXPECT_EQ(h->join_blocking().error(), make_error_code(AsyncErrc::shut_down));
}

TEST(Runtime, SpawnAfterShutdownFailsFast) {
  auto rt = make_runtime(1);
  rt->shutdown();
  auto h = rt->spawn([]() -> asio::awaitable<int> { co_return 1; }());
  EXPECT_EQ(h.join_blocking().error(), make_error_code(AsyncErrc::shut_down));
  EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 1; }()).error(),
            make_error_code(AsyncErrc::shut_down));
  EXPECT_EQ(rt->spawn_blocking([] { return 1; }).join_blocking().error(),
            make_error_code(AsyncErrc::shut_down));
}

// Spawning while another thread shuts the runtime down: every task either
// runs or reports the shutdown, and cancellation never races the spawn
// (checked under ThreadSanitizer).
TEST(Runtime, SpawnRacingShutdown) {
  for (int round = 0; round < 20; ++round) {
    RuntimeOptions o;
    o.worker_threads = 2;
    o.shutdown_grace = 2s;
    auto rt = *Runtime::create(o);
    auto never = std::make_shared<Notify>();
    std::atomic<int> spawned{0};
    std::vector<JoinHandle<void>> handles;
    std::thread spawner([&] {
      for (;;) {
        auto h = rt->spawn([](auto n) -> asio::awaitable<void> { co_await n->notified(); }(never));
        ++spawned;
        bool refused = h.is_finished();
        handles.push_back(std::move(h));
        if (refused) break;
      }
    });
    while (spawned.load() < round * 5) std::this_thread::yield();
    rt->shutdown();
    spawner.join();
    for (auto& h : handles) {
      auto r = h.join_blocking();
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error() == make_error_code(AsyncErrc::cancelled) ||
                  r.error() == make_error_code(AsyncErrc::shut_down))
          << r.error().message();
    }
  }
}

// A completion handler parked outside the io_context (as the primitives and
// the HTTP engine park theirs) keeps the runtime's core alive: waking it
// after the runtime was dropped posts to a stopped io_context instead of a
// freed one.
TEST(Runtime, ParkedHandlerOutlivesTheRuntime) {
  struct Parked {
    std::mutex mu;
    detail::WakeHandler handler;
  };
  auto parked = std::make_shared<Parked>();
  RuntimeOptions o;
  o.worker_threads = 2;
  o.shutdown_grace = 50ms;
  auto rt = *Runtime::create(o);
  // A wait that ignores cancellation: only the parked handler ends it.
  auto h = rt->spawn([](std::shared_ptr<Parked> p) -> asio::awaitable<void> {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&p](auto handler) {
          std::lock_guard lk(p->mu);
          p->handler = detail::make_wake_handler(std::move(handler));
        },
        asio::use_awaitable);
  }(parked));
  for (;;) {
    std::lock_guard lk(parked->mu);
    if (parked->handler) break;
  }
  rt.reset();  // the task cannot unwind: it is left parked
  detail::WakeHandler wake;
  {
    std::lock_guard lk(parked->mu);
    wake = std::move(parked->handler);
  }
  wake(std::error_code{});  // must not touch freed memory
  wake = nullptr;           // the last reference: the core goes, and the task with it
  EXPECT_EQ(h.join_blocking().error(), make_error_code(AsyncErrc::cancelled));
}

// Jobs handed over from threads outside the workers (as completions from the HTTP driver or a
// blocking caller are) run on a worker, each thread's in the order it queued them, however the
// queueing races with the drains; a worker's own completions are not handed over.
TEST(Runtime, InjectedJobsRunOnAWorkerInQueueingOrder) {
  auto rt = make_runtime(3);
  auto anchor = detail::anchor_of_executor(rt->executor());
  ASSERT_TRUE(anchor);
  EXPECT_TRUE(detail::should_inject(anchor));
  constexpr int kThreads = 3;
  constexpr int kJobs = 2000;
  std::mutex mu;
  std::vector<std::vector<int>> seen(kThreads);
  int total = 0;
  bool off_worker = false;
  bool injects_on_worker = false;
  CompletionFlag all_ran;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        auto job = [&, t, i] {
          std::lock_guard lk(mu);
          off_worker |= !rt->in_worker_thread();
          injects_on_worker |= detail::should_inject(anchor);
          seen[t].push_back(i);
          if (++total == kThreads * kJobs) all_ran.set();
        };
        detail::inject(anchor, new detail::InjectedJobOf<decltype(job)>(std::move(job)),
                       rt->io_context());
      }
    });
  }
  for (auto& th : threads) th.join();
  all_ran.wait();
  std::lock_guard lk(mu);
  EXPECT_FALSE(off_worker);
  EXPECT_FALSE(injects_on_worker);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kJobs));
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
  }
}

// Every step of a task runs on one worker, also after wake-ups from a thread outside the runtime
// (as the HTTP driver's completions come), and the tasks one thread spawns in turn are dealt to
// every worker; tasks meanwhile keep each other going on all of them.
TEST(Runtime, ATaskStaysOnOneWorkerAndSpawnsReachEveryWorker) {
  constexpr std::size_t kWorkers = 4;
  constexpr int kTasks = 16;
  constexpr int kSteps = 20;
  auto rt = make_runtime(kWorkers);
  struct Record {
    std::mutex mu;
    std::vector<std::set<std::thread::id>> threads_of =
        std::vector<std::set<std::thread::id>>(kTasks);
    std::atomic<int> ended{0};
  };
  auto rec = std::make_shared<Record>();
  std::vector<std::shared_ptr<Notify>> wake;
  std::vector<JoinHandle<int>> handles;
  for (int i = 0; i < kTasks; ++i) {
    wake.push_back(std::make_shared<Notify>());
    handles.push_back(rt->spawn(
        [](std::shared_ptr<Notify> n, std::shared_ptr<Record> rec, int i) -> asio::awaitable<int> {
          for (int step = 0; step < kSteps; ++step) {
            {
              std::lock_guard lk(rec->mu);
              rec->threads_of[i].insert(std::this_thread::get_id());
            }
            auto reg = n->register_waiter();
            co_await reg.wait();
          }
          rec->ended.fetch_add(1);
          co_return i;
        }(wake.back(), rec, i)));
  }
  // Woken from this thread (no worker) until every task has ended.
  std::thread waker([&] {
    while (rec->ended.load() < kTasks) {
      for (auto& n : wake) n->notify_waiters();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kTasks; ++i) {
    auto r = handles[i].join_blocking();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, i);
  }
  waker.join();
  std::set<std::thread::id> used;
  std::lock_guard lk(rec->mu);
  for (int i = 0; i < kTasks; ++i) {
    EXPECT_EQ(rec->threads_of[i].size(), 1u) << "task " << i << " moved between workers";
    used.insert(rec->threads_of[i].begin(), rec->threads_of[i].end());
  }
  EXPECT_EQ(used.size(), kWorkers);
}

// A task woken and then aborted by the same thread from outside the workers sees the wake first
// (a worker told to stop and then aborted stops on its own), as posts to its strand would.
TEST(Runtime, AWakeFromOutsideStaysAheadOfAnAbortThatFollowsIt) {
  // One worker: a task run after the waiter's first step finds it parked.
  auto rt = make_runtime(1);
  for (int i = 0; i < 50; ++i) {
    auto stop = std::make_shared<Notify>();
    auto waiting = std::make_shared<CompletionFlag>();
    auto h = rt->spawn([](std::shared_ptr<Notify> stop,
                          std::shared_ptr<CompletionFlag> waiting) -> asio::awaitable<int> {
      auto reg = stop->register_waiter();
      waiting->set();
      co_await reg.wait();
      co_return 1;
    }(stop, waiting));
    waiting->wait();
    ASSERT_TRUE(rt->block_on([]() -> asio::awaitable<void> { co_return; }()));
    stop->notify_waiters();
    h.abort();
    auto r = h.join_blocking();
    ASSERT_TRUE(r) << "round " << i << ": " << r.error().message();
    EXPECT_EQ(*r, 1);
  }
}

// A job queued after the runtime stopped never runs; it is destroyed with the runtime's core.
TEST(Runtime, InjectedJobsLeftAtShutdownAreDroppedWithTheCore) {
  auto rt = make_runtime(1);
  auto anchor = detail::anchor_of_executor(rt->executor());
  ASSERT_TRUE(anchor);
  rt->shutdown();
  auto token = std::make_shared<int>(0);
  std::atomic<bool> ran{false};
  auto job = [&ran, token] { ran = true; };
  detail::inject(anchor, new detail::InjectedJobOf<decltype(job)>(std::move(job)),
                 rt->io_context());
  EXPECT_EQ(token.use_count(), 2);
  rt.reset();
  anchor.reset();
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(ran.load());
}

// block_on runs its task's first steps on the blocked thread, and every step that a thread of no
// runtime resumes; a step that a worker resumes runs on that worker. The blocked thread counts as
// one of the runtime's workers meanwhile, so the runtime's services (timers, spawn, of_executor)
// work from it as from a worker.
TEST(Runtime, BlockOnRunsTheTaskOnTheCallingThread) {
  auto rt = make_runtime(2);
  const auto caller = std::this_thread::get_id();
  auto from_outside = std::make_shared<Notify>();
  auto r = rt->block_on([](std::shared_ptr<Runtime> rt, std::thread::id caller,
                           std::shared_ptr<Notify> from_outside) -> asio::awaitable<int> {
    int steps = 0;
    auto here = [&](bool on_caller) {
      if (on_caller) {
        EXPECT_EQ(std::this_thread::get_id(), caller);
      }
      EXPECT_EQ(Runtime::current(), rt);
      ++steps;
    };
    here(true);
    EXPECT_EQ(Runtime::of_executor(co_await asio::this_coro::executor), rt);
    EXPECT_EQ(rt->block_on([]() -> asio::awaitable<int> { co_return 1; }()).error(),
              make_error_code(AsyncErrc::on_runtime_worker));
    // Completed from a thread of no runtime.
    auto reg = from_outside->register_waiter();
    std::thread t([from_outside] { from_outside->notify_waiters(); });
    co_await reg.wait();
    t.join();
    here(true);
    // Completed on a worker (a timer, a task that ended).
    co_await sleep(1ms);
    here(false);
    auto h = rt->spawn([]() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 2;
    }());
    auto joined = co_await h.join();
    EXPECT_EQ(joined.value_or(0), 2);
    here(false);
    co_return steps;
  }(rt, caller, from_outside));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 4);
  EXPECT_EQ(Runtime::current(), nullptr);
  EXPECT_FALSE(Runtime::on_worker_thread());
}

// What a block_on task leaves behind lives on: a task it spawned runs on after it returned, and
// work queued for its executor later runs on a worker, one at a time, in order.
TEST(Runtime, BlockOnLeavesItsSpawnsAndLaterWorkToTheRuntime) {
  auto rt = make_runtime(2);
  auto go = std::make_shared<Notify>();
  JoinHandle<int> left;
  auto ex = rt->block_on([](std::shared_ptr<Runtime> rt, std::shared_ptr<Notify> go,
                            JoinHandle<int>& left) -> asio::awaitable<asio::any_io_executor> {
    left = rt->spawn([](std::shared_ptr<Notify> go) -> asio::awaitable<int> {
      co_await go->notified();
      co_return 3;
    }(go));
    co_return co_await asio::this_coro::executor;
  }(rt, go, left));
  ASSERT_TRUE(ex.has_value());
  go->notify_one();
  EXPECT_EQ(left.join_blocking().value_or(0), 3);

  constexpr int kJobs = 100;
  std::vector<int> order;
  std::atomic<int> on_worker{0};
  std::atomic<int> concurrent{0};
  bool overlapped = false;
  CompletionFlag all_ran;
  for (int i = 0; i < kJobs; ++i)
    asio::post(*ex, [&, i] {
      if (concurrent.fetch_add(1) != 0) overlapped = true;
      if (rt->in_worker_thread()) ++on_worker;
      order.push_back(i);
      concurrent.fetch_sub(1);
      if (i == kJobs - 1) all_ran.set();
    });
  all_ran.wait();
  EXPECT_EQ(on_worker.load(), kJobs);
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), std::size_t{kJobs});
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(order[i], i);
}

// spawn_local from a block_on task starts the task in place and runs its steps on the blocked
// caller, a step completed from a thread of no runtime included; once the caller has left, the
// task runs on and is joined or aborted as any other. Elsewhere it is spawn.
TEST(Runtime, SpawnLocalRunsOnTheBlockedCaller) {
  auto rt = make_runtime(2);
  const auto caller = std::this_thread::get_id();
  auto outside = std::make_shared<Notify>();
  auto later = std::make_shared<Notify>();
  JoinHandle<int> left;
  JoinHandle<void> stuck;
  auto r =
      rt->block_on([](std::shared_ptr<Runtime> rt, std::thread::id caller,
                      std::shared_ptr<Notify> outside, std::shared_ptr<Notify> later,
                      JoinHandle<int>& left, JoinHandle<void>& stuck) -> asio::awaitable<bool> {
        bool started = false;
        auto reg = outside->register_waiter();
        auto h = rt->spawn_local(
            [](std::thread::id caller, bool& started, Notified reg) -> asio::awaitable<int> {
              started = true;
              EXPECT_EQ(std::this_thread::get_id(), caller);
              co_await reg.wait();
              EXPECT_EQ(std::this_thread::get_id(), caller);
              co_return 5;
            }(caller, started, std::move(reg)));
        const bool in_place = started;
        std::thread t([outside] { outside->notify_waiters(); });
        auto joined = co_await h.join();
        t.join();
        EXPECT_EQ(joined.value_or(0), 5);
        // These two outlive the block_on.
        auto reg2 = later->register_waiter();
        left = rt->spawn_local([](Notified reg) -> asio::awaitable<int> {
          co_await reg.wait();
          co_return 6;
        }(std::move(reg2)));
        stuck = rt->spawn_local([]() -> asio::awaitable<void> {
          Notify never;
          auto reg = never.register_waiter();
          co_await reg.wait();
        }());
        co_return in_place;
      }(rt, caller, outside, later, left, stuck));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
  later->notify_waiters();
  EXPECT_EQ(left.join_blocking().value_or(0), 6);
  stuck.abort();
  EXPECT_EQ(stuck.join_blocking().error(), make_error_code(AsyncErrc::cancelled));

  // Outside a block_on: on a worker.
  auto h = rt->spawn_local([](std::shared_ptr<Runtime> rt) -> asio::awaitable<bool> {
    co_return rt->in_worker_thread();
  }(rt));
  EXPECT_TRUE(h.join_blocking().value_or(false));
}

// A block_on task is cancelled at shutdown like a spawned one, on the blocked thread; the
// caller is released either way, also when the task's wait ignores the cancellation.
TEST(Runtime, ShutdownCancelsABlockOnTask) {
  for (bool cancellable : {true, false}) {
    RuntimeOptions o;
    o.worker_threads = 2;
    o.shutdown_grace = 100ms;
    auto rt = *Runtime::create(o);
    auto entered = std::make_shared<CompletionFlag>();
    // The handler of a wait that nothing completes or cancels; dropped at the end.
    std::move_only_function<void()> stuck;
    std::thread stopper([rt, entered] {
      entered->wait();
      rt->shutdown();
    });
    auto r = rt->block_on([](std::shared_ptr<CompletionFlag> entered, bool cancellable,
                             std::move_only_function<void()>* stuck) -> asio::awaitable<void> {
      if (cancellable) {
        Notify never;
        auto reg = never.register_waiter();
        entered->set();
        co_await reg.wait();
      } else {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
              *stuck = [h = std::move(handler)]() mutable { std::move(h)(); };
              entered->set();
            },
            asio::use_awaitable);
      }
    }(entered, cancellable, &stuck));
    stopper.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), make_error_code(cancellable ? AsyncErrc::cancelled : AsyncErrc::shut_down))
        << r.error().message();
    stuck = nullptr;
  }
}

// The caller of block_on_interruptible is asked whether to go on every slice, whether its task
// sleeps or its steps keep the caller busy, as a thread of no runtime (it may block_on itself);
// a "no" aborts the task, whose unwinding runs on the caller before the call fails as cancelled.
TEST(Runtime, BlockOnInterruptibleGivesUpWhenAsked) {
  auto rt = make_runtime(2);
  const auto caller = std::this_thread::get_id();
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "sleeping");
    int asked = 0;
    bool outside = true;
    auto keep_waiting = [&] {
      outside = outside && !Runtime::on_worker_thread() &&
                rt->block_on([]() -> asio::awaitable<int> { co_return 7; }()).value_or(0) == 7;
      return ++asked < 3;
    };
    int slept = 0;
    auto before_sleep = [&] { slept += asked == 0 ? 1 : 100; };
    std::thread::id unwound_on;
    int steps = 0;
    auto r = rt->block_on_interruptible(
        [](bool busy, std::thread::id& unwound_on, int& steps) -> asio::awaitable<int> {
          struct OnUnwind {
            std::thread::id& on;
            ~OnUnwind() { on = std::this_thread::get_id(); }
          } mark{unwound_on};
          if (busy) {
            while (!(co_await asio::this_coro::cancellation_state).cancelled()) {
              ++steps;
              co_await asio::post(asio::use_awaitable);
            }
          } else {
            Notify never;
            auto reg = never.register_waiter();
            co_await reg.wait();
          }
          co_return 1;
        }(busy, unwound_on, steps),
        keep_waiting, {.slice = 5ms, .unwind_for = std::nullopt}, before_sleep);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(slept, 1);  // once, before the first question
    EXPECT_EQ(r.error(), make_error_code(AsyncErrc::cancelled));
    EXPECT_EQ(asked, 3);
    EXPECT_TRUE(outside);
    EXPECT_EQ(unwound_on, caller);
    if (busy) {
      EXPECT_GT(steps, 0);
    }
  }
  // A task that ends before the first slice is never asked about; one that never waits does not
  // make its caller sleep.
  int asked = 0;
  auto ask = [&] { return ++asked, true; };
  bool slept = false;
  auto before_sleep = [&] { slept = true; };
  EXPECT_EQ(rt->block_on_interruptible([]() -> asio::awaitable<int> { co_return 2; }(), ask, {},
                                       before_sleep),
            2);
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(slept);
  EXPECT_FALSE(Runtime::on_worker_thread());
}

// A task that ignores its cancellation has `unwind_for` to end; then the caller leaves it to the
// runtime, where the rest of it runs.
TEST(Runtime, BlockOnInterruptibleLeavesASlowUnwindToTheRuntime) {
  auto rt = make_runtime(2);
  std::move_only_function<void()> stuck;
  CompletionFlag ended;
  bool ended_on_worker = false;
  auto no = [] { return false; };
  auto r = rt->block_on_interruptible(
      [](std::move_only_function<void()>& stuck, CompletionFlag& ended,
         bool& on_worker) -> asio::awaitable<void> {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [&](auto handler) {
              // Resumed through its executor, as an I/O completion would be.
              stuck = [h = std::move(handler)]() mutable { asio::post(std::move(h)); };
            },
            asio::use_awaitable);
        on_worker = Runtime::current() != nullptr && Runtime::on_worker_thread();
        ended.set();
      }(stuck, ended, ended_on_worker),
      no, {.slice = 1ms, .unwind_for = 20ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), make_error_code(AsyncErrc::cancelled));
  EXPECT_FALSE(ended.is_set());
  ASSERT_TRUE(stuck);
  stuck();
  ended.wait();
  EXPECT_TRUE(ended_on_worker);
}

TEST(Runtime, OfExecutorFindsTheRuntime) {
  auto rt = make_runtime(1);
  EXPECT_EQ(Runtime::of_executor(rt->executor()), rt);
  EXPECT_EQ(Runtime::of_executor(asio::make_strand(rt->executor())), rt);
  asio::io_context other;
  EXPECT_EQ(Runtime::of_executor(other.get_executor()), nullptr);
}

}  // namespace
