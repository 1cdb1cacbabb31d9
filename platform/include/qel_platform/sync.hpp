// Asynchronous synchronisation primitives for coroutines running on a
// qel_platform::Runtime (or any Asio executor).
//
// Cancellation model. Every wait below is an Asio asynchronous operation that
// honours the cancellation slot of the awaiting coroutine (the slot that
// `Runtime::spawn`, `race` and `co_spawn(..., bind_cancellation_slot(...))`
// connect). A cancelled wait leaves its queue, gives back anything it had been
// granted, and resumes the coroutine by throwing
// asio::system_error(asio::error::operation_aborted), which unwinds the task
// so that the guards it holds are released on the way out. `Runtime::spawn`,
// `Runtime::block_on` and `race` catch that exception and turn it into the
// value AsyncErrc::cancelled; it never leaves a task.
//
// Ownership. Each primitive keeps its state behind a shared pointer: guards
// and permits hold that state, so they may outlive the primitive object they
// came from.
//
// Compiler note (g++ 12): a lambda with by-value captures written inside a
// co_await expression, e.g. `co_await rt->spawn_blocking([s = str] {...}).join()`,
// is destroyed twice (double free of its captures). Name the lambda or the
// handle first: `auto job = rt->spawn_blocking([s = str] {...}); co_await job.join();`.
// Reference captures ([&]) are unaffected.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/asio_frames.hpp>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qel_platform {

// Error values of the runtime and the primitives.
enum class AsyncErrc {
  cancelled = 1,      // the task or wait was cancelled
  task_failed,        // the task ended with an exception
  closed,             // the primitive or channel is closed
  on_runtime_worker,  // a blocking call was made on a runtime worker thread
  shut_down,          // the runtime is shutting down or has stopped
  forked,             // used in a child process after fork(); made by the parent
};

const std::error_category& async_category() noexcept;
std::error_code make_error_code(AsyncErrc e) noexcept;

}  // namespace qel_platform

template <>
struct std::is_error_code_enum<qel_platform::AsyncErrc> : std::true_type {};

namespace qel_platform {

// A one-shot completion a thread can sleep on: set() once by the side that completes, wait()
// by any number of threads. Built on a futex word, so that
// - a wait that finds it set makes no system call, a real wait costs one futex wait, and set()
//   makes one futex wake only when a waiter announced that it sleeps;
// - no wake-up is lost: a waiter announces itself in the word before it sleeps, and the
//   kernel's futex wait sleeps only while the word still says so;
// - set() touches the word once (the exchange) and then only passes its address to the kernel,
//   so memory the waiter owns may be freed as soon as the waiter returns (a wake that then
//   reaches reused memory is a spurious wake-up, which every futex waiter tolerates).
// Everything written before set() is visible after a wait that returned true. The futex is
// process-private, so the flag needs nothing redone in a forked child.
class CompletionFlag {
 public:
  CompletionFlag() = default;
  CompletionFlag(const CompletionFlag&) = delete;
  CompletionFlag& operator=(const CompletionFlag&) = delete;

  void set() noexcept;
  bool is_set() const noexcept { return word_.load(std::memory_order_acquire) == kSet; }
  // Sleeps until set.
  void wait() noexcept;
  // Sleeps until set or until `timeout` has passed; true when set.
  bool wait_for(std::chrono::nanoseconds timeout) noexcept;

 private:
  static constexpr std::uint32_t kIdle = 0;
  static constexpr std::uint32_t kSleeping = 1;  // a waiter is (about to be) asleep
  static constexpr std::uint32_t kSet = 2;
  bool wait_until(const std::chrono::steady_clock::time_point* deadline) noexcept;
  std::atomic<std::uint32_t> word_{kIdle};
};

namespace detail {

struct Waiter;
class Wakeups;
using WaiterPtr = std::shared_ptr<Waiter>;

// A queue of waiters, oldest first, that holds a reference to each. Its links live in the
// waiters themselves, so that queueing a waiter allocates nothing. Changed only through
// enqueue and unlink (and the wakes built on them), under the owner's lock.
class WaiterList {
 public:
  WaiterList() = default;
  WaiterList(const WaiterList&) = delete;
  WaiterList& operator=(const WaiterList&) = delete;
  // Lets go of the waiters still queued.
  ~WaiterList();

  bool empty() const noexcept { return head_ == nullptr; }
  // The oldest waiter; the list must not be empty.
  const WaiterPtr& front() const noexcept;

 private:
  friend void enqueue(WaiterList& list, const WaiterPtr& w);
  friend WaiterPtr unlink(Waiter& w);
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};
using WakeHandler = std::move_only_function<void(std::error_code)>;

// State shared by a primitive, its guards and its parked waiters. Waiter lists
// live in the derived state and are only touched under `mu`.
struct WaitCore {
  std::mutex mu;
  virtual ~WaitCore() = default;
  // Called under `mu` after a queued waiter was taken out by cancellation, so
  // that a primitive can let the next waiter through.
  virtual void on_cancelled(Waiter&, Wakeups&) {}
};

// One parked (or about to park) coroutine.
struct Waiter {
  using AbandonFn = void (*)(WaitCore&, Waiter&);

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

  // All fields are guarded by the owner's `mu`.
  WaiterList* list = nullptr;  // queue the waiter is in, or null
  Waiter* prev = nullptr;      // neighbours in that queue
  Waiter* next = nullptr;
  WaiterPtr queued;          // the queue's reference to this waiter, while queued
  bool woken = false;        // taken out of its queue by a wake or cancel
  bool aborted = false;      // woken by cancellation
  bool consumed = false;     // the coroutine has seen the wake
  int kind = 0;              // primitive-specific (reader/writer, wake kind)
  std::uint64_t amount = 0;  // primitive-specific (permits wanted/granted)
  std::error_code result;    // primitive-specific outcome (e.g. closed)
  WakeHandler handler;       // set while the coroutine is suspended

  // A wake that was granted but never seen (the coroutine was destroyed
  // before resuming) is handed back through this hook.
  std::weak_ptr<WaitCore> owner;
  AbandonFn on_abandon = nullptr;
};

// Collects wake-ups (and the last references of removed waiters) under a
// lock; runs them after the lock is released. Declare it before the lock.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  ~Wakeups();
  void keep(WaiterPtr w) {
    if (!w) return;
    if (!first_kept_)
      first_kept_ = std::move(w);
    else
      keep_.push_back(std::move(w));
  }
  void call(WakeHandler h, std::error_code ec) {
    if (!first_call_)
      first_call_.emplace(std::move(h), ec);
    else
      calls_.emplace_back(std::move(h), ec);
  }

 private:
  // The first wake-up and the first reference are held in place: most uses have one of each,
  // and then nothing is allocated.
  std::optional<std::pair<WakeHandler, std::error_code>> first_call_;
  std::vector<std::pair<WakeHandler, std::error_code>> calls_;
  WaiterPtr first_kept_;
  std::vector<WaiterPtr> keep_;
};

inline const WaiterPtr& WaiterList::front() const noexcept { return head_->queued; }

// Queue helpers; call under the owner's lock.
void enqueue(WaiterList& list, const WaiterPtr& w);
WaiterPtr unlink(Waiter& w);
// Takes `w` out of its queue (if queued), marks it woken with `result` and
// schedules its resumption.
void wake(Waiter& w, Wakeups& wk, std::error_code result = {});
// Wakes the first waiter of `list`; false when the list is empty.
bool wake_first(WaiterList& list, Wakeups& wk, std::error_code result = {});
void wake_all(WaiterList& list, Wakeups& wk, std::error_code result = {});

// Suspends the calling coroutine until `w` is woken. `w` must have been
// registered (queued) under core->mu beforehand, or already be woken; a wake
// that happened in between completes at once. Throws operation_aborted when
// the wait is cancelled (the waiter has then left its queue), also when the
// wake came first but the task was cancelled before it resumed: the caller
// then must not use the wake (it is handed back through on_abandon when the
// caller's last reference to `w` goes).
asio::awaitable<void> park(std::shared_ptr<WaitCore> core, WaiterPtr w);

[[noreturn]] void throw_cancelled();

// Keeps the execution context of a runtime alive (null for any other
// context): held by a handler parked outside that context, so that waking it
// after the runtime was dropped posts to a live (stopped) io_context.
std::shared_ptr<void> anchor_of(asio::execution_context& ctx);

template <class Executor>
std::shared_ptr<void> anchor_of_executor(const Executor& ex) {
  return anchor_of(asio::query(ex, asio::execution::context));
}

// A job handed to a runtime from outside its workers (see inject below): one block of the frame
// classes that carries its own link in the runtime's queue.
struct InjectedJob : FrameAllocated {
  InjectedJob* next = nullptr;
  virtual ~InjectedJob() = default;
  virtual void run() = 0;
};

template <class F>
struct InjectedJobOf final : InjectedJob {
  explicit InjectedJobOf(F&& fn) : f(std::move(fn)) {}
  void run() override { f(); }
  F f;
};

// True when a completion for the runtime whose core `anchor` is (see anchor_of) should be handed
// over with inject: the calling thread is not one of that runtime's workers, and the runtime was
// made in this process (not before a fork).
bool should_inject(const std::shared_ptr<void>& anchor) noexcept;
// Queues `job` for the runtime's worker whose lane `where` is (the context the job completes on)
// and takes ownership of it. Jobs queued for one lane from any number of threads are run in order
// by one posted drain, so that a burst of them costs the queueing threads one wake-up of that
// worker, not one each: while a drain is pending, queueing is a lock and a link.
void inject(const std::shared_ptr<void>& anchor, InjectedJob* job,
            const asio::execution_context& where);

// The queue of a task that a thread blocked in Runtime::block_on runs (see runtime.hpp). Any
// thread queues jobs; they run in order, one at a time: on the blocked thread, or on a worker of
// the runtime that queued one (it runs it once its current handler returns, instead of waking
// the caller). Once the caller has left, jobs still queued and later ones go to a strand of the
// runtime instead.
class CallerLoop;
// Queues `job` on `loop` and takes ownership of it.
void caller_loop_post(const std::shared_ptr<CallerLoop>& loop, InjectedJob* job);
// Lets the thread blocked on `loop` look at its task again (it ended elsewhere).
void caller_loop_poke(CallerLoop& loop);
// True on the thread that runs `loop` right now.
bool caller_loop_running_here(const CallerLoop* loop) noexcept;
asio::io_context& caller_loop_context(const CallerLoop& loop) noexcept;

// Executor of a task run by Runtime::block_on. Its context is the runtime's io_context (timers,
// sockets and Runtime::of_executor work as on the runtime's own executors); a function it is
// given runs in place when the calling thread runs the loop right now and blocking is allowed
// (as a dispatch to an io_context does), and is queued on the loop otherwise.
class CallerExecutor {
 public:
  explicit CallerExecutor(std::shared_ptr<CallerLoop> loop, bool never = false) noexcept
      : loop_(std::move(loop)), never_(never) {}

  template <class F>
  void execute(F&& f) const {
    if (!never_ && caller_loop_running_here(loop_.get())) {
      std::forward<F>(f)();
      return;
    }
    using Fn = std::decay_t<F>;
    caller_loop_post(loop_, new InjectedJobOf<Fn>(Fn(std::forward<F>(f))));
  }
  asio::io_context& query(asio::execution::context_t) const noexcept {
    return caller_loop_context(*loop_);
  }
  asio::execution::blocking_t query(asio::execution::blocking_t) const noexcept {
    return never_ ? asio::execution::blocking_t(asio::execution::blocking.never)
                  : asio::execution::blocking_t(asio::execution::blocking.possibly);
  }
  CallerExecutor require(asio::execution::blocking_t::never_t) const noexcept {
    return CallerExecutor(loop_, true);
  }
  CallerExecutor require(asio::execution::blocking_t::possibly_t) const noexcept {
    return CallerExecutor(loop_, false);
  }
  bool running_in_this_thread() const noexcept { return caller_loop_running_here(loop_.get()); }
  const std::shared_ptr<CallerLoop>& loop() const noexcept { return loop_; }
  friend bool operator==(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return a.loop_ == b.loop_ && a.never_ == b.never_;
  }
  friend bool operator!=(const CallerExecutor& a, const CallerExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  std::shared_ptr<CallerLoop> loop_;
  bool never_ = false;
};

// The CallerExecutor `ex` is or holds; null for any other executor.
template <class Executor>
const CallerExecutor* caller_executor_of(const Executor& ex) noexcept {
  if constexpr (std::is_same_v<Executor, CallerExecutor>)
    return &ex;
  else if constexpr (std::is_same_v<Executor, asio::any_io_executor>)
    // target<>() does not check the type
    return ex.target_type() == typeid(CallerExecutor) ? ex.template target<CallerExecutor>()
                                                      : nullptr;
  else
    return nullptr;
}

// A completion handler parked outside its executor's context, in one block
// that is also the job handed to the runtime when it is completed from
// outside: completing it takes no block on the completing thread and frees
// none there. fire() completes it and takes ownership of it.
//
// Completed on a worker thread of the handler's own runtime (a producer waking
// its reader, a task waking its joiner), the completion is deferred: on the
// handler's own lane it is queued on that thread and runs there once the
// current handler returns, without waking anyone; from another lane it goes to
// the handler's lane. Completed from any other thread (the HTTP driver, a
// blocking caller, the blocking pool), the block is injected into the
// handler's lane, whose worker defers the completion; the anchor goes once it
// is queued (the runtime's queue never holds the runtime). A handler of a task
// that a blocked caller runs (CallerExecutor) goes straight to that caller
// from any thread, the block itself queued on that caller's loop, where it
// completes the handler in place. For other executors it is an ordinary post.
template <class... Args>
struct ParkedJob : InjectedJob {
  virtual void fire(Args... args) = 0;
};

// Members are destroyed bottom-up: the arguments and the handler, then the
// tracked work, then the anchor.
template <class Handler, class Work, class... Args>
struct ParkedJobOf final : ParkedJob<Args...> {
  ParkedJobOf(std::shared_ptr<void> a, Work w, Handler h)
      : anchor(std::move(a)), work(std::move(w)), handler(std::move(h)) {}
  void fire(Args... a) override {
    args.emplace(std::move(a)...);
    if (const CallerExecutor* caller = caller_executor_of(work)) {
      // Where a deferral to the caller's executor would queue the completion, without wrapping
      // it in a new job there. The loop is held apart: once queued, this block may be run and
      // freed by another thread before the call returns.
      auto loop = caller->loop();
      caller_loop_post(loop, this);
      return;
    }
    if (anchor && should_inject(anchor)) {
      auto keep = std::move(anchor);
      inject(keep, this, asio::query(work, asio::execution::context));
      return;
    }
    std::unique_ptr<ParkedJobOf> self(this);
    asio::defer(work, complete());
  }
  // On a worker of the handler's runtime once injected; on the caller's loop (or on the strand
  // that takes it over once the caller left) for a handler of a blocked caller's task.
  void run() override {
    if (caller_executor_of(work)) {
      std::apply(std::move(handler), std::move(*args));
      return;
    }
    asio::defer(std::move(work), complete());
  }
  auto complete() {
    return [h = std::move(handler), a = std::move(*args)]() mutable {
      std::apply(std::move(h), std::move(a));
    };
  }
  std::shared_ptr<void> anchor;
  Work work;
  Handler handler;
  std::optional<std::tuple<Args...>> args;
};

// Parks an Asio completion handler: firing the result posts the completion to
// the handler's executor (which is kept busy, and its runtime's core alive,
// until then).
template <class... Args, class Handler>
std::unique_ptr<ParkedJob<Args...>> park_job(Handler&& h) {
  auto work =
      asio::prefer(asio::get_associated_executor(h), asio::execution::outstanding_work.tracked);
  auto anchor = anchor_of_executor(work);
  using H = std::decay_t<Handler>;
  return std::make_unique<ParkedJobOf<H, decltype(work), Args...>>(
      std::move(anchor), std::move(work), std::forward<Handler>(h));
}

// A parked handler as a callable: calling it fires the job.
template <class... Args>
struct ParkedHandler {
  std::unique_ptr<ParkedJob<Args...>> job;
  void operator()(Args... args) { job.release()->fire(std::move(args)...); }
};

// Wraps an Asio completion handler so that calling it posts the completion
// to the handler's executor (see park_job).
template <class... Args, class Handler>
std::move_only_function<void(Args...)> park_handler(Handler&& h) {
  return ParkedHandler<Args...>{park_job<Args...>(std::forward<Handler>(h))};
}

template <class Handler>
WakeHandler make_wake_handler(Handler&& h) {
  return park_handler<std::error_code>(std::forward<Handler>(h));
}

struct NotifyState;
struct SemaphoreState;
struct RwLockState;
struct TokenState;

}  // namespace detail

class Notified;

// Wake-up signal.
//  - notify_waiters(): wakes every waiter registered at that moment, including
//    registrations that have not started waiting yet; not remembered for
//    later registrations.
//  - notify_one(): wakes the longest-registered waiter; when none is
//    registered, one permit is stored and completes the next registration at
//    once (several calls store a single permit).
// Use register-before-check: `auto n = notify.register_waiter();` then re-check
// the condition, then `co_await n.wait();`.
class Notify {
 public:
  Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  void notify_waiters();
  void notify_one();

  // Registers a waiter now (consuming a stored notify_one permit if any).
  Notified register_waiter();
  // Registers and waits in one step.
  asio::awaitable<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

// A registration on a Notify. Dropping it unregisters; a notify_one it
// received but never waited for is passed on to the next waiter.
class Notified {
 public:
  Notified() = default;
  Notified(Notified&&) noexcept = default;
  Notified& operator=(Notified&& o) noexcept;
  ~Notified();

  // Completes once the registration has been woken (at once if it already
  // was). Throws operation_aborted when cancelled; a registration whose wait
  // was cancelled is spent.
  asio::awaitable<void> wait();
  // True once a wake reached this registration.
  bool is_notified() const;

 private:
  friend class Notify;
  void reset();
  std::shared_ptr<detail::NotifyState> st_;
  detail::WaiterPtr w_;
};

class Semaphore;

// Permits taken from a Semaphore; given back when dropped (also after the
// Semaphore object itself is gone).
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit();

  std::uint64_t count() const { return n_; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back.
  void forget();

 private:
  friend class Semaphore;
  friend class Mutex;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::uint64_t n)
      : st_(std::move(st)), n_(n) {}
  std::shared_ptr<detail::SemaphoreState> st_;
  std::uint64_t n_ = 0;
};

// Closable first-come-first-served counting semaphore. A request waits while
// an earlier request is still waiting, even if it would fit (no overtaking).
// close() makes every waiting and later acquire return nothing; permits
// handed out stay valid and are given back to the closed semaphore.
// A cancelled acquire takes nothing and lets the next waiter through.
class Semaphore {
 public:
  static constexpr std::uint64_t max_permits = (std::uint64_t{1} << 61) - 1;

  // `permits` above max_permits is clamped to max_permits.
  explicit Semaphore(std::uint64_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  ~Semaphore();

  // Waits for `n` permits; nothing when the semaphore is (or gets) closed,
  // and nothing at once when `n` exceeds the permits in existence (those
  // given at construction and added, less forgotten ones), which could never
  // be granted and would hold back every later request.
  asio::awaitable<std::optional<SemaphorePermit>> acquire(std::uint64_t n = 1);
  // Takes `n` permits if free now and nobody waits; else nothing.
  std::optional<SemaphorePermit> try_acquire(std::uint64_t n = 1);
  void add_permits(std::uint64_t n);
  void close();
  bool is_closed() const;
  std::uint64_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

class MutexGuard {
 public:
  MutexGuard() = default;
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;
  bool owns_lock() const { return permit_.count() == 1; }
  void unlock() { permit_.release(); }

 private:
  friend class Mutex;
  explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
  SemaphorePermit permit_;
};

// Asynchronous FIFO mutex; the guard may be held across awaits and moved to
// another task. A cancelled lock() takes nothing.
class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex();
  asio::awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

// Guard of an RwLock (shared or exclusive); releases on drop.
class RwLockGuard {
 public:
  RwLockGuard() = default;
  RwLockGuard(RwLockGuard&& o) noexcept;
  RwLockGuard& operator=(RwLockGuard&& o) noexcept;
  RwLockGuard(const RwLockGuard&) = delete;
  RwLockGuard& operator=(const RwLockGuard&) = delete;
  ~RwLockGuard();
  bool owns_lock() const { return st_ != nullptr; }
  bool exclusive() const { return exclusive_; }
  void unlock();

 private:
  friend class RwLock;
  RwLockGuard(std::shared_ptr<detail::RwLockState> st, bool exclusive)
      : st_(std::move(st)), exclusive_(exclusive) {}
  std::shared_ptr<detail::RwLockState> st_;
  bool exclusive_ = false;
};

// Fair asynchronous read-write lock: requests are served in arrival order; a
// waiting writer holds back readers that arrive after it; consecutive readers
// at the head of the queue are admitted together. A cancelled request takes
// nothing and lets those queued behind it through.
class RwLock {
 public:
  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;
  ~RwLock();
  asio::awaitable<RwLockGuard> read();
  asio::awaitable<RwLockGuard> write();
  std::optional<RwLockGuard> try_read();
  std::optional<RwLockGuard> try_write();

 private:
  std::shared_ptr<detail::RwLockState> st_;
};

// Cooperative cancellation flag shared by copies: cancel() is permanent and
// wakes every cancelled() waiter.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once if it already is).
  asio::awaitable<void> cancelled() const;

 private:
  std::shared_ptr<detail::TokenState> st_;
};

}  // namespace qel_platform
