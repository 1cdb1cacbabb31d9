#include "async_bridge.hpp"

#include <unistd.h>

#include <mutex>

#if __has_include("qel_platform/process.hpp")
#include "qel_platform/process.hpp"
#define QEL_HAVE_PROCESS_SHUTDOWN 1
#endif

namespace qelnativeclient {
namespace bridge {

namespace {

struct BridgeState {
  std::shared_ptr<qel_platform::Runtime> runtime;
  pid_t pid = 0;
  bool exiting = false;
};

BridgeState& state() {
  static auto* s = new BridgeState();  // outlives every thread that may still look at it
  return *s;
}

PyObject* g_get_running_loop =
    nullptr;  // _asyncio._get_running_loop / asyncio.events._get_running_loop
PyObject* g_complete_fn = nullptr;
PyMethodDef g_complete_def;
PyMethodDef g_cancel_def;

// _complete(future, ok, value): completes the future unless it is already done.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "expected (future, ok, value)");
    return nullptr;
  }
  PyRef done = PyRef::steal(PyObject_CallMethod(args[0], "done", nullptr));
  if (!done) return nullptr;
  int is_done = PyObject_IsTrue(done.get());
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  // One argument passed as itself: a tuple result must not be spread into arguments.
  PyRef name =
      PyRef::steal(PyUnicode_FromString(args[1] == Py_True ? "set_result" : "set_exception"));
  if (!name) return nullptr;
  PyRef r = PyRef::steal(PyObject_CallMethodOneArg(args[0], name.get(), args[2]));
  if (!r) return nullptr;
  Py_RETURN_NONE;
}

void capsule_destructor(PyObject* capsule) {
  delete static_cast<std::weak_ptr<PendingCall>*>(
      PyCapsule_GetPointer(capsule, "qelnativeclient.call"));
}

// Done callback of a future: a cancelled future cancels its operation.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) {
    auto* weak = static_cast<std::weak_ptr<PendingCall>*>(
        PyCapsule_GetPointer(capsule, "qelnativeclient.call"));
    if (weak == nullptr) return nullptr;
    if (auto call = weak->lock()) call->cancel();
  }
  Py_RETURN_NONE;
}

bool init_python_side() {
  if (g_get_running_loop != nullptr) return true;
  PyRef events = PyRef::steal(PyImport_ImportModule("asyncio.events"));
  if (!events) return false;
  PyRef fn = PyRef::steal(PyObject_GetAttrString(events.get(), "_get_running_loop"));
  if (!fn) return false;
  g_complete_def = PyMethodDef{
      "_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete_future)),
      METH_FASTCALL, nullptr};
  g_cancel_def = PyMethodDef{"_cancel_on_done", on_future_done, METH_O, nullptr};
  PyObject* complete = PyCFunction_NewEx(&g_complete_def, nullptr, nullptr);
  if (complete == nullptr) return false;
  g_complete_fn = complete;
  g_get_running_loop = fn.release();
  return true;
}

// atexit hook: stops the bridge runtime, then every runtime, connection driver and lookup thread
// of the process, with the lock released, so that no thread of ours waits for, or takes, the
// interpreter lock while the interpreter finalizes.
PyObject* shutdown_at_exit(PyObject*, PyObject*) {
  auto& s = state();
  s.exiting = true;
  std::shared_ptr<qel_platform::Runtime> rt = s.pid == getpid() ? s.runtime : nullptr;
  GilRelease release;
  if (rt) rt->shutdown();
#ifdef QEL_HAVE_PROCESS_SHUTDOWN
  qel_platform::shutdown_process();
#endif
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def{"_shutdown_at_exit", shutdown_at_exit, METH_NOARGS, nullptr};

}  // namespace

PendingCall::~PendingCall() {
  if (loop_ == nullptr && future_ == nullptr && context_ == nullptr) return;
  GilAcquire gil;
  if (!gil.ok()) return;  // the interpreter is gone: the objects go with it
  Py_XDECREF(loop_);
  Py_XDECREF(future_);
  Py_XDECREF(context_);
}

void PendingCall::cancel() noexcept {
  cancelled_.store(true);
  handle.abort();
}

void PendingCall::deliver(bool ok, PyObject* value) {
  PyRef v = PyRef::steal(value);
  PyRef method = PyRef::steal(PyObject_GetAttrString(loop_, "call_soon_threadsafe"));
  if (!method) {
    PyErr_Clear();
    return;
  }
  PyRef args = PyRef::steal(
      PyTuple_Pack(4, g_complete_fn, future_, ok ? Py_True : Py_False, v ? v.get() : Py_None));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", context_) < 0) {
    PyErr_Clear();
    return;
  }
  PyRef r = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  if (!r)
    PyErr_WriteUnraisable(method.get());  // a closed loop: reported, and the outcome is dropped
}

std::shared_ptr<qel_platform::Runtime> runtime() {
  auto& s = state();
  if (s.exiting) {
    PyErr_SetString(PyExc_RuntimeError, "the interpreter is exiting");
    return nullptr;
  }
  pid_t now = getpid();
  if (s.runtime && s.pid == now) return s.runtime;
  if (s.runtime)
    new std::shared_ptr<qel_platform::Runtime>(std::move(s.runtime));  // a parent's, after fork
  qel_platform::RuntimeOptions options;
  options.thread_name = "qel-bridge";
  auto rt = without_gil([&] { return qel_platform::Runtime::create(options); });
  if (!rt) {
    PyErr_Format(PyExc_RuntimeError, "cannot start the asyncio bridge runtime: %s",
                 rt.error().message().c_str());
    return nullptr;
  }
  s.runtime = std::move(*rt);
  s.pid = now;
  if (!register_exit_hook()) return nullptr;
  return s.runtime;
}

std::shared_ptr<PendingCall> prepare() {
  if (!init_python_side()) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(g_get_running_loop));
  if (!loop) return nullptr;
  if (loop.get() == Py_None) {
    PyErr_SetString(PyExc_RuntimeError, "no running event loop");
    return nullptr;
  }
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  PyRef context = PyRef::steal(PyContext_CopyCurrent());
  if (!context) return nullptr;
  return std::make_shared<PendingCall>(loop.release(), future.release(), context.release());
}

PyObject* finish(const std::shared_ptr<PendingCall>& call, bool shielded) {
  PyObject* future = call->future();
  if (!shielded) {
    auto* weak = new std::weak_ptr<PendingCall>(call);
    PyRef capsule = PyRef::steal(PyCapsule_New(weak, "qelnativeclient.call", capsule_destructor));
    if (!capsule) {
      delete weak;
      call->cancel();
      return nullptr;
    }
    PyRef cb = PyRef::steal(PyCFunction_NewEx(&g_cancel_def, capsule.get(), nullptr));
    PyRef r =
        cb ? PyRef::steal(PyObject_CallMethodOneArg(
                 future, PyRef::steal(PyUnicode_FromString("add_done_callback")).get(), cb.get()))
           : PyRef();
    if (!r) {
      call->cancel();
      return nullptr;
    }
  }
  Py_INCREF(future);
  return future;
}

}  // namespace bridge

bool register_exit_hook() {
  static bool done = false;
  if (done) return true;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef fn = PyRef::steal(PyCFunction_NewEx(&bridge::g_exit_def, nullptr, nullptr));
  if (!fn) return false;
  PyRef r = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", fn.get()));
  if (!r) return false;
  done = true;
  return true;
}

}  // namespace qelnativeclient
