// The asyncio bridge: runs an asynchronous core operation on a process-wide runtime of its own and
// completes an asyncio future of the caller's running loop with its outcome.
//
// - A call outside a running loop raises RuntimeError at once; the operation never starts.
// - Outcomes reach the loop in batches and without the interpreter lock: a finished operation
//   puts its native outcome on its loop's completion queue and, when the queue was idle, writes
//   the queue's event descriptor, which the loop watches (add_reader). Woken once, the loop
//   thread takes every queued outcome, builds the Python values and completes the futures. The
//   bridge threads never wait for the interpreter lock on this path and no Python object is made
//   per completion beyond the result.
// - A call answered without waiting (a stream made at once, bytes already fetched, the end of an
//   object, a close with nothing to wait for) gets a future completed before it is returned.
// - Cancelling the future aborts the operation at its next wait; a late outcome is dropped.
// - A closed loop drops the outcomes queued for it (reported on standard error once), when the
//   next loop of the process starts using the bridge.
// - Operations run on the runtime of the client they belong to: the worker that finishes one
//   queues its outcome, with no hop through another thread.
// - Only the loop's thread takes the interpreter lock: the future of a call that ends without an
//   outcome (cancelled) is handed to the loop to release, like an outcome. An operation dropped
//   before its end (its runtime stopped) completes its future with QelException.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "py_support.hpp"
#include "qel_error.hpp"
#include "qel_platform/runtime.hpp"

namespace qelnativeclient {

template <class T>
using Outcome = std::expected<T, ErrorRecord>;

namespace bridge {

class Channel;

// One call: its future, and room for the outcome its operation leaves for the loop thread (made
// with the call on the loop thread, so that the loop thread frees what it allocated).
class PendingCall {
 public:
  PendingCall(std::shared_ptr<Channel> channel, PyObject* future) noexcept
      : channel_(std::move(channel)), future_(future) {}
  virtual ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  void cancel() noexcept;
  PyObject* future() const noexcept { return future_; }
  Channel& channel() const noexcept { return *channel_; }
  // Takes the future reference over (loop thread, lock held).
  PyObject* take_future() noexcept { return std::exchange(future_, nullptr); }
  // The outcome as the value (new reference) with `ok` true, or the exception instance with `ok`
  // false; null with the interpreter's exception set when the conversion itself failed. A call
  // completed without an outcome (its operation was dropped) fails with QelException. The lock
  // is held.
  virtual PyObject* build(bool& ok) = 0;

  qel_platform::JoinHandle<void> handle;  // set right after spawning (under the interpreter lock)

 private:
  std::shared_ptr<Channel> channel_;
  PyObject* future_;  // owned
  std::atomic<bool> cancelled_{false};
};

// Queues a call, its outcome in place, for its loop (any thread, no lock needed); dropped when
// the loop is closed.
void complete(std::shared_ptr<PendingCall> call);

// Completes a call whose operation was dropped before it ended (its runtime stopped, or it was
// made in a parent process) with QelException, unless the call was cancelled.
void complete_dropped(std::shared_ptr<PendingCall> call);

// Part of an operation's frame from its start: a frame dropped before the operation ended (the
// runtime stopped, or refused the task) still completes the future.
class CallGuard {
 public:
  explicit CallGuard(std::shared_ptr<PendingCall> call) noexcept : call_(std::move(call)) {}
  CallGuard(CallGuard&& o) noexcept = default;
  CallGuard(const CallGuard&) = delete;
  CallGuard& operator=(const CallGuard&) = delete;
  CallGuard& operator=(CallGuard&&) = delete;
  ~CallGuard() {
    if (call_) complete_dropped(std::move(call_));
  }
  // The call, taken over by the operation that has its outcome.
  std::shared_ptr<PendingCall> take() noexcept { return std::move(call_); }

 private:
  std::shared_ptr<PendingCall> call_;
};

// The pending exception of a failed call, as the instance to deliver (lock held).
PyObject* exception_of(ErrorRecord&& record);

// The bridge runtime of this process, built on first use (null with an exception set when it
// cannot be built or the interpreter is exiting). The lock must be held.
std::shared_ptr<qel_platform::Runtime> runtime();

// False with RuntimeError set once the interpreter is exiting: no new call starts then. The lock
// must be held.
bool accepting();

// Refuses new calls and shuts the bridge runtime down (the exit hook's first step). The lock must
// be held.
void shut_down_for_exit();

// A new future of the running loop and the loop's completion queue.
struct Prepared {
  std::shared_ptr<Channel> channel;
  PyObject* future = nullptr;  // new reference
};

// Creates the future of the running loop (`loop` when the caller has looked it up already); false
// with RuntimeError set when no loop runs in this thread.
bool prepare(PyObject* loop, Prepared& out);

// Links the future's cancellation to the call (not for shielded calls); returns the future.
PyObject* finish(const std::shared_ptr<PendingCall>& call, bool shielded);

// The running loop of this thread (new reference); null with RuntimeError set when none runs.
PyObject* running_loop();

// A future of `loop` completed at once with `value` (`ok`) or the exception instance `value`
// (stolen); a null `value` completes it with the pending exception. For calls answered without
// waiting: no bridge thread and no wake-up of the loop. Null with an exception set on failure.
PyObject* resolved_future(PyObject* loop, PyObject* value, bool ok);

// The exception of a call completed without an outcome (lock held).
PyObject* dropped_exception();

template <class T, class Conv>
class TypedCall final : public PendingCall {
 public:
  TypedCall(std::shared_ptr<Channel> channel, PyObject* future, Conv&& conv) noexcept
      : PendingCall(std::move(channel), future), conv_(std::move(conv)) {}

  PyObject* build(bool& ok) override {
    std::optional<Outcome<T>> o = std::exchange(outcome, std::nullopt);
    ok = false;
    if (!o) return dropped_exception();
    if (!*o) return exception_of(std::move(o->error()));
    ok = true;
    return guarded([&] { return conv_(std::move(**o)); });
  }

  // Written by the operation's thread before it completes the call.
  std::optional<Outcome<T>> outcome;

 private:
  Conv conv_;
};

template <class T, class Conv>
asio::awaitable<void> run_call(asio::awaitable<Outcome<T>> op, CallGuard guard) {
  Outcome<T> outcome = co_await std::move(op);
  auto call = guard.take();
  if (call->cancelled()) co_return;
  static_cast<TypedCall<T, Conv>&>(*call).outcome.emplace(std::move(outcome));
  complete(std::move(call));
}

}  // namespace bridge

// Starts `op` on the runtime `on` (the client's, whose workers do the operation's work: the worker
// that ends it hands the outcome to the loop itself) and returns a future of the calling thread's
// running loop; `conv` turns the operation's value into a new Python reference (or null with an
// exception set) on the loop thread with the lock held. Shielded calls run to their end even when
// the future is cancelled. `loop`, when given, is the running loop the caller looked up. The lock
// must be held; null with an exception set on failure (nothing is started then).
template <class T, class Conv>
PyObject* spawn_future_on(const std::shared_ptr<qel_platform::Runtime>& on,
                          asio::awaitable<Outcome<T>> op, Conv conv, bool shielded = false,
                          PyObject* loop = nullptr) {
  if (!bridge::accepting()) return nullptr;
  bridge::Prepared p;
  if (!bridge::prepare(loop, p)) return nullptr;
  std::shared_ptr<bridge::PendingCall> call =
      std::make_shared<bridge::TypedCall<T, Conv>>(std::move(p.channel), p.future, std::move(conv));
  call->handle = on->spawn(bridge::run_call<T, Conv>(std::move(op), bridge::CallGuard(call)));
  return bridge::finish(call, shielded);
}

// The same on the bridge's own runtime, for operations with no client runtime at hand.
template <class T, class Conv>
PyObject* spawn_future(asio::awaitable<Outcome<T>> op, Conv conv, bool shielded = false,
                       PyObject* loop = nullptr) {
  auto rt = bridge::runtime();
  if (!rt) return nullptr;
  return spawn_future_on(rt, std::move(op), std::move(conv), shielded, loop);
}

}  // namespace qelnativeclient
