/*
 * Supplies the lock and signal steps that block_interruptible runs around a wait. The main-thread
 * test, made with the lock held, decides whether the wait is sliced. Between slices the signal
 * check borrows the lock, and the last step takes it back and times it.
 */
#include "blocking.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "qel_error.hpp"
#include "qel_platform/process.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace qelnativeclient::blocking_detail {

namespace {

// threading.main_thread().ident, looked up again after a fork (the forking thread is the child's
// main thread).
std::atomic<unsigned long> g_main_ident{0};
// All bits set means not looked up yet, so generation 0 is not mistaken for a cached one.
std::atomic<std::uint64_t> g_main_generation{~std::uint64_t{0}};

unsigned long main_ident() {
  const std::uint64_t generation = qel_platform::fork_generation();
  if (g_main_generation.load(std::memory_order_acquire) == generation)
    return g_main_ident.load(std::memory_order_relaxed);
  unsigned long ident = 0;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  PyRef main = threading
                   ? PyRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr))
                   : PyRef();
  PyRef id = main ? PyRef::steal(PyObject_GetAttrString(main.get(), "ident")) : PyRef();
  if (id && PyLong_Check(id.get())) ident = PyLong_AsUnsignedLong(id.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;  // unknown: no thread counts as the main one, and it is asked again next time
  }
  g_main_ident.store(ident, std::memory_order_relaxed);
  // Stored after the ident: a thread that acquires this generation also sees the ident belonging
  // to it.
  g_main_generation.store(generation, std::memory_order_release);
  return ident;
}

}  // namespace

bool on_main_thread() {
  const unsigned long ident = main_ident();
  return ident != 0 && ident == PyThread_get_thread_ident();
}

void take_lock_back(PyThreadState* state) {
  const auto asked = std::chrono::steady_clock::now();
  PyEval_RestoreThread(state);
  tl_lock_was_busy = std::chrono::steady_clock::now() - asked > kBusyLock;
}

bool check_signals(PyThreadState*& state) {
  PyEval_RestoreThread(state);
  if (PyErr_CheckSignals() < 0) {
    // Null marks the lock as held, so keep_waiting can save the state afresh before the task
    // unwinds.
    state = nullptr;
    return false;
  }
  state = PyEval_SaveThread();
  return true;
}

}  // namespace qelnativeclient::blocking_detail

namespace qelnativeclient {

PyObject* raise_blocking_stop(const BlockingStop& stop) {
  // The handler's exception is already set; raising another here would replace it.
  if (stop.interrupted()) return nullptr;
  return raise_error(map_qel_error(qelnativeclient_core::blocking_call_error(stop.ec)));
}

}  // namespace qelnativeclient
