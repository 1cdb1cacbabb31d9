// The asynchronous runtime: N worker threads, each running an io_context of its own (a lane),
// plus a pool of blocking threads for file work and other calls that may block.
//
// - Runtime::create(options) builds a runtime; Runtime::global() is the
//   process-wide one, built on first use (again in a forked child) and shut
//   down by the process exit handler (see process.hpp).
// - spawn(task) starts a coroutine on its own strand of the runtime (on a lane whose worker
//   waits for work, else on the next lane of the calling thread's turn: every step of the task
//   runs on that lane's thread) and returns a JoinHandle. Awaiting join() yields the task's value,
//   or AsyncErrc::task_failed when it threw, or AsyncErrc::cancelled when it was aborted (or the
//   runtime shut down before it finished). Dropping the handle detaches the task; abort() cancels
//   it (see sync.hpp for how a cancelled wait unwinds a task).
// - block_on(task) runs a task and blocks the calling thread until it ends.
//   On a worker thread of any Runtime it refuses with
//   AsyncErrc::on_runtime_worker instead of risking a deadlock.
// - spawn_blocking(fn) runs fn on the blocking pool; join() the result.
// - sleep/sleep_until/Interval: timers honouring cancellation.
// - Dropping the last reference cancels the remaining tasks, waits a short
//   grace period for them to unwind, stops and joins the threads and never
//   joins the thread it runs on; a thread stuck in a call is left behind
//   rather than waited for forever.
// - The runtime's core (its io_contexts) stays alive while a wait parked
//   outside it (a primitive's waiter, an HTTP or DNS wake-up) can still post
//   to it, so such a wake-up after the runtime was dropped is harmless: the
//   resumption is dropped with the core.
// - A runtime made before fork() fails every spawn in the child with
//   AsyncErrc::forked and is never torn down there.
#pragma once

#include <asio/detail/call_stack.hpp>
#include <asio/detail/thread_context.hpp>
#include <asio/detail/thread_info_base.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <qel_platform/sync.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace qel_platform {

struct RuntimeOptions {
  // Worker threads; 0 means the number of CPUs (16 when it cannot be told).
  std::size_t worker_threads = 0;
  // Upper bound of blocking threads, started on demand; 0 means the same as
  // the worker threads.
  std::size_t blocking_threads = 0;
  // Prefix of the thread names (at most 15 bytes are kept with the index).
  std::string thread_name = "qel-rt";
  // How long dropping the runtime waits for cancelled tasks to unwind and
  // for its threads to stop.
  std::chrono::milliseconds shutdown_grace{2000};
};

class Runtime;

namespace detail {

class RuntimeCore;
struct TaskRegistry;

// Shared record between a task and its JoinHandle.
struct JoinStateBase : WaitCore {
  bool done = false;        // under mu
  WaiterList joiners;       // under mu
  CompletionFlag finished;  // set after `done`, for blocking joins
  std::atomic<bool> abort_requested{false};
  // The task's strand, dropped (under mu) once the task is done so that a
  // handle kept after its runtime is gone holds nothing of the runtime.
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  asio::cancellation_signal signal;  // only touched on `strand`
  // The runtime's registry of running tasks, lists linked through their tasks (under the lock
  // of the task's shard of it): registering a task allocates nothing.
  std::weak_ptr<TaskRegistry> registry;
  std::uint32_t registry_shard = 0;
  JoinStateBase* registry_prev = nullptr;
  JoinStateBase* registry_next = nullptr;
  std::weak_ptr<JoinStateBase> registry_self;
  // The runtime's core; posting to `strand` is only safe while it lives.
  std::weak_ptr<void> core;
  // Set instead of `strand` for a task that a thread blocked in block_on runs itself: its
  // cancellation is queued there.
  std::shared_ptr<CallerLoop> loop;
  // The task runs on the strand of the task that started it (spawn_on): the strand is not the
  // task's own to hand back for another task when it ends.
  bool borrowed_strand = false;

  // Makes the task cancellable through `strand` once its cancellation
  // handler is installed; replays an abort requested before that.
  void publish_strand(asio::strand<asio::io_context::executor_type> s,
                      std::shared_ptr<JoinStateBase> self);

  // Requests cancellation of the task (no effect once it finished).
  void request_abort(std::shared_ptr<JoinStateBase> self);
  // Marks the task done (first call wins) after `store` put the result in.
  template <class F>
  bool finish(F&& store) {
    std::optional<asio::strand<asio::io_context::executor_type>> spare;
    {
      Wakeups wk;
      std::lock_guard lk(mu);
      if (done) return false;
      store();
      done = true;
      if (!borrowed_strand) spare = std::move(strand);
      strand.reset();
      wake_all(joiners, wk);
    }
    finished.set();
    unregister(std::move(spare));
    return true;
  }
  // Leaves the registry; the strand of a finished task goes back to it for the next task.
  void unregister(
      std::optional<asio::strand<asio::io_context::executor_type>> spare = std::nullopt);
  // Leaves the registry when the task never finished (its list holds no dangling entry).
  ~JoinStateBase() override;
  // Blocks the calling thread until done (or until the owning runtime has
  // stopped, which returns false).
  bool wait_blocking(const std::shared_ptr<RuntimeCore>& rt);
  asio::awaitable<void> wait_done(std::shared_ptr<JoinStateBase> self);
};

template <class T>
struct JoinState : JoinStateBase {
  std::optional<std::expected<T, std::error_code>> result;  // under mu
  void complete(std::expected<T, std::error_code> r) {
    finish([&] { result.emplace(std::move(r)); });
  }
};

std::error_code classify_exception(std::exception_ptr e);

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task, std::shared_ptr<JoinState<T>> st) {
  // Asio drops a cancellation emitted before a spawned coroutine first runs;
  // an abort requested that early is seen here.
  if (st->abort_requested.load()) {
    st->complete(std::unexpected(make_error_code(AsyncErrc::cancelled)));
    co_return;
  }
  std::exception_ptr err;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      st->complete(std::expected<void, std::error_code>{});
    } else {
      st->complete(co_await std::move(task));
    }
  } catch (...) {
    err = std::current_exception();
  }
  if (err) st->complete(std::unexpected(classify_exception(err)));
}

// Completion handler of a spawned task; if the runtime drops the task before
// it ran to the end, the joiners see `cancelled`.
template <class T>
struct TaskCompleter {
  std::shared_ptr<JoinState<T>> st;
  AsyncErrc on_drop = AsyncErrc::cancelled;
  explicit TaskCompleter(std::shared_ptr<JoinState<T>> s, AsyncErrc drop = AsyncErrc::cancelled)
      : st(std::move(s)), on_drop(drop) {}
  TaskCompleter(TaskCompleter&&) noexcept = default;
  TaskCompleter& operator=(TaskCompleter&&) noexcept = default;
  ~TaskCompleter() {
    if (st) st->complete(std::unexpected(make_error_code(on_drop)));
  }
  void operator()(std::exception_ptr e) {
    auto s = std::move(st);
    s->complete(std::unexpected(e ? classify_exception(e) : make_error_code(AsyncErrc::cancelled)));
  }
};

// Completion handler of a task run by block_on on the calling thread: completes it like
// TaskCompleter, then lets the caller see that (it may sleep when the task ends elsewhere: a
// task dropped unrun).
template <class T>
struct CallerCompleter {
  TaskCompleter<T> inner;
  std::shared_ptr<CallerLoop> loop;
  CallerCompleter(std::shared_ptr<JoinState<T>> s, std::shared_ptr<CallerLoop> l)
      : inner(std::move(s)), loop(std::move(l)) {}
  CallerCompleter(CallerCompleter&&) noexcept = default;
  CallerCompleter& operator=(CallerCompleter&&) noexcept = delete;
  ~CallerCompleter() {
    if (!loop) return;
    if (auto s = std::move(inner.st)) s->complete(std::unexpected(make_error_code(inner.on_drop)));
    caller_loop_poke(*loop);
  }
  void operator()(std::exception_ptr e) {
    inner(e);
    if (auto l = std::move(loop)) caller_loop_poke(*l);
  }
};

// Makes the loop a blocked caller runs for `core`'s runtime.
std::shared_ptr<CallerLoop> make_caller_loop(const std::shared_ptr<RuntimeCore>& core);

// What a thread blocked in block_on does besides running its task's steps.
struct CallerWait {
  // Asked on the blocked thread every `slice` (also while steps keep it busy); false gives the
  // wait up. Null: never asked.
  bool (*keep_waiting)(void*) = nullptr;
  void* context = nullptr;
  std::chrono::milliseconds slice{100};
  // The wait ends at this time whether or not the task did.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The caller enters running the loop's jobs (the first call does: the task's first steps ran
  // in co_spawn); a later call takes them up when nobody runs them.
  bool entered_running = true;
  // Called once, before the caller first sleeps or is asked keep_waiting(). Null: none.
  void (*before_sleep)(void*) = nullptr;
  void* sleep_context = nullptr;
};
enum class CallerEnd {
  finished,   // the task is done
  stopped,    // the runtime stopped first
  given_up,   // keep_waiting() said no; the loop is still the caller's (run it again)
  timed_out,  // the deadline passed first
};
// Runs `loop`'s jobs on the calling thread until `st` is done, the runtime stopped or `wait` ends
// the wait. The calling thread counts as one of the runtime's workers meanwhile (a nested block_on
// is refused, Runtime::current() is the runtime), except inside keep_waiting(). Except for
// `given_up`, the caller has left the loop on return: what is queued later goes to the runtime.
CallerEnd run_caller_loop(CallerLoop& loop, JoinStateBase& st, RuntimeCore& core,
                          const CallerWait& wait);
// The loop whose jobs this thread runs right now for a block_on on `core`'s runtime, if any.
std::shared_ptr<CallerLoop> caller_loop_here(const RuntimeCore* core) noexcept;

// Work that a thread blocked in block_on may do itself where it would sleep: the rounds of an
// HTTP driver whose own thread is parked, when this caller's exchange went to it. The caller then
// waits for its exchange in the driver's poll instead of on its own futex, and nobody has to wake
// two threads per exchange.
class CallerAssist {
 public:
  virtual ~CallerAssist() = default;
  // On the caller's thread, holding none of the caller's locks: does the work until `word` moves
  // on from `seen` (a job or a wake-up came for the caller) or `until`. False when it could not
  // start because somebody else does the work (the caller then sleeps as usual).
  virtual bool assist(const std::atomic<std::uint32_t>& word, std::uint32_t seen,
                      std::chrono::steady_clock::time_point until) = 0;
  // Any thread: an assist() in progress looks at its word soon.
  virtual void interrupt() = 0;
  // The caller will not run it after all: whoever does the work otherwise is told (any thread,
  // none of the caller's locks held).
  virtual void decline() = 0;
};
// Offered by work this thread has just queued elsewhere, while it runs the jobs of its own
// block_on: true when the caller takes it (it then runs or declines it before it sleeps or
// leaves), false on any other thread or when the caller holds an offer already.
bool offer_caller_assist(const std::shared_ptr<CallerAssist>& work);
// Marks the start (and end) of a block_on on this thread for `loop`. Meanwhile the thread
// recycles Asio's allocations as a worker does: the steps the caller runs make and free frames
// and handlers, which would otherwise all go to the system allocator, and those a worker made
// would be freed to it from another thread.
class CallerLoopScope {
 public:
  CallerLoopScope(CallerLoop& loop, RuntimeCore& core) noexcept;
  ~CallerLoopScope();
  CallerLoopScope(const CallerLoopScope&) = delete;
  CallerLoopScope& operator=(const CallerLoopScope&) = delete;

 private:
  using ThreadCallStack =
      asio::detail::call_stack<asio::detail::thread_context, asio::detail::thread_info_base>;
  CallerLoop* saved_loop_;
  RuntimeCore* saved_core_;
  ThreadCallStack::context memory_;
};

}  // namespace detail

// Handle to a spawned task. Move-only; dropping it detaches the task.
template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, std::error_code>;

  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> st) : st_(std::move(st)) {}
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;

  bool valid() const { return st_ != nullptr; }
  explicit operator bool() const { return valid(); }

  // Waits for the task and takes its result. Cancelling the waiter does not
  // cancel the task.
  asio::awaitable<Result> join() {
    auto st = std::move(st_);
    if (!st)
      co_return std::unexpected(make_error_code(AsyncErrc::closed));  // no task (moved or detached)
    co_await st->wait_done(st);
    std::lock_guard lk(st->mu);
    co_return std::move(*st->result);
  }

  // Blocks the calling (non-worker) thread until the task ends.
  Result join_blocking() {
    auto st = std::move(st_);
    if (!st)
      return std::unexpected(make_error_code(AsyncErrc::closed));  // no task (moved or detached)
    if (!st->wait_blocking(nullptr)) return std::unexpected(make_error_code(AsyncErrc::shut_down));
    std::lock_guard lk(st->mu);
    return std::move(*st->result);
  }

  // Cancels the task; it unwinds at its current or next wait.
  void abort() const {
    if (st_) st_->request_abort(st_);
  }
  bool is_finished() const {
    if (!st_) return true;
    std::lock_guard lk(st_->mu);
    return st_->done;
  }
  void detach() { st_.reset(); }

 private:
  template <class U>
  friend class JoinHandle;
  friend class Runtime;
  std::shared_ptr<detail::JoinState<T>> st_;
};

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // Builds a runtime; fails when threads cannot be started.
  static std::expected<std::shared_ptr<Runtime>, std::error_code> create(
      RuntimeOptions options = {});
  // The process-wide runtime (worker threads = CPUs, blocking threads up to
  // 512), built by the first caller; all callers get the same one. Null only
  // when it could not be built (a later call tries again).
  static std::shared_ptr<Runtime> global();
  // The runtime whose worker thread calls this, or null.
  static std::shared_ptr<Runtime> current();
  // The runtime whose io_context runs `ex` (or a strand of it); null for any
  // other executor, or once that runtime has been dropped.
  static std::shared_ptr<Runtime> of_executor(const asio::any_io_executor& ex);
  // True on a worker thread of any Runtime.
  static bool on_worker_thread();

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // An executor, and the io_context, of the first lane.
  asio::any_io_executor executor() const;
  asio::io_context& io_context() const;
  // True when `ctx` is the io_context of one of this runtime's lanes.
  bool owns_context(const asio::execution_context& ctx) const noexcept;
  std::size_t worker_threads() const;
  std::size_t blocking_threads() const;
  // True on one of this runtime's worker threads.
  bool in_worker_thread() const;
  bool is_shut_down() const;

  // Starts `task` on its own strand of this runtime.
  // Fails with AsyncErrc::shut_down once shut down, AsyncErrc::forked in a
  // process forked after the runtime was made.
  template <class T>
  JoinHandle<T> spawn(asio::awaitable<T> task) {
    auto st = make_frame_shared<detail::JoinState<T>>();
    std::optional<asio::strand<asio::io_context::executor_type>> task_strand;
    if (auto ec = register_task(st, &task_strand)) {
      st->complete(std::unexpected(ec));
      return JoinHandle<T>(std::move(st));
    }
    auto strand = std::move(*task_strand);
    if (hands_over_spawns()) {
      // From outside the workers (a blocking caller), the start is handed to the runtime the
      // way completions from outside are (one wake-up for a burst of them), and made on the
      // task's strand, where a cancellation posted through publish_strand runs too. A start
      // dropped unrun (the runtime stopped) completes the task as cancelled through `guard`.
      auto start = [strand, task = std::move(task), st,
                    guard = detail::TaskCompleter<T>(st)]() mutable {
        asio::defer(strand, [strand, task = std::move(task), st = std::move(st),
                             guard = std::move(guard)]() mutable {
          asio::co_spawn(strand, detail::run_task<T>(std::move(task), st),
                         asio::bind_cancellation_slot(st->signal.slot(), std::move(guard)));
        });
      };
      const asio::execution_context& where = strand.context();
      hand_over(new detail::InjectedJobOf<decltype(start)>(std::move(start)), where);
      // Only now is the task's cancellation handler in place (or it is installed on the strand).
      st->publish_strand(std::move(strand), st);
      return JoinHandle<T>(std::move(st));
    }
    return start_on(std::move(strand), std::move(task), std::move(st));
  }

  // As spawn, but a task spawned by a task that a blocked caller runs (block_on) runs on that
  // caller's loop: it starts at once, in place, and its steps run on the blocked thread (or on a
  // worker that completes one of its waits) while the caller stays blocked, then on a strand of
  // the runtime. A completion from another thread then wakes that caller rather than a worker.
  template <class T>
  JoinHandle<T> spawn_local(asio::awaitable<T> task) {
    auto loop = detail::caller_loop_here(core_.get());
    if (!loop) return spawn(std::move(task));
    auto st = make_frame_shared<detail::JoinState<T>>();
    st->loop = loop;  // before the registry (shutdown) can see the task
    if (auto ec = register_task(st, nullptr)) {
      st->complete(std::unexpected(ec));
      return JoinHandle<T>(std::move(st));
    }
    asio::co_spawn(detail::CallerExecutor(std::move(loop)),
                   detail::run_task<T>(std::move(task), st),
                   asio::bind_cancellation_slot(st->signal.slot(), detail::TaskCompleter<T>(st)));
    return JoinHandle<T>(std::move(st));
  }

  // As spawn_local, but where no blocked caller runs the calling task, on its strand `here`
  // (spawn_on) rather than a strand of its own.
  template <class T>
  JoinHandle<T> spawn_local(asio::awaitable<T> task, const asio::any_io_executor& here) {
    if (!detail::caller_loop_here(core_.get())) return spawn_on(here, std::move(task));
    return spawn_local(std::move(task));
  }

  // As spawn, but on the strand `ex` names when it is a strand of this runtime (the executor of
  // the calling task, from asio::this_coro::executor): the two tasks then take turns on one
  // strand, and a wake-up of the one by the other is queued behind the running step instead of
  // being posted to the workers (no worker woken, no other thread's cache). For a short task
  // that its starter waits for at once; any other executor: spawn.
  template <class T>
  JoinHandle<T> spawn_on(const asio::any_io_executor& ex, asio::awaitable<T> task) {
    using Strand = asio::strand<asio::io_context::executor_type>;
    const Strand* current = ex.target<Strand>();
    if (!current || !owns_context(current->get_inner_executor().context()))
      return spawn(std::move(task));
    auto st = make_frame_shared<detail::JoinState<T>>();
    st->borrowed_strand = true;
    if (auto ec = register_task(st, nullptr)) {
      st->complete(std::unexpected(ec));
      return JoinHandle<T>(std::move(st));
    }
    return start_on(*current, std::move(task), std::move(st));
  }

  // Runs `task` on this runtime and blocks until it ends. Refuses with
  // AsyncErrc::on_runtime_worker on a worker thread of any runtime.
  //
  // The blocked thread runs the task's steps itself (its executor is a CallerExecutor over this
  // runtime's io_context): a completion for the task wakes the caller directly instead of a
  // worker that would then wake the caller. Meanwhile the thread counts as a worker of this
  // runtime. Tasks the task spawns run on the runtime as usual and may outlive it; anything
  // still queued for the task's executor once block_on returned runs on a strand of the runtime.
  // The task is cancelled at shutdown like a spawned one.
  template <class T>
  std::expected<T, std::error_code> block_on(asio::awaitable<T> task) {
    return block_on_with(std::move(task), detail::CallerWait{}, std::nullopt);
  }

  // How block_on_interruptible lets its caller give up.
  struct Interruptible {
    // keep_waiting() is asked every `slice` of the wait, also while the task's steps keep the
    // caller busy. Zero: never asked (the wait is block_on's).
    std::chrono::milliseconds slice{100};
    // After giving up, how long the caller goes on running the aborted task's steps for it to
    // unwind before it leaves the rest to the runtime; nullopt: until the task ended (or the
    // runtime stopped).
    std::optional<std::chrono::milliseconds> unwind_for = std::chrono::milliseconds(1000);
  };

  // block_on whose caller may give the wait up: `keep_waiting()` runs on the blocked thread (as a
  // thread of no runtime: it may block_on itself) every `how.slice`; when it returns false the
  // task is aborted, unwinds as `how.unwind_for` says and the call fails with
  // AsyncErrc::cancelled, whatever the task's own end.
  template <class T, class KeepWaiting>
  std::expected<T, std::error_code> block_on_interruptible(asio::awaitable<T> task,
                                                           KeepWaiting& keep_waiting,
                                                           Interruptible how = {}) {
    auto nothing = [] {};
    return block_on_interruptible(std::move(task), keep_waiting, how, nothing);
  }
  // The same; `before_sleep()` runs once on the blocked thread before it first sleeps or is asked
  // keep_waiting(), not at all when the task ends before (the caller ran every step of it).
  template <class T, class KeepWaiting, class BeforeSleep>
  std::expected<T, std::error_code> block_on_interruptible(asio::awaitable<T> task,
                                                           KeepWaiting& keep_waiting,
                                                           Interruptible how,
                                                           BeforeSleep& before_sleep) {
    detail::CallerWait wait;
    if (how.slice.count() > 0) {
      wait.keep_waiting = [](void* f) -> bool { return (*static_cast<KeepWaiting*>(f))(); };
      wait.context = &keep_waiting;
      wait.slice = how.slice;
    }
    wait.before_sleep = [](void* f) { (*static_cast<BeforeSleep*>(f))(); };
    wait.sleep_context = &before_sleep;
    return block_on_with(std::move(task), wait, how.unwind_for);
  }

  // Runs `fn()` on the blocking pool. The call cannot be interrupted once it
  // started; abort() before it starts skips it. Exceptions become
  // AsyncErrc::task_failed.
  template <class F, class R = std::invoke_result_t<F&>>
  JoinHandle<R> spawn_blocking(F fn) {
    auto st = make_frame_shared<detail::JoinState<R>>();
    if (auto ec = usable()) {
      st->complete(std::unexpected(ec));
      return JoinHandle<R>(std::move(st));
    }
    // A job dropped unrun (the runtime shut down) completes as shut_down.
    bool queued =
        submit_blocking([st, fn = std::move(fn),
                         guard = detail::TaskCompleter<R>(st, AsyncErrc::shut_down)]() mutable {
          if (st->abort_requested.load()) {
            st->complete(std::unexpected(make_error_code(AsyncErrc::cancelled)));
            return;
          }
          try {
            if constexpr (std::is_void_v<R>) {
              fn();
              st->complete(std::expected<void, std::error_code>{});
            } else {
              st->complete(fn());
            }
          } catch (...) {
            st->complete(std::unexpected(detail::classify_exception(std::current_exception())));
          }
        });
    if (!queued) st->complete(std::unexpected(make_error_code(AsyncErrc::shut_down)));
    return JoinHandle<R>(std::move(st));
  }

  // Cancels every task, waits up to the grace period for them to unwind and
  // stops the threads. Called by the destructor; calling it earlier is fine.
  void shutdown();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

  // Starts the registered task `st` runs on `strand` from a thread that may post to it, and makes
  // it cancellable there once its cancellation handler is in place.
  template <class T>
  JoinHandle<T> start_on(asio::strand<asio::io_context::executor_type> strand,
                         asio::awaitable<T> task, std::shared_ptr<detail::JoinState<T>> st) {
    asio::co_spawn(strand, detail::run_task<T>(std::move(task), st),
                   asio::bind_cancellation_slot(st->signal.slot(), detail::TaskCompleter<T>(st)));
    st->publish_strand(std::move(strand), st);
    return JoinHandle<T>(std::move(st));
  }

  template <class T>
  std::expected<T, std::error_code> block_on_with(
      asio::awaitable<T> task, const detail::CallerWait& wait,
      std::optional<std::chrono::milliseconds> unwind_for) {
    if (on_worker_thread()) return std::unexpected(make_error_code(AsyncErrc::on_runtime_worker));
    if (auto ec = usable()) return std::unexpected(ec);
    auto st = make_frame_shared<detail::JoinState<T>>();
    auto loop = detail::make_caller_loop(core_);
    st->loop = loop;  // before the registry (shutdown) can see the task
    if (auto ec = register_task(st, nullptr)) return std::unexpected(ec);
    detail::CallerEnd end;
    {
      detail::CallerLoopScope scope(*loop, *core_);
      asio::co_spawn(
          detail::CallerExecutor(loop), detail::run_task<T>(std::move(task), st),
          asio::bind_cancellation_slot(st->signal.slot(), detail::CallerCompleter<T>(st, loop)));
      end = detail::run_caller_loop(*loop, *st, *core_, wait);
      if (end == detail::CallerEnd::given_up) {
        // The caller runs the cancellation and the steps of the unwinding itself.
        st->request_abort(st);
        detail::CallerWait unwind;
        unwind.entered_running = false;
        if (unwind_for) unwind.deadline = std::chrono::steady_clock::now() + *unwind_for;
        detail::run_caller_loop(*loop, *st, *core_, unwind);
      }
    }
    if (end == detail::CallerEnd::given_up)
      return std::unexpected(make_error_code(AsyncErrc::cancelled));
    if (end != detail::CallerEnd::finished) {
      st->request_abort(st);
      return std::unexpected(make_error_code(AsyncErrc::shut_down));
    }
    std::lock_guard lk(st->mu);
    return std::move(*st->result);
  }

  // Registers a task for cancellation at shutdown and gives it a strand: one a finished task left,
  // or a new one. An error when the runtime is shut down or was made before a fork.
  // A null `strand` registers a task that needs none (block_on's).
  std::error_code register_task(
      const std::shared_ptr<detail::JoinStateBase>& st,
      std::optional<asio::strand<asio::io_context::executor_type>>* strand);
  // AsyncErrc::forked in a child process, AsyncErrc::shut_down once shut down.
  std::error_code usable() const;
  // True when a spawn is made from outside this runtime's workers and is handed over with
  // hand_over (detail::inject).
  bool hands_over_spawns() const noexcept;
  // Queues `job` for the lane of `where`, the context it completes on.
  void hand_over(detail::InjectedJob* job, const asio::execution_context& where);
  // Queues a job for the blocking pool; false once shut down (the job is
  // destroyed without running).
  bool submit_blocking(std::move_only_function<void()> job);

  std::shared_ptr<detail::RuntimeCore> core_;
};

// Suspends the calling coroutine for `d` (or until `t`).
asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

// Periodic ticks. The first tick completes at once (or at `start`); each
// following deadline is one period after the previous one, except that a
// tick taken late pushes the schedule back: the next deadline is then one
// period after the moment the late tick completed (missed ticks are not
// caught up in a burst).
class Interval {
 public:
  using clock = std::chrono::steady_clock;
  Interval(asio::any_io_executor ex, clock::duration period);
  Interval(asio::any_io_executor ex, clock::time_point start, clock::duration period);

  // Waits for the next deadline and returns it.
  asio::awaitable<clock::time_point> tick();
  // Next tick one period from now.
  void reset();
  clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  clock::time_point next_;
  clock::duration period_;
};

}  // namespace qel_platform
