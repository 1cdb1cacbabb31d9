// The module entry point and the registration of the module's classes and functions.
#include <atomic>
#include <cstdint>

#include "common.hpp"
#include "py_support.hpp"
#include "qel_async_client.hpp"
#include "qel_client.hpp"
#include "qel_error.hpp"
#include "qel_model.hpp"
#include "streams.hpp"

// The interpreters the module is written for: CPython 3.11 to 3.13, with the interpreter lock.
// Beyond the stable API it relies on what these versions lay out alike: the cached hash of a bytes
// object (PyBytesObject::ob_shash, reset when a result object is reused) and asyncio's record of a
// thread's running loop (read by version in async_bridge.cpp). A free-threaded build runs Python
// code with no interpreter lock, which every borrow and lent result of the module relies on.
#ifdef Py_GIL_DISABLED
#error "qelnativeclient does not support free-threaded CPython builds"
#endif
#if PY_VERSION_HEX < 0x030B0000 || PY_VERSION_HEX >= 0x030E0000
#error "qelnativeclient is written for CPython 3.11 to 3.13"
#endif

namespace qelnativeclient {

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "qelnativeclient", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;

bool add_type(PyObject* module, PyTypeObject* type) {
  if (type == nullptr) return false;
  const char* name = type->tp_name + sizeof("qelnativeclient.") - 1;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return false;
  }
  return true;
}

// Adds the classes, the exception type and the functions, in this order; stops at the first error.
bool register_all(PyObject* module) {
  using Builder = PyTypeObject* (*)();
  static const Builder builders[] = {
      build_qel_client_type,          build_qel_async_client_type,
      build_list_stream_type,         build_async_list_stream_type,
      build_walk_stream_type,         build_async_walk_stream_type,
      build_iterator_stream_type,     build_async_iterator_stream_type,
      build_list_objects_result_type, build_qel_object_type,
      build_qel_bucket_type,          build_qel_inode_type,
      build_write_stream_type,        build_async_write_stream_type,
      build_read_stream_type,         build_async_read_stream_type,
      build_qel_error_type,
  };
  for (Builder b : builders) {
    if (!add_type(module, b())) return false;
  }
  PyObject* exc = qel_exception_type();
  if (exc == nullptr) return false;
  Py_INCREF(exc);
  if (PyModule_AddObject(module, "QelException", exc) < 0) {
    Py_DECREF(exc);
    return false;
  }
  static auto* functions = new std::vector<PyMethodDef>(module_functions());
  for (auto& def : *functions) {
    PyObject* f = PyCFunction_NewEx(&def, nullptr, nullptr);
    if (f == nullptr) return false;
    if (PyModule_AddObject(module, def.ml_name, f) < 0) {
      Py_DECREF(f);
      return false;
    }
  }
  return true;
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1) {
    if (!PyErr_Occurred())
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    return nullptr;
  }
  std::int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(
        PyExc_ImportError,
        "qelnativeclient does not support sub-interpreters: it is loaded in another interpreter");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) return nullptr;
  if (!register_all(module)) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  Py_INCREF(g_module);
  return module;
}

}  // namespace

}  // namespace qelnativeclient

PyMODINIT_FUNC PyInit_qelnativeclient(void) {
  PyObject* m = qelnativeclient::guarded([] { return qelnativeclient::init_module(); });
  return m;
}
