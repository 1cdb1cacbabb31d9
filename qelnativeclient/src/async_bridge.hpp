// The asyncio bridge: runs an asynchronous core operation on a process-wide runtime of its own and
// completes an asyncio future of the caller's running loop with its outcome.
//
// - A call outside a running loop raises RuntimeError at once; the operation never starts.
// - The future is completed through loop.call_soon_threadsafe with the caller's context.
// - Cancelling the future aborts the operation at its next wait; a late outcome is dropped.
// - A closed loop drops the outcome; no thread takes the interpreter lock once the interpreter
//   is finalizing (the bridge runtime is shut down by an exit hook before that).
// - Every Python object the operation captured is released with the lock held, or left alone
//   when the interpreter is already gone.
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

// The Python side of one call: owned references, released with the lock held.
class PendingCall {
 public:
  PendingCall(PyObject* loop, PyObject* future, PyObject* context) noexcept
      : loop_(loop), future_(future), context_(context) {}
  ~PendingCall();
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Delivers a value (new reference) or, when `ok` is false, an exception instance, to the
  // future on its loop; consumes `value`. The lock must be held.
  void deliver(bool ok, PyObject* value);
  bool cancelled() const noexcept { return cancelled_.load(); }
  void cancel() noexcept;
  PyObject* future() const noexcept { return future_; }

  qel_platform::JoinHandle<void> handle;  // set right after spawning (under the interpreter lock)

 private:
  PyObject* loop_;
  PyObject* future_;
  PyObject* context_;
  std::atomic<bool> cancelled_{false};
};

// The bridge runtime of this process, built on first use (null with an exception set when it
// cannot be built or the interpreter is exiting). The lock must be held.
std::shared_ptr<qel_platform::Runtime> runtime();

// Creates the future of the running loop and the call record; null with RuntimeError set when no
// loop runs in this thread.
std::shared_ptr<PendingCall> prepare();

// Links the future's cancellation to the call (not for shielded calls); returns the future.
PyObject* finish(const std::shared_ptr<PendingCall>& call, bool shielded);

// Converts an outcome into the delivered value; runs on a bridge thread.
template <class T, class Conv>
void complete(const std::shared_ptr<PendingCall>& call, Outcome<T>&& outcome, Conv& conv) {
  GilAcquire gil;
  if (!gil.ok() || call->cancelled()) return;
  if (!outcome) {
    if (raise_error(std::move(outcome.error())) == nullptr) {
      PyObject *type, *value, *tb;
      PyErr_Fetch(&type, &value, &tb);
      PyErr_NormalizeException(&type, &value, &tb);
      Py_XDECREF(type);
      Py_XDECREF(tb);
      call->deliver(false, value);
    }
    return;
  }
  PyObject* value = guarded([&] { return conv(std::move(*outcome)); });
  if (value == nullptr) {
    PyObject *type, *err, *tb;
    PyErr_Fetch(&type, &err, &tb);
    PyErr_NormalizeException(&type, &err, &tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    call->deliver(false, err);
    return;
  }
  call->deliver(true, value);
}

template <class T, class Conv>
asio::awaitable<void> run_call(asio::awaitable<Outcome<T>> op, Conv conv,
                               std::shared_ptr<PendingCall> call) {
  Outcome<T> outcome = co_await std::move(op);
  complete(call, std::move(outcome), conv);
}

}  // namespace bridge

// Starts `op` on the bridge runtime and returns a future of the calling thread's running loop;
// `conv` turns the operation's value into a new Python reference (or null with an exception set)
// with the lock held. Shielded calls run to their end even when the future is cancelled. The lock
// must be held; null with an exception set on failure (nothing is started then).
template <class T, class Conv>
PyObject* spawn_future(asio::awaitable<Outcome<T>> op, Conv conv, bool shielded = false) {
  auto call = bridge::prepare();
  if (!call) return nullptr;
  auto rt = bridge::runtime();
  if (!rt) return nullptr;
  call->handle = rt->spawn(bridge::run_call<T, Conv>(std::move(op), std::move(conv), call));
  return bridge::finish(call, shielded);
}

// Registers the hook that shuts the bridge runtime down before the interpreter finalizes.
bool register_exit_hook();

}  // namespace qelnativeclient
