#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/detail/timer_scheduler.hpp>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <qel_platform/runtime.hpp>
#include <thread>
#include <vector>

#include "process_internal.hpp"

namespace qel_platform {

namespace detail {

namespace {
thread_local RuntimeCore* tl_core = nullptr;  // runtime whose worker this is
thread_local CallerLoop* tl_loop = nullptr;   // loop this thread runs in block_on
thread_local const void* tl_pool = nullptr;   // blocking pool whose thread this is

void name_thread(const std::string& prefix, std::size_t index) {
  std::string name = prefix.substr(0, 10) + "-" + std::to_string(index);
  name.resize(std::min<std::size_t>(name.size(), 15));
  pthread_setname_np(pthread_self(), name.c_str());
}

std::size_t default_threads() {
  const std::size_t n = available_parallelism();
  return n == 0 ? 16 : n;
}
}  // namespace

// The running tasks of a runtime, in shards that each have their own lock: the threads that
// start and end tasks at once (callers blocked in block_on, each with a task or two per call)
// mostly take different locks. A thread registers its tasks in the shard it was given first; a
// task leaves the shard it joined, from whatever thread ends it.
struct TaskRegistry {
  struct alignas(64) Shard {
    std::mutex mu;
    std::condition_variable cv;
    // The running tasks, linked through JoinStateBase::registry_prev/next.
    JoinStateBase* first = nullptr;
    JoinStateBase* last = nullptr;
    bool closed = false;
    // Strands of finished tasks, given to the next tasks: making a strand allocates it and takes
    // the lock of every strand of the io_context, twice over its life. One list per lane (a
    // strand runs where its io_context does); kept only while the io_contexts they belong to
    // live (`keeps_strands`).
    std::vector<std::vector<asio::strand<asio::io_context::executor_type>>> spare_strands;
    bool keeps_strands = true;

    bool empty() const { return first == nullptr; }
    void link(JoinStateBase& t) {
      t.registry_prev = last;
      t.registry_next = nullptr;
      (last ? last->registry_next : first) = &t;
      last = &t;
    }
    void unlink(JoinStateBase& t) {
      (t.registry_prev ? t.registry_prev->registry_next : first) = t.registry_next;
      (t.registry_next ? t.registry_next->registry_prev : last) = t.registry_prev;
      t.registry_prev = nullptr;
      t.registry_next = nullptr;
    }
  };
  static constexpr std::size_t kShards = 16;
  // The spare strands of all shards together stay below this.
  static constexpr std::size_t kMaxSpareStrands = 1024;
  static constexpr std::size_t kMaxSpareStrandsPerShard = kMaxSpareStrands / kShards;
  std::array<Shard, kShards> shards;
  // The lanes' io_contexts, in lane order (set before any task registers): which list a spare
  // strand goes back to.
  std::vector<const asio::execution_context*> lane_contexts;
  std::size_t spare_per_lane = kMaxSpareStrandsPerShard;

  // The lane whose io_context `ctx` is; lane_contexts.size() for none.
  std::size_t lane_of(const asio::execution_context& ctx) const noexcept {
    std::size_t i = 0;
    while (i < lane_contexts.size() && lane_contexts[i] != &ctx) ++i;
    return i;
  }

  // The calling thread's shard: threads are dealt the shards in turn as they first ask.
  static std::uint32_t shard_of_this_thread() {
    static std::atomic<std::uint32_t> next{0};
    thread_local const std::uint32_t mine =
        next.fetch_add(1, std::memory_order_relaxed) % static_cast<std::uint32_t>(kShards);
    return mine;
  }
};

// ---------------------------------------------------------------------------
// BlockingPool

BlockingPool::~BlockingPool() {
  // Only threads left behind (stuck, or ending right now) can remain.
  for (auto& [i, t] : handles_)
    if (t.joinable()) t.detach();
}

bool BlockingPool::submit(std::move_only_function<void()> job) {
  std::unique_lock lk(mu_);
  if (stopped_) return false;
  jobs_.push_back(std::move(job));
  cv_.notify_one();
  // Every queued job needs an idle thread to take it; start one if not.
  if (jobs_.size() > idle_ && threads_ < max_) {
    std::size_t index = started_++;
    try {
      handles_.emplace(index,
                       std::thread([self = shared_from_this(), index] { self->run(index); }));
      ++threads_;
    } catch (const std::system_error&) {
      // The job stays queued; a running thread will take it.
      if (threads_ == 0) {
        auto j = std::move(jobs_.back());
        jobs_.pop_back();
        lk.unlock();
        return false;
      }
    }
  }
  return true;
}

void BlockingPool::stop() {
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped.swap(jobs_);
  }
  cv_.notify_all();
  // Dropping the queued jobs completes their handles with `shut_down`.
}

bool BlockingPool::wait_exit(std::chrono::steady_clock::time_point deadline) {
  std::vector<std::thread> joinable;
  bool all = false;
  {
    std::unique_lock lk(mu_);
    std::size_t self = tl_pool == this ? 1 : 0;
    all = exit_cv_.wait_until(lk, deadline, [&] { return threads_ <= self; });
    for (std::size_t i : exited_) {
      auto it = handles_.find(i);
      if (it == handles_.end()) continue;
      if (it->second.get_id() != std::this_thread::get_id())
        joinable.push_back(std::move(it->second));
      handles_.erase(it);
    }
    exited_.clear();
  }
  // These threads have left their loop: joining them only waits for their
  // thread-exit destructors.
  for (auto& t : joinable) t.join();
  return all;
}

void BlockingPool::run(std::size_t index) {
  tl_pool = this;
  name_thread(name_ + "-b", index);
  std::unique_lock lk(mu_);
  for (;;) {
    while (jobs_.empty() && !stopped_) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
    }
    if (stopped_) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    job();
    job = nullptr;
    lk.lock();
  }
  --threads_;
  exited_.push_back(index);
  tl_pool = nullptr;
  exit_cv_.notify_all();
}

// ---------------------------------------------------------------------------
// RuntimeCore

// Tells a runtime's io_context apart from other execution contexts and
// leads from it back to the core.
struct RuntimeAnchorService : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit RuntimeAnchorService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx) {}
  void shutdown() override {}
  std::weak_ptr<RuntimeCore> core;  // set before any thread runs the context
};
asio::execution_context::id RuntimeAnchorService::id;

// One worker thread and the io_context it alone runs. A task's strand belongs to one lane, so
// every step of the task, and every completion handed to it from another thread, runs on that
// lane's thread: what a task touches stays in one core's cache instead of moving to whichever
// worker of a shared queue is idle. A new task goes to a lane whose worker waits for work, when
// one does, else to the lanes in turn.
struct Lane {
  explicit Lane(std::size_t i) : index(i), io(1) {}

  // Queues a job from outside this lane's thread; the first job of a batch posts the drain that
  // runs them all.
  void inject(InjectedJob* job) {
    bool post = false;
    {
      std::lock_guard lk(inject_mu);
      (inject_tail ? inject_tail->next : inject_head) = job;
      inject_tail = job;
      if (!drain_pending) drain_pending = post = true;
    }
    if (post) asio::post(io, [this] { drain_injected(); });
  }

  // Runs the queued jobs, oldest first, on the lane's thread. A job defers its completion, so
  // the completions queue up on this thread and run once the drain returns. One drain runs at a
  // time, so jobs run in the order they were queued; jobs queued meanwhile get a drain of their
  // own once this one is done.
  void drain_injected() {
    InjectedJob* job = nullptr;
    {
      std::lock_guard lk(inject_mu);
      job = std::exchange(inject_head, nullptr);
      inject_tail = nullptr;
    }
    // Also when a job throws (it only defers its completion: out of memory),
    // the ones after it go back to the front of the queue.
    struct Finish {
      Lane* lane;
      InjectedJob*& rest;
      ~Finish() {
        bool again = false;
        {
          std::lock_guard lk(lane->inject_mu);
          if (rest) {
            InjectedJob* last = rest;
            while (last->next) last = last->next;
            last->next = lane->inject_head;
            if (!lane->inject_head) lane->inject_tail = last;
            lane->inject_head = std::exchange(rest, nullptr);
          }
          again = lane->inject_head != nullptr;
          if (!again) lane->drain_pending = false;
        }
        if (again) asio::post(lane->io, [l = lane] { l->drain_injected(); });
      }
    } finish{this, job};
    while (job) {
      std::unique_ptr<InjectedJob> owned(std::exchange(job, job->next));
      owned->run();
    }
  }

  // Jobs whose drain never ran (the runtime stopped first), dropped while the io_context they
  // hold work on still exists.
  void drop_injected() {
    InjectedJob* job = inject_head;
    inject_head = inject_tail = nullptr;
    while (job) delete std::exchange(job, job->next);
  }

  const std::size_t index;
  // Run by one thread: the concurrency hint lets a handler's posts stay on that thread's own
  // queue (still locked against posts from other threads).
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  // Jobs queued by inject, linked through InjectedJob::next (under inject_mu).
  std::mutex inject_mu;
  InjectedJob* inject_head = nullptr;
  InjectedJob* inject_tail = nullptr;
  bool drain_pending = false;  // a drain is posted or running
  // Set by the lane's worker when it has run everything ready and waits; the next task dealt
  // clears it and goes here (one task per wait, so a burst of spawns does not all fall on the
  // one idle lane). A lane starts waiting: its worker, once started, runs what it was given.
  // Its own cache line: every spawn reads it.
  alignas(64) std::atomic<bool> idle{true};
};

namespace {
thread_local Lane* tl_lane = nullptr;  // the lane this worker thread runs
// The lane the calling thread deals its next task to: the threads start at different lanes.
std::size_t next_lane_of_this_thread(std::size_t lanes) {
  static std::atomic<std::size_t> seed{0};
  thread_local std::size_t next = seed.fetch_add(1, std::memory_order_relaxed);
  return next++ % lanes;
}
}  // namespace

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore>, public ProcessMember {
 public:
  explicit RuntimeCore(const RuntimeOptions& o)
      : workers(o.worker_threads ? o.worker_threads : default_threads()),
        registry(std::make_shared<TaskRegistry>()),
        pool(std::make_shared<BlockingPool>(o.blocking_threads ? o.blocking_threads : workers,
                                            o.thread_name)),
        name(o.thread_name),
        grace(o.shutdown_grace),
        generation(fork_generation()) {
    lanes.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      lanes.push_back(std::make_unique<Lane>(i));
      registry->lane_contexts.push_back(&lanes.back()->io);
    }
    registry->spare_per_lane =
        std::max<std::size_t>(2, TaskRegistry::kMaxSpareStrandsPerShard / workers);
    for (auto& shard : registry->shards) shard.spare_strands.resize(workers);
  }

  ~RuntimeCore() override {
    {
      // The spare strands go while their io_contexts are still there.
      for (auto& shard : registry->shards) {
        std::lock_guard lk(shard.mu);
        shard.keeps_strands = false;
        shard.spare_strands.clear();
      }
    }
    // Reached with threads still attached only when the last reference was
    // dropped by a worker on its way out.
    for (auto& t : threads)
      if (t.joinable()) t.detach();
    for (auto& lane : lanes) lane->drop_injected();
  }

  // The lane whose io_context `ctx` is; null for another context. Mostly asked on a worker about
  // its own lane (a task parking its handler): that is answered without the walk over the lanes.
  Lane* lane_of(const asio::execution_context& ctx) const noexcept {
    if (tl_lane && &tl_lane->io == &ctx && tl_lane->index < lanes.size() &&
        lanes[tl_lane->index].get() == tl_lane)
      return tl_lane;
    const std::size_t i = registry->lane_of(ctx);
    return i < lanes.size() ? lanes[i].get() : nullptr;
  }
  // The lane the calling thread's next task goes to: the first waiting one from the thread's turn
  // on, else the one whose turn it is. A lane that waits while the others have tasks queued gets
  // the next task, as a shared queue would give it to its idle worker.
  Lane& next_lane() noexcept {
    const std::size_t n = lanes.size();
    const std::size_t turn = next_lane_of_this_thread(n);
    for (std::size_t k = 0; k < n; ++k) {
      Lane& l = *lanes[(turn + k) % n];
      if (l.idle.load(std::memory_order_relaxed) &&
          l.idle.exchange(false, std::memory_order_relaxed))
        return l;
    }
    return *lanes[turn];
  }
  // The calling thread's own lane, the same for all its calls.
  Lane& home_lane() noexcept {
    static std::atomic<std::size_t> seed{0};
    thread_local const std::size_t home = seed.fetch_add(1, std::memory_order_relaxed);
    return *lanes[home % lanes.size()];
  }

  // Queues a job from outside the workers for the lane of `where`, the context the job completes
  // on (any lane for another context).
  void inject(InjectedJob* job, const asio::execution_context& where) {
    Lane* lane = lane_of(where);
    (lane ? *lane : next_lane()).inject(job);
  }

  // In a forked child the core of a parent's runtime is never destroyed:
  // its io_context holds the parent's epoll and event descriptors, and its
  // locks may have been held by threads that do not exist here.
  static void destroy(RuntimeCore* c) {
    if (made_before_fork(c->generation)) {
      keep_forever(c);
      return;
    }
    delete c;
  }

  std::error_code start() {
    // Timers wait in the io_context's reactor, which holds descriptors of its own (an epoll set,
    // an eventfd, a timerfd). Asio makes it with the first timer: in a process out of
    // descriptors that throws inside the handler asking for the timer (a retry's back-off), and
    // the task and everyone waiting on it are lost. Made here, such a process fails to make the
    // runtime instead, and no timer needs a descriptor later. (The workers start waiting in it
    // only once a timer is used, as before.)
    try {
      for (auto& lane : lanes) asio::use_service<asio::detail::timer_scheduler>(lane->io);
    } catch (const std::system_error& e) {
      return e.code();
    }
    for (auto& lane : lanes) {
      asio::use_service<RuntimeAnchorService>(lane->io).core = weak_from_this();
      lane->work.emplace(asio::make_work_guard(lane->io));
    }
    threads.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i) {
      try {
        std::lock_guard lk(mu);
        threads.emplace_back([self = shared_from_this(), i] { self->run_worker(i); });
        ++running;
      } catch (const std::system_error& e) {
        shutdown();
        return e.code();
      }
    }
    return {};
  }

  void run_worker(std::size_t index) {
    tl_core = this;
    Lane& lane = *lanes[index];
    tl_lane = &lane;
    name_thread(name, index);
    for (;;) {
      try {
        // Runs what is ready; with nothing left, marks the lane waiting and blocks for the next
        // handler. Zero from run_one: the io_context was stopped.
        for (;;) {
          if (lane.io.poll() > 0) continue;
          lane.idle.store(true, std::memory_order_relaxed);
          const std::size_t ran = lane.io.run_one();
          lane.idle.store(false, std::memory_order_relaxed);
          if (ran == 0) break;
        }
        break;
      } catch (...) {
        // A handler threw; keep serving the others.
        lane.idle.store(false, std::memory_order_relaxed);
      }
    }
    tl_lane = nullptr;
    tl_core = nullptr;
    std::lock_guard lk(mu);
    --running;
    exited.push_back(std::this_thread::get_id());
    cv.notify_all();
  }

  void process_shutdown() override {
    if (made_before_fork(generation)) return;
    shutdown();
  }

  void shutdown() {
    if (made_before_fork(generation)) return;
    if (stopping.exchange(true)) {
      // Another caller is finishing it; wait for it (never on our own worker).
      if (tl_core != this) {
        std::unique_lock lk(mu);
        cv.wait_until(lk, std::chrono::steady_clock::now() + grace + std::chrono::milliseconds(500),
                      [&] { return stopped.load(); });
      }
      return;
    }
    if (tl_core == this) {
      // Never join from one of our own workers: finish from a helper thread.
      try {
        std::thread([self = shared_from_this()] { self->finish_shutdown(); }).detach();
        return;
      } catch (const std::system_error&) {
      }
      stop_lanes();
      pool->stop();
      return;
    }
    finish_shutdown();
  }

  void finish_shutdown() {
    auto deadline = std::chrono::steady_clock::now() + grace;
    std::vector<std::shared_ptr<JoinStateBase>> live;
    // Each shard is closed before its tasks are taken: a task registered after that fails to
    // start, one registered before is in the list.
    for (auto& shard : registry->shards) {
      std::lock_guard lk(shard.mu);
      shard.closed = true;
      for (JoinStateBase* t = shard.first; t; t = t->registry_next)
        if (auto alive = t->registry_self.lock()) live.push_back(std::move(alive));
    }
    for (auto& t : live) t->request_abort(t);
    live.clear();
    for (auto& shard : registry->shards) {
      std::unique_lock lk(shard.mu);
      shard.cv.wait_until(lk, deadline, [&] { return shard.empty(); });
    }
    stop_lanes();
    pool->stop();
    auto stop_deadline =
        std::max(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    std::vector<std::thread> joinable;
    {
      std::unique_lock lk(mu);
      cv.wait_until(lk, stop_deadline, [&] { return running == 0; });
      // Workers that left their loop are joined; one stuck in a handler is
      // left behind.
      for (auto& t : threads) {
        if (!t.joinable()) continue;
        if (std::find(exited.begin(), exited.end(), t.get_id()) != exited.end())
          joinable.push_back(std::move(t));
      }
    }
    for (auto& t : joinable) t.join();
    pool->wait_exit(stop_deadline);
    {
      std::lock_guard lk(mu);
      stopped.store(true);
    }
    cv.notify_all();
  }

  void stop_lanes() {
    for (auto& lane : lanes) {
      lane->work.reset();
      lane->io.stop();
    }
  }

  bool is_stopping() const { return stopping.load(); }

  const std::size_t workers;
  std::shared_ptr<TaskRegistry> registry;
  // One per worker (the io_contexts must outlive every strand and job above them).
  std::vector<std::unique_ptr<Lane>> lanes;
  std::shared_ptr<BlockingPool> pool;
  const std::string name;
  const std::chrono::milliseconds grace;
  const std::uint64_t generation;
  std::weak_ptr<Runtime> owner;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::thread> threads;     // under mu
  std::vector<std::thread::id> exited;  // under mu: workers out of their loop
  std::size_t running = 0;
  std::atomic<bool> stopping{false};
  std::atomic<bool> stopped{false};
};

std::shared_ptr<void> anchor_of(asio::execution_context& ctx) {
  // On a thread of the context's own runtime (the common case: a task parks
  // its handler) the core is known without the service registry's lock, which
  // every worker would otherwise take twice for each wait.
  if (tl_core && tl_core->lane_of(ctx)) return tl_core->weak_from_this().lock();
  if (!asio::has_service<RuntimeAnchorService>(ctx)) return nullptr;
  return asio::use_service<RuntimeAnchorService>(ctx).core.lock();
}

bool should_inject(const std::shared_ptr<void>& anchor) noexcept {
  auto* c = static_cast<RuntimeCore*>(anchor.get());
  // A caller running its block_on task is no worker of the io_context: what it hands over
  // takes the road of other outside threads (one wake-up for a burst).
  return (tl_core != c || tl_loop != nullptr) && !made_before_fork(c->generation);
}

void inject(const std::shared_ptr<void>& anchor, InjectedJob* job,
            const asio::execution_context& where) {
  static_cast<RuntimeCore*>(anchor.get())->inject(job, where);
}

void runtime_after_fork_in_child() {
  // The forking thread may have been a worker of a parent's runtime.
  tl_core = nullptr;
  tl_lane = nullptr;
  tl_pool = nullptr;
  tl_loop = nullptr;
}

// ---------------------------------------------------------------------------
// CallerLoop

namespace {
// The loop whose caller does assisting work on this thread right now (CallerAssist).
thread_local const CallerLoop* tl_assisting = nullptr;
}  // namespace

class CallerLoop : public std::enable_shared_from_this<CallerLoop> {
 public:
  explicit CallerLoop(const std::shared_ptr<RuntimeCore>& c)
      : core(c), owner(c.get()), io(&c->home_lane().io) {}
  ~CallerLoop() {
    InjectedJob* job = std::exchange(head, nullptr);
    while (job) delete std::exchange(job, job->next);
    // Never left with an offer taken (run_caller_loop declines it): kept safe all the same.
    if (assist) assist->decline();
  }

  // Hands `job` to the strand that takes over once the caller left; under mu. Dropped when the
  // runtime is gone (as a post to it would have been).
  void post_after_locked(InjectedJob* job) {
    std::unique_ptr<InjectedJob> owned(job);
    auto alive = core.lock();
    if (!alive) return;
    if (!after) after.emplace(io->get_executor());
    asio::post(*after, [j = std::move(owned)]() mutable { j->run(); });
  }
  // Queued jobs go to the strand, in order; under mu, when nobody runs them.
  void hand_over_locked() {
    InjectedJob* job = std::exchange(head, nullptr);
    tail = nullptr;
    while (job) post_after_locked(std::exchange(job, job->next));
  }
  // The caller leaves (under mu). A worker running jobs right now hands the rest over itself.
  void leave_locked() {
    active = false;
    if (!running) hand_over_locked();
  }
  void push_locked(InjectedJob* job) {
    (tail ? tail->next : head) = job;
    tail = job;
  }
  InjectedJob* take_locked() {
    tail = nullptr;
    return std::exchange(head, nullptr);
  }
  void wake_locked(std::unique_lock<std::mutex>& lk) {
    if (!sleeping) return;
    sleeping = false;
    wake_word.fetch_add(1, std::memory_order_release);
    if (assisting) {
      // The caller waits in the work it assists: it looks at the word after each step of it, so
      // only a wake-up from another thread has to interrupt the work's own wait.
      if (tl_assisting == this) return;
      auto work = assisting;
      lk.unlock();
      work->interrupt();
      return;
    }
    lk.unlock();
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word), FUTEX_WAKE_PRIVATE, 1,
              nullptr, nullptr, 0);
  }
  // Sleeps (mu held on entry and on return) until wake_locked, `until` or a spurious wake-up.
  // A futex word rather than a condition variable: glibc takes the mutex back after a condition
  // wait as if it were contended, so every wait cost a futex wake on the next unlock besides the
  // wait and the wake themselves.
  void sleep_locked(std::unique_lock<std::mutex>& lk, std::chrono::steady_clock::time_point until) {
    sleeping = true;
    // A wake between the unlock and the futex wait has moved the word on: the wait returns at once.
    const std::uint32_t seen = wake_word.load(std::memory_order_relaxed);
    lk.unlock();
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until.time_since_epoch()).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    // FUTEX_WAIT_BITSET's deadline is absolute on CLOCK_MONOTONIC, steady_clock's clock.
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&wake_word), FUTEX_WAIT_BITSET_PRIVATE,
              seen, &ts, nullptr, FUTEX_BITSET_MATCH_ANY);
    lk.lock();
    sleeping = false;
  }

  // Kept weakly: a job left on the strand must not keep the io_context it sits in alive.
  const std::weak_ptr<RuntimeCore> core;
  RuntimeCore* const owner;
  asio::io_context* const io;
  std::mutex mu;
  // Moved on (under mu) by every wake of a sleeping caller; the caller sleeps on it.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> wake_word{0};
  InjectedJob* head = nullptr;  // under mu
  InjectedJob* tail = nullptr;  // under mu
  bool active = true;           // under mu: the caller has not left
  // Under mu: a thread runs the jobs (the caller from the start, or a worker); the others queue.
  bool running = true;
  bool sleeping = false;  // under mu: the caller sleeps on wake_word (or assists, below)
  // Under mu: work the caller took on (offer_caller_assist), to run where it would sleep; and the
  // work it runs right now (then `sleeping` too: a wake-up interrupts the work).
  std::shared_ptr<CallerAssist> assist;
  std::shared_ptr<CallerAssist> assisting;
  std::optional<asio::strand<asio::io_context::executor_type>> after;  // under mu
};

namespace {
thread_local CallerLoop* tl_running = nullptr;  // loop whose jobs this thread runs right now

void run_jobs(InjectedJob* jobs) {
  while (jobs) {
    std::unique_ptr<InjectedJob> job(std::exchange(jobs, jobs->next));
    try {
      job->run();
    } catch (...) {
      // A handler threw; the others still run (as on a worker).
    }
  }
}

// Runs the loop's jobs on a worker that queued one while nobody ran them.
void run_on_worker(const std::shared_ptr<CallerLoop>& loop) {
  CallerLoop* saved = std::exchange(tl_running, loop.get());
  std::unique_lock lk(loop->mu);
  while (loop->head) {
    InjectedJob* jobs = loop->take_locked();
    lk.unlock();
    run_jobs(jobs);
    lk.lock();
  }
  loop->running = false;
  tl_running = saved;
}
}  // namespace

void caller_loop_post(const std::shared_ptr<CallerLoop>& loop, InjectedJob* job) {
  std::unique_lock lk(loop->mu);
  if (!loop->active && !loop->running) {
    loop->post_after_locked(job);
    return;
  }
  loop->push_locked(job);
  if (loop->running) return;
  if (tl_core == loop->owner && tl_loop == nullptr) {
    // A worker of the runtime runs it once its current handler returns: the caller sleeps on.
    loop->running = true;
    lk.unlock();
    asio::defer(tl_lane->io.get_executor(), [l = loop] { run_on_worker(l); });
    return;
  }
  loop->wake_locked(lk);
}

void caller_loop_poke(CallerLoop& loop) {
  std::unique_lock lk(loop.mu);
  loop.wake_locked(lk);
}

bool caller_loop_running_here(const CallerLoop* loop) noexcept { return tl_running == loop; }

asio::io_context& caller_loop_context(const CallerLoop& loop) noexcept { return *loop.io; }

std::shared_ptr<CallerLoop> make_caller_loop(const std::shared_ptr<RuntimeCore>& core) {
  return std::make_shared<CallerLoop>(core);
}

std::shared_ptr<CallerLoop> caller_loop_here(const RuntimeCore* core) noexcept {
  CallerLoop* loop = tl_running;
  if (!loop || loop->owner != core) return nullptr;
  return loop->shared_from_this();
}

bool offer_caller_assist(const std::shared_ptr<CallerAssist>& work) {
  // Only the blocked caller itself, running its own jobs, can take work on.
  CallerLoop* loop = tl_loop;
  if (!loop || tl_running != loop) return false;
  std::lock_guard lk(loop->mu);
  if (!loop->active || loop->assist || loop->assisting) return false;
  loop->assist = work;
  return true;
}

namespace {
// The key of the caller's entry on Asio's per-thread stack: no io_context, so no executor takes
// the caller's thread for one of its own.
asio::detail::thread_context caller_thread_key;

// The recycling memory of Asio's allocations (coroutine frames, handlers, cancellation slots)
// for a thread that blocks on a runtime: this thread's own, kept while it lives.
asio::detail::thread_info_base& caller_thread_info() noexcept {
  thread_local asio::detail::thread_info_base info;
  return info;
}
}  // namespace

CallerLoopScope::CallerLoopScope(CallerLoop& loop, RuntimeCore& core) noexcept
    : saved_loop_(std::exchange(tl_loop, &loop)),
      saved_core_(std::exchange(tl_core, &core)),
      memory_(&caller_thread_key, caller_thread_info()) {
  tl_running = &loop;
}

CallerLoopScope::~CallerLoopScope() {
  tl_running = nullptr;
  tl_loop = saved_loop_;
  tl_core = saved_core_;
}

namespace {
// Inside it the thread is no worker of any runtime (as before its block_on).
class OutsideRuntime {
 public:
  OutsideRuntime() noexcept
      : core_(std::exchange(tl_core, nullptr)),
        loop_(std::exchange(tl_loop, nullptr)),
        running_(std::exchange(tl_running, nullptr)) {}
  ~OutsideRuntime() {
    tl_core = core_;
    tl_loop = loop_;
    tl_running = running_;
  }
  OutsideRuntime(const OutsideRuntime&) = delete;
  OutsideRuntime& operator=(const OutsideRuntime&) = delete;

 private:
  RuntimeCore* core_;
  CallerLoop* loop_;
  CallerLoop* running_;
};
}  // namespace

CallerEnd run_caller_loop(CallerLoop& loop, JoinStateBase& st, RuntimeCore& core,
                          const CallerWait& wait) {
  using clock = std::chrono::steady_clock;
  constexpr auto kStopCheck = std::chrono::milliseconds(100);
  // Work taken on and not run when the caller returns is declined, after the loop's lock is let
  // go (declining takes the lock of whoever does the work otherwise).
  struct Decline {
    std::shared_ptr<CallerAssist> work;
    ~Decline() {
      if (work) work->decline();
    }
  } declined;
  std::unique_lock lk(loop.mu);
  struct TakeOffer {
    CallerLoop& loop;
    std::shared_ptr<CallerAssist>& into;
    ~TakeOffer() { into = std::move(loop.assist); }  // under mu (lk still held)
  } take_offer{loop, declined.work};
  bool mine = wait.entered_running;
  const bool timed = wait.keep_waiting || wait.deadline;
  clock::time_point next_ask =
      wait.keep_waiting ? clock::now() + wait.slice : clock::time_point::max();
  const clock::time_point deadline = wait.deadline.value_or(clock::time_point::max());
  bool slept = false;
  auto before_sleep = [&] {
    if (slept || !wait.before_sleep) return;
    slept = true;
    lk.unlock();
    wait.before_sleep(wait.sleep_context);
    lk.lock();
  };
  // Runs what is queued on this thread (the caller holds the loop's running turn).
  auto run_queued = [&] {
    InjectedJob* jobs = loop.take_locked();
    lk.unlock();
    tl_running = &loop;
    run_jobs(jobs);
    lk.lock();
  };
  auto leave = [&](CallerEnd end) {
    if (mine) loop.running = false;
    tl_running = nullptr;
    loop.leave_locked();
    return end;
  };
  for (;;) {
    if (st.finished.is_set()) {
      // What is queued now is the task's own tail (asio posts the completion of a task that
      // never waited): run here, it costs no worker a wake-up.
      if ((mine || !loop.running) && loop.head) {
        loop.running = mine = true;
        run_queued();
      }
      return leave(CallerEnd::finished);
    }
    if (!mine && !loop.running && loop.head) {
      loop.running = mine = true;
    }
    if (mine) {
      if (loop.head) {
        run_queued();
        if (!timed || st.finished.is_set()) continue;
      } else {
        loop.running = mine = false;
        tl_running = nullptr;
      }
    }
    // A stopped runtime may never finish the task: look at it between slices of the sleep.
    if (core.stopped.load())
      return leave(st.finished.is_set() ? CallerEnd::finished : CallerEnd::stopped);
    clock::time_point wake = clock::time_point::max();
    if (timed) {
      const auto now = clock::now();
      if (now >= deadline) return leave(CallerEnd::timed_out);
      if (now >= next_ask) {
        if (mine) {
          // Busy with steps: those queued meanwhile wait for the answer, in order.
          loop.running = mine = false;
          tl_running = nullptr;
        }
        before_sleep();
        lk.unlock();
        bool keep = true;
        {
          OutsideRuntime outside;
          keep = wait.keep_waiting(wait.context);
        }
        lk.lock();
        if (!keep) return CallerEnd::given_up;
        next_ask = clock::now() + wait.slice;
        continue;
      }
      if (mine) continue;
      wake = std::min({next_ask, deadline, now + kStopCheck});
    }
    if (!slept && wait.before_sleep) {
      // Jobs or the end may come in meanwhile: look again before sleeping.
      before_sleep();
      continue;
    }
    const clock::time_point until = timed ? wake : clock::now() + kStopCheck;
    if (auto work = loop.assist) {
      // Work taken on: done here until a wake-up, instead of sleeping. The work stays taken while
      // it can be done here; once it could not start (somebody else does it), the caller sleeps.
      loop.assisting = work;
      loop.sleeping = true;
      const std::uint32_t seen = loop.wake_word.load(std::memory_order_relaxed);
      lk.unlock();
      bool ran = false;
      {
        OutsideRuntime outside;
        tl_assisting = &loop;
        ran = work->assist(loop.wake_word, seen, until);
        tl_assisting = nullptr;
      }
      lk.lock();
      loop.assisting.reset();
      loop.sleeping = false;
      if (!ran && loop.assist == work) loop.assist.reset();
      // The last reference may be this one: the work's end (a driver's stop) must not run under
      // the loop's lock, which its wake-ups take.
      lk.unlock();
      work.reset();
      lk.lock();
      continue;
    }
    loop.sleep_locked(lk, until);
  }
}

void JoinStateBase::publish_strand(asio::strand<asio::io_context::executor_type> s,
                                   std::shared_ptr<JoinStateBase> self) {
  {
    std::lock_guard lk(mu);
    if (done) return;
    strand.emplace(std::move(s));
  }
  if (abort_requested.load()) request_abort(std::move(self));
}

void JoinStateBase::request_abort(std::shared_ptr<JoinStateBase> self) {
  abort_requested.store(true);
  std::optional<asio::strand<asio::io_context::executor_type>> s;
  std::shared_ptr<void> alive;
  std::shared_ptr<CallerLoop> caller;
  {
    std::lock_guard lk(mu);
    if (done) return;
    caller = loop;
  }
  if (caller) {
    // A task run by a blocked caller is cancelled on that caller's thread.
    auto emit = [self = std::move(self)] {
      {
        std::lock_guard lk(self->mu);
        if (self->done) return;
      }
      self->signal.emit(asio::cancellation_type::terminal);
    };
    caller_loop_post(caller, new InjectedJobOf<decltype(emit)>(std::move(emit)));
    return;
  }
  {
    std::lock_guard lk(mu);
    if (done || !strand) return;
    alive = core.lock();  // the strand's io_context is only safe while this lives
    if (!alive) return;
    auto* c = static_cast<RuntimeCore*>(alive.get());
    if (made_before_fork(c->generation)) return;
    s = strand;
  }
  auto emit = [self = std::move(self)] {
    {
      std::lock_guard lk(self->mu);
      if (self->done) return;
    }
    // On the task's strand and before it finished: the task is suspended,
    // so its cancellation slot is live.
    self->signal.emit(asio::cancellation_type::terminal);
  };
  if (should_inject(alive)) {
    // From outside the workers the cancellation takes the road completions
    // from there take, so that it stays behind a wake-up the same thread gave
    // the task just before (a task told to stop, then aborted, sees the stop).
    // `s` was set under the lock above; value() lets g++ 12 see that it is engaged.
    const asio::execution_context& where = s.value().context();
    auto job = [s = std::move(s).value(), e = std::move(emit)]() mutable {
      asio::defer(std::move(s), std::move(e));
    };
    inject(alive, new InjectedJobOf<decltype(job)>(std::move(job)), where);
    return;
  }
  asio::post(*s, std::move(emit));
}

JoinStateBase::~JoinStateBase() { unregister(); }

void JoinStateBase::unregister(std::optional<asio::strand<asio::io_context::executor_type>> spare) {
  auto reg = registry.lock();
  if (!reg) return;
  auto& shard = reg->shards[registry_shard];
  std::lock_guard lk(shard.mu);
  shard.unlink(*this);
  registry.reset();
  registry_self.reset();
  if (spare && shard.keeps_strands) {
    const std::size_t lane = reg->lane_of(spare->context());
    if (lane < shard.spare_strands.size() && shard.spare_strands[lane].size() < reg->spare_per_lane)
      shard.spare_strands[lane].push_back(std::move(*spare));
  }
  if (shard.empty()) shard.cv.notify_all();
}

bool JoinStateBase::wait_blocking(const std::shared_ptr<RuntimeCore>& rt) {
  if (!rt) {
    finished.wait();
    return true;
  }
  // A stopped runtime may never finish the task: look at it between slices of the sleep.
  while (!finished.wait_for(std::chrono::milliseconds(100)))
    if (rt->stopped.load()) return finished.is_set();
  return true;
}

asio::awaitable<void> JoinStateBase::wait_done(std::shared_ptr<JoinStateBase> self) {
  auto w = make_frame_shared<Waiter>();
  {
    std::lock_guard lk(mu);
    if (done) co_return;
    enqueue(joiners, w);
  }
  co_await park(self, w);
}

std::error_code classify_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const asio::system_error& se) {
    if (se.code() == asio::error::operation_aborted) return make_error_code(AsyncErrc::cancelled);
  } catch (...) {
  }
  return make_error_code(AsyncErrc::task_failed);
}

}  // namespace detail

std::expected<std::shared_ptr<Runtime>, std::error_code> Runtime::create(RuntimeOptions options) {
  detail::install_process_hooks();
  if (process_shut_down()) return std::unexpected(make_error_code(AsyncErrc::shut_down));
  std::shared_ptr<detail::RuntimeCore> core;
  try {
    core = std::shared_ptr<detail::RuntimeCore>(new detail::RuntimeCore(options),
                                                &detail::RuntimeCore::destroy);
  } catch (const std::system_error& e) {
    return std::unexpected(e.code());
  }
  if (!detail::register_member(detail::ProcessMember::Rank::Runtime, core))
    return std::unexpected(make_error_code(AsyncErrc::shut_down));
  if (auto ec = core->start()) return std::unexpected(ec);
  std::shared_ptr<Runtime> rt(new Runtime(core));
  core->owner = rt;
  return rt;
}

std::shared_ptr<Runtime> Runtime::global() {
  // The cell is never destroyed: the runtime is shut down by the process
  // exit handler, not by static destruction. A child process after fork()
  // gets a fresh one; the parent's is kept (never torn down) in the child.
  struct Cell {
    std::shared_ptr<Runtime> rt;
    std::uint64_t generation = 0;
  };
  static auto* cell = new Cell;
  detail::install_process_hooks();
  std::lock_guard lk(detail::global_runtime_mutex());
  if (cell->rt && detail::made_before_fork(cell->generation)) {
    detail::keep_forever(new std::shared_ptr<Runtime>(std::move(cell->rt)));
    cell->rt.reset();
  }
  if (!cell->rt) {
    RuntimeOptions o;
    o.blocking_threads = 512;
    o.thread_name = "qel-global";
    auto rt = create(o);
    if (!rt) return nullptr;
    cell->rt = std::move(*rt);
    cell->generation = fork_generation();
  }
  return cell->rt;
}

std::shared_ptr<Runtime> Runtime::current() {
  auto* c = detail::tl_core;
  return c ? c->owner.lock() : nullptr;
}

std::shared_ptr<Runtime> Runtime::of_executor(const asio::any_io_executor& ex) {
  if (!ex) return nullptr;
  auto anchor = detail::anchor_of_executor(ex);
  if (!anchor) return nullptr;
  return static_cast<detail::RuntimeCore*>(anchor.get())->owner.lock();
}

bool Runtime::on_worker_thread() { return detail::tl_core != nullptr; }

Runtime::~Runtime() {
  if (detail::made_before_fork(core_->generation)) {
    // Leaves the parent's runtime alone in a forked child.
    detail::keep_forever(new std::shared_ptr<detail::RuntimeCore>(std::move(core_)));
    return;
  }
  core_->shutdown();
}

asio::any_io_executor Runtime::executor() const { return core_->lanes.front()->io.get_executor(); }
asio::io_context& Runtime::io_context() const { return core_->lanes.front()->io; }
bool Runtime::owns_context(const asio::execution_context& ctx) const noexcept {
  return core_->lane_of(ctx) != nullptr;
}
std::size_t Runtime::worker_threads() const { return core_->workers; }
std::size_t Runtime::blocking_threads() const { return core_->pool->max(); }
bool Runtime::in_worker_thread() const { return detail::tl_core == core_.get(); }
bool Runtime::is_shut_down() const {
  return core_->is_stopping() || detail::made_before_fork(core_->generation);
}
void Runtime::shutdown() { core_->shutdown(); }

std::error_code Runtime::usable() const {
  if (detail::made_before_fork(core_->generation)) return make_error_code(AsyncErrc::forked);
  if (core_->is_stopping()) return make_error_code(AsyncErrc::shut_down);
  return {};
}

std::error_code Runtime::register_task(
    const std::shared_ptr<detail::JoinStateBase>& st,
    std::optional<asio::strand<asio::io_context::executor_type>>* strand) {
  if (auto ec = usable()) return ec;
  auto& reg = core_->registry;
  const std::uint32_t index = detail::TaskRegistry::shard_of_this_thread();
  auto& shard = reg->shards[index];
  // The lane is picked outside the shard's lock: the pick reads every lane's mark.
  detail::Lane* const lane = strand ? &core_->next_lane() : nullptr;
  {
    std::lock_guard lk(shard.mu);
    if (shard.closed || core_->is_stopping()) return make_error_code(AsyncErrc::shut_down);
    shard.link(*st);
    st->registry_shard = index;
    st->registry_self = st;
    st->registry = reg;
    st->core = core_;
    if (lane) {
      auto& spare = shard.spare_strands[lane->index];
      if (!spare.empty()) {
        strand->emplace(std::move(spare.back()));
        spare.pop_back();
      }
    }
  }
  if (strand && !*strand) strand->emplace(lane->io.get_executor());
  return {};
}

bool Runtime::hands_over_spawns() const noexcept {
  return detail::tl_core != core_.get() && !detail::made_before_fork(core_->generation);
}

void Runtime::hand_over(detail::InjectedJob* job, const asio::execution_context& where) {
  core_->inject(job, where);
}

bool Runtime::submit_blocking(std::move_only_function<void()> job) {
  if (core_->is_stopping()) return false;
  return core_->pool->submit(std::move(job));
}

// ---------------------------------------------------------------------------
// Timers

asio::awaitable<void> sleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

Interval::Interval(asio::any_io_executor ex, clock::duration period)
    : Interval(std::move(ex), clock::now(), period) {}

Interval::Interval(asio::any_io_executor ex, clock::time_point start, clock::duration period)
    : timer_(std::move(ex)),
      next_(start),
      period_(period > clock::duration::zero() ? period : clock::duration(1)) {}

asio::awaitable<Interval::clock::time_point> Interval::tick() {
  auto deadline = next_;
  if (clock::now() < deadline) {
    timer_.expires_at(deadline);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  auto now = clock::now();
  // A tick taken more than a moment late pushes the schedule back.
  next_ = now > deadline + std::chrono::milliseconds(5) ? now + period_ : deadline + period_;
  co_return deadline;
}

void Interval::reset() { next_ = clock::now() + period_; }

}  // namespace qel_platform
