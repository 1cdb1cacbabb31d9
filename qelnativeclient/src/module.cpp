// Module initialisation of the qelnativeclient extension.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "qelnativeclient",
    "Native client for object storage, built for PyTorch data loading.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_qelnativeclient(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  // Py_DECREF gives up the only reference when the constant cannot be added. Returning null with
  // the exception still pending makes the import fail rather than hand out a half-filled module.
  if (PyModule_AddStringConstant(module, "__version__", "1.1.20") < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
