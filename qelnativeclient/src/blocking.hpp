// The wait of every blocking method: the operation runs as a block_on task of the client's runtime
// on the calling thread itself, with the interpreter lock released, and the thread sleeps only
// while the task waits for another thread (the HTTP engine, a worker).
//
// - One sleep per wait: a completion for the task wakes the caller directly; nothing spins and no
//   other thread of ours stands in between. A task whose answer is there makes no system call to
//   wait; a real wait is one futex sleep and one wake.
// - The lock is released at most once per call and taken back once: the value is turned into
//   what the caller needs without it (`unlocked`). A call whose first steps are short may keep the
//   lock until the caller first has to sleep (Release::when_waiting): a task that ends without
//   waiting (an answer at hand) then never gives the lock away.
// - A call that gives the lock away before its first steps (Release::at_once) lets the CPU go
//   once right after (sched_yield) when this thread's last call waited long for the lock back
//   (kBusyLock) and its last read returned a small result (tl_small_reads): threads queue for the
//   lock, and it just went to one of them, whom the system wakes on this CPU as often as not, and
//   who would otherwise wait for this thread's first steps (tens of us: a request made and
//   signed) while the lock stays unused. With many threads taking turns at the lock for small
//   objects, those hand-offs set the pace. Elsewhere no call yields: behind the threads that move
//   large objects (long steps) or where the lock is seldom waited for, a yield would only delay
//   this thread's next request.
// - On the interpreter's main thread the wait is cut into slices of at most 100 ms; between two
//   slices the lock is taken back briefly to run the signal handlers (PyErr_CheckSignals). When a
//   handler raises (KeyboardInterrupt for Ctrl-C), the task is aborted, the caller runs its
//   unwinding, then its own clean-up, and the exception propagates. Other threads run no handlers
//   (Python runs them on the main thread only).
// - A runtime that is shut down (the process is exiting) or that belongs to the parent of a fork
//   ends the wait with its error code instead of leaving the caller asleep.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "py_support.hpp"
#include "qel_platform/runtime.hpp"

namespace qelnativeclient {

// How a blocking call ended when it gave no value: interrupted by a signal handler's exception
// (`ec` empty; the exception is set) or stopped by the runtime (`ec` says why).
struct BlockingStop {
  std::error_code ec;
  bool interrupted() const noexcept { return !ec; }
};

// Raises what ended the call: the pending exception of an interruption, or the runtime's error as
// QelException; always null.
PyObject* raise_blocking_stop(const BlockingStop& stop);

// How long an interrupted call waits for its aborted task to unwind: a short while, or until it
// has (for a task that uses memory of the caller's, such as the bytes of a write).
enum class Unwind { briefly, fully };

// When a blocking call gives the interpreter lock away: before the task's first steps, or only
// once the caller has to sleep (for tasks whose first steps are short: no large copies).
enum class Release { at_once, when_waiting };

namespace blocking_detail {

inline constexpr std::chrono::milliseconds kSignalSlice{100};
inline constexpr std::chrono::milliseconds kBriefUnwind{1000};

// True on the thread that runs the interpreter's signal handlers (the lock must be held).
bool on_main_thread();

// Taking the lock back after a wait longer than this means that other threads queue for it.
inline constexpr std::chrono::microseconds kBusyLock{50};

// Whether this thread's last call waited longer than kBusyLock to take the lock back.
inline thread_local bool tl_lock_was_busy = false;
// Whether the last read of this thread that waited returned fewer bytes than its reads copy with
// the lock given away (set by the read streams).
inline thread_local bool tl_small_reads = false;

// Takes the lock back after a call's wait (PyEval_RestoreThread), noting whether that took long.
void take_lock_back(PyThreadState* state);

// Runs the pending signal handlers with the lock taken back for the call; false when a handler
// raised (the exception is then set and `state` is null: the caller holds the lock).
bool check_signals(PyThreadState*& state);

}  // namespace blocking_detail

// Nothing to do with a value before the lock is taken back.
struct NoUnlockedStep {
  template <class T>
  void operator()(T&) const noexcept {}
};

// Runs `op` on `rt` and waits for its value as the header describes. The lock must be held; it
// is held again on return. `on_interrupt()` runs (lock held) after the task was aborted because
// a signal handler raised; with Unwind::fully the task has ended by then. `unlocked(value)` runs
// on the value, in the calling thread, before the lock is taken back.
template <class T, class OnInterrupt, class Unlocked = NoUnlockedStep>
std::expected<T, BlockingStop> block_interruptible(const std::shared_ptr<qel_platform::Runtime>& rt,
                                                   asio::awaitable<T> op,
                                                   OnInterrupt&& on_interrupt,
                                                   Unwind unwind = Unwind::briefly,
                                                   Unlocked&& unlocked = {},
                                                   Release release = Release::at_once) {
  using namespace blocking_detail;
  using qel_platform::AsyncErrc;
  if (!rt) return std::unexpected(BlockingStop{make_error_code(AsyncErrc::shut_down)});
  if (qel_platform::Runtime::on_worker_thread())
    return std::unexpected(BlockingStop{make_error_code(AsyncErrc::on_runtime_worker)});
  qel_platform::Runtime::Interruptible how;
  how.slice = on_main_thread() ? kSignalSlice : std::chrono::milliseconds(0);
  if (unwind == Unwind::fully)
    how.unwind_for.reset();
  else
    how.unwind_for = kBriefUnwind;
  PyThreadState* state = nullptr;
  auto give_lock = [&] {
    if (!state) state = PyEval_SaveThread();
  };
  if (release == Release::at_once) {
    give_lock();
    if (tl_lock_was_busy && tl_small_reads) sched_yield();
  }
  bool interrupted = false;
  auto keep_waiting = [&] {
    if (check_signals(state)) return true;
    interrupted = true;
    state = PyEval_SaveThread();  // the task unwinds without the lock
    return false;
  };
  auto r = rt->block_on_interruptible(std::move(op), keep_waiting, how, give_lock);
  if (state) {
    if (r && !interrupted) unlocked(*r);
    take_lock_back(state);
  }
  if (interrupted) {
    on_interrupt();
    return std::unexpected(BlockingStop{});
  }
  if (!r) return std::unexpected(BlockingStop{r.error()});
  return std::move(*r);
}

template <class T>
std::expected<T, BlockingStop> block_interruptible(const std::shared_ptr<qel_platform::Runtime>& rt,
                                                   asio::awaitable<T> op) {
  return block_interruptible(rt, std::move(op), [] {});
}

}  // namespace qelnativeclient
