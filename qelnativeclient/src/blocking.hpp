// The wait of every blocking method: the operation runs on a core runtime while the calling
// thread, with the interpreter lock released, sleeps until it ends.
//
// - One sleep per call: the task's end wakes the caller; nothing spins and no other thread of
//   ours stands in between. A call whose task ended before the caller slept makes no system
//   call to wait; a real wait is one futex sleep and one wake.
// - On the interpreter's main thread the sleep is cut into slices of at most 100 ms; between two
//   slices the lock is taken back briefly to run the signal handlers (PyErr_CheckSignals). When a
//   handler raises (KeyboardInterrupt for Ctrl-C), the task is aborted, the caller's own clean-up
//   runs and the exception propagates. Other threads sleep in the same slices but run no
//   handlers (Python runs them on the main thread only).
// - A runtime that is shut down (the process is exiting) or that belongs to the parent of a fork
//   ends the wait with its error code instead of leaving the caller asleep.
#pragma once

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

namespace blocking_detail {

inline constexpr std::chrono::milliseconds kSignalSlice{100};
inline constexpr std::chrono::milliseconds kBriefUnwind{1000};

// True on the thread that runs the interpreter's signal handlers (the lock must be held).
bool on_main_thread();

// Runs the pending signal handlers with the lock taken back for the call; false when a handler
// raised (the exception is then set and `state` is null: the caller holds the lock).
bool check_signals(PyThreadState*& state);

template <class T>
struct Slot {
  std::optional<T> value;  // written before `ended` is set, read only after
  // The task's frame is done with the slot: it finished, unwound or was dropped.
  qel_platform::CompletionFlag ended;
};

// Part of the task's frame: marks the slot ended however the frame goes.
template <class T>
class EndMark {
 public:
  explicit EndMark(std::shared_ptr<Slot<T>> slot) noexcept : slot_(std::move(slot)) {}
  EndMark(EndMark&& o) noexcept : slot_(std::move(o.slot_)) {}
  EndMark(const EndMark&) = delete;
  EndMark& operator=(const EndMark&) = delete;
  EndMark& operator=(EndMark&&) = delete;
  ~EndMark() { end(); }
  // Hands the value to the waiter; the slot is not touched again.
  void end(T value) {
    slot_->value.emplace(std::move(value));
    end();
  }

 private:
  void end() noexcept {
    if (auto slot = std::move(slot_)) slot->ended.set();
  }
  std::shared_ptr<Slot<T>> slot_;
};

template <class T>
asio::awaitable<void> run_into(asio::awaitable<T> op, EndMark<T> mark) {
  mark.end(co_await std::move(op));
}

}  // namespace blocking_detail

// Nothing to do with a value before the lock is taken back.
struct NoUnlockedStep {
  template <class T>
  void operator()(T&) const noexcept {}
};

// Runs `op` on `rt` and waits for its value as the header describes. The lock must be held; it
// is held again on return. `on_interrupt()` runs (lock held) after the task was aborted because
// a signal handler raised. `unlocked(value)` runs on the value, in the calling thread, before the
// lock is taken back.
template <class T, class OnInterrupt, class Unlocked = NoUnlockedStep>
std::expected<T, BlockingStop> block_interruptible(const std::shared_ptr<qel_platform::Runtime>& rt,
                                                   asio::awaitable<T> op,
                                                   OnInterrupt&& on_interrupt,
                                                   Unwind unwind = Unwind::briefly,
                                                   Unlocked&& unlocked = {}) {
  using namespace blocking_detail;
  using qel_platform::AsyncErrc;
  if (!rt) return std::unexpected(BlockingStop{make_error_code(AsyncErrc::shut_down)});
  if (qel_platform::Runtime::on_worker_thread())
    return std::unexpected(BlockingStop{make_error_code(AsyncErrc::on_runtime_worker)});
  const bool main = on_main_thread();
  auto slot = std::make_shared<Slot<T>>();
  PyThreadState* state = PyEval_SaveThread();
  auto handle = rt->spawn(run_into<T>(std::move(op), EndMark<T>(slot)));
  bool interrupted = false;
  std::error_code stopped;
  while (!slot->ended.wait_for(kSignalSlice)) {
    // A task dropped unrun, or a runtime stopped under it, never marks the slot.
    const bool finished = handle.is_finished();
    if (finished || rt->is_shut_down()) {
      std::error_code ec = make_error_code(AsyncErrc::shut_down);
      if (finished) {
        if (auto r = handle.join_blocking(); !r) ec = r.error();
      }
      if (!slot->ended.is_set()) stopped = ec;
      break;
    }
    if (main && !check_signals(state)) {
      interrupted = true;
      break;
    }
  }
  if (interrupted) {
    handle.abort();
    // The lock is held again: let the task unwind without it. A stopped runtime runs it no more.
    {
      GilRelease release;
      const auto until = std::chrono::steady_clock::now() + kBriefUnwind;
      while (!slot->ended.is_set() && !rt->is_shut_down()) {
        const auto now = std::chrono::steady_clock::now();
        if (unwind == Unwind::briefly && now >= until) break;
        slot->ended.wait_for(unwind == Unwind::briefly
                                 ? std::min<std::chrono::nanoseconds>(kSignalSlice, until - now)
                                 : kSignalSlice);
      }
    }
    on_interrupt();
    return std::unexpected(BlockingStop{});
  }
  if (!stopped && slot->value) unlocked(*slot->value);
  PyEval_RestoreThread(state);
  if (!stopped && slot->value) return std::move(*slot->value);
  if (!stopped) stopped = make_error_code(AsyncErrc::cancelled);
  return std::unexpected(BlockingStop{stopped});
}

template <class T>
std::expected<T, BlockingStop> block_interruptible(const std::shared_ptr<qel_platform::Runtime>& rt,
                                                   asio::awaitable<T> op) {
  return block_interruptible(rt, std::move(op), [] {});
}

}  // namespace qelnativeclient
