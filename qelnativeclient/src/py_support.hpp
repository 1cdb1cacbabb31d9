// The small binding layer of the extension over the CPython C API: owned references, borrow
// flags, final heap types with text signatures, a fast-call argument parser with converters that
// name the failing argument, interpreter-lock guards and the conversion of C++ exceptions that
// would otherwise cross into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel_platform/process.hpp"

namespace qelnativeclient {

// The process an object was made in: the fork generation (0 in the first process, one more in
// each forked child), read without a system call. Objects of a parent reach a forked child
// through its memory and must not be used there as they are.
using ProcessTag = std::uint64_t;
inline ProcessTag this_process() noexcept { return qel_platform::fork_generation(); }

// ---------------------------------------------------------------- references

// One owned reference; null when empty.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
  static PyRef borrow(PyObject* o) noexcept {
    Py_XINCREF(o);
    return PyRef(o);
  }
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const noexcept { return p_; }
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* o) noexcept : p_(o) {}
  PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------- interpreter lock

// True once the interpreter has started to finalize; no thread may take the lock then.
bool interpreter_finalizing() noexcept;

// Releases the interpreter lock for the guard's scope (the thread must hold it). Taking the lock
// back while the interpreter finalizes ends the thread (pthread_exit): that unwinding must leave
// the destructor, hence noexcept(false).
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() noexcept(false) { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Runs `f()` with the interpreter lock released and returns its value.
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
  GilRelease release;
  return std::forward<F>(f)();
}

// Destroys `value` with the interpreter lock released when the lock is held and the interpreter
// is not finalizing (dropping a core object may wait for its threads).
template <class T>
void drop_without_gil(T value) {
  if (!interpreter_finalizing() && PyGILState_Check()) {
    GilRelease release;
    T dropped = std::move(value);
    (void)dropped;
  }
}

// ---------------------------------------------------------------- borrow flags

// Shared borrows count up; an exclusive borrow is -1. Methods that change a record take the
// exclusive borrow, all others a shared one; a conflict fails at once.
class BorrowFlag {
 public:
  bool try_shared() noexcept {
    int cur = state_.load(std::memory_order_relaxed);
    while (cur >= 0) {
      if (state_.compare_exchange_weak(cur, cur + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
  bool try_exclusive() noexcept {
    int expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int> state_{0};
};

// The object layout of every class: the header, the borrow flag and the record.
template <class T>
struct PyCell {
  PyObject_HEAD BorrowFlag flag;
  T value;
};

template <class T>
T& record_of(PyObject* self) noexcept {
  return reinterpret_cast<PyCell<T>*>(self)->value;
}

// A shared borrow of a cell; false (with RuntimeError "Already mutably borrowed") on conflict.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& f) noexcept;
  template <class T>
  explicit SharedBorrow(PyCell<T>* cell) noexcept : SharedBorrow(cell->flag) {}
  ~SharedBorrow() {
    if (ok_) flag_.release_shared();
  }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  explicit operator bool() const noexcept { return ok_; }

 private:
  BorrowFlag& flag_;
  bool ok_;
};

// An exclusive borrow; false (with RuntimeError "Already borrowed") on conflict.
class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& f) noexcept;
  template <class T>
  explicit ExclusiveBorrow(PyCell<T>* cell) noexcept : ExclusiveBorrow(cell->flag) {}
  ~ExclusiveBorrow() {
    if (ok_) flag_.release_exclusive();
  }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  explicit operator bool() const noexcept { return ok_; }

 private:
  BorrowFlag& flag_;
  bool ok_;
};

// ---------------------------------------------------------------- types

// Allocates an instance of `type` and moves `value` into it (the lock must be held).
template <class T>
PyObject* new_instance(PyTypeObject* type, T&& value) {
  using V = std::decay_t<T>;
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  auto* cell = reinterpret_cast<PyCell<V>*>(obj);
  new (&cell->flag) BorrowFlag();
  new (&cell->value) V(std::forward<T>(value));
  return obj;
}

// tp_dealloc of PyCell<T>: destroys the record, frees the object, drops the type reference.
template <class T>
void dealloc_cell(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto* cell = reinterpret_cast<PyCell<T>*>(self);
  cell->value.~T();
  cell->flag.~BorrowFlag();
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Everything one class needs to become a type object.
struct ClassSpec {
  const char* name = nullptr;       // class name without the module
  const char* doc = nullptr;        // doc text, null for none
  const char* signature = nullptr;  // text signature such as "(a, b=1)", null for none
  int basicsize = 0;
  destructor dealloc = nullptr;
  newfunc tp_new = nullptr;  // null: "No constructor defined for {name}"
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getset;
  std::vector<PyType_Slot> extra_slots;  // iteration, str, async protocol ...
};

// Builds a final type "qelnativeclient.{name}" (no subclassing, no instance dictionary, no weak
// references). The method, attribute and doc tables are kept alive for the process.
PyTypeObject* build_type(ClassSpec class_spec);

// tp_new of classes that cannot be made from Python.
PyObject* refuse_construction(PyTypeObject* type, PyObject* args, PyObject* kwargs);

// Builds "{name}{signature}\n--\n\n{doc}" into a string that lives for the process.
const char* intern_doc(std::string_view name, std::string_view signature, std::string_view doc);

// ---------------------------------------------------------------- arguments

// The names of a function's parameters in order; the first `required` have no default.
struct ArgSpec {
  const char* fname;
  std::vector<const char*> names;
  std::size_t required = 0;
};

// Fills `out` (one slot per name) with borrowed references, null for an absent argument, from a
// fast call (`kwnames` may be null). Raises TypeError for too many, unknown, repeated or missing
// arguments.
bool parse_fastcall(const ArgSpec& arg_spec, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out);
// The same from a classic (tuple, dict) call, as tp_new receives it.
bool parse_tuple_dict(const ArgSpec& arg_spec, PyObject* args, PyObject* kwargs, PyObject** out);

// Converters: return false with an exception naming `name` set. The optional forms take None (or
// an absent argument, given as null) as no value.
bool conv_str(PyObject* o, const char* name, std::string& out);
bool conv_opt_str(PyObject* o, const char* name, std::optional<std::string>& out);
bool conv_i64(PyObject* o, const char* name, std::int64_t& out);
bool conv_opt_i64(PyObject* o, const char* name, std::optional<std::int64_t>& out);
bool conv_u64(PyObject* o, const char* name, std::uint64_t& out);
bool conv_opt_u64(PyObject* o, const char* name, std::optional<std::uint64_t>& out);
// A Python bool (a numpy bool too); integers and other objects are refused.
bool conv_bool(PyObject* o, const char* name, bool& out);
// A bytes object (not bytearray or memoryview): a view valid while `o` lives.
bool conv_bytes(PyObject* o, const char* name, std::string_view& out);
// A sequence of str that is not a str itself.
bool conv_str_list(PyObject* o, const char* name, std::vector<std::string>& out);

// Raises TypeError "argument '{name}': {text}".
void raise_arg_type_error(const char* name, std::string_view text);
// Prefixes the pending exception's message with "argument '{name}': ".
void prefix_pending_error(const char* name);

// ---------------------------------------------------------------- values

PyObject* to_py_str(std::string_view s);
PyObject* to_py_opt_str(const std::optional<std::string>& s);
PyObject* to_py_bool(bool b);
PyObject* to_py_i64(std::int64_t v);
PyObject* to_py_u64(std::uint64_t v);
// A tuple taking over `items`; null (dropping the others) when any item is null.
PyObject* tuple_steal(std::initializer_list<PyObject*> items);

// ---------------------------------------------------------------- exceptions crossing in

// Raises the binding layer's panic exception (derived from BaseException) with `what`.
void raise_panic(const char* what);

// Runs `f` (which returns a PyObject* or an int) and turns a C++ exception into the panic
// exception with a null (or -1) result. The unwinding of a thread that the interpreter ends
// (a daemon thread taking the lock back during finalization) passes through: swallowing it
// aborts the process. That unwinding carries no exception object, so the handler binds its
// reference to none: the sanitized builds must not report it ("null" checks are off here, and
// the function is kept whole so that no caller checks it either).
template <class F>
#ifdef __SANITIZE_ADDRESS__
__attribute__((no_sanitize("null"), noinline))
#endif
auto guarded(F&& f) -> decltype(f()) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise_panic(e.what());
  } catch (...) {
    raise_panic("uncaught panic at ffi boundary");
  }
  if constexpr (std::is_pointer_v<decltype(f())>) {
    return nullptr;
  } else {
    return -1;
  }
}

// Fast-call method trampoline over `Fn(self, args, nargs, kwnames)`.
template <PyObject* (*Fn)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* fastcall_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded([&] { return Fn(self, args, nargs, kwnames); });
}
// No-argument method trampoline over `Fn(self)`.
template <PyObject* (*Fn)(PyObject*)>
PyObject* noargs_method(PyObject* self, PyObject*) {
  return guarded([&] { return Fn(self); });
}
// Unary slot trampoline (getters, __next__, __str__ ...).
template <PyObject* (*Fn)(PyObject*)>
PyObject* unary_slot(PyObject* self) {
  return guarded([&] { return Fn(self); });
}
template <PyObject* (*Fn)(PyObject*)>
PyObject* attr_getter(PyObject* self, void*) {
  return guarded([&] { return Fn(self); });
}
template <PyObject* (*Fn)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* new_slot(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return Fn(type, args, kwargs); });
}

// Method table entries.
PyMethodDef method_fastcall_kw(const char* name, _PyCFunctionFastWithKeywords fn, const char* doc);
PyMethodDef method_noargs(const char* name, PyCFunction fn, const char* doc);
PyGetSetDef attribute(const char* name, ::getter fn);

}  // namespace qelnativeclient
