// The module functions: logging set-up and CPU profiling.
#include "common.hpp"

#include "qelnativeclient_core/logging.hpp"
#include "qelnativeclient_core/profiler.hpp"

namespace qelnativeclient {

namespace {

PyObject* f_init_tracing_log(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  static const ArgSpec arg_spec{
      "init_tracing_log", {"directives", "directory", "file_name_prefix"}, 3};
  PyObject* a[3];
  if (!parse_fastcall(arg_spec, args, nargs, kwnames, a)) return nullptr;
  std::string directives, directory, prefix;
  if (!conv_str(a[0], "directives", directives) || !conv_str(a[1], "directory", directory) ||
      !conv_str(a[2], "file_name_prefix", prefix)) {
    return nullptr;
  }
  // The outcome is the core's to log; nothing is reported to Python.
  (void)qelnativeclient_core::init_tracing_log(directives, directory, prefix);
  Py_RETURN_NONE;
}

PyObject* f_init_tracing_logs(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const ArgSpec arg_spec{
      "init_tracing_logs",
      {"directory", "common_log", "common_level", "audit_log", "audit_level"},
      5};
  PyObject* a[5];
  if (!parse_fastcall(arg_spec, args, nargs, kwnames, a)) return nullptr;
  std::string v[5];
  for (int i = 0; i < 5; ++i) {
    if (!conv_str(a[i], arg_spec.names[i], v[i])) return nullptr;
  }
  (void)qelnativeclient_core::init_tracing_logs(v[0], v[1], v[2], v[3], v[4], {}, std::nullopt);
  Py_RETURN_NONE;
}

PyObject* f_async_write_profile(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  static const ArgSpec arg_spec{"async_write_profile", {"seconds", "file_path", "image_width"}, 2};
  PyObject* a[3];
  if (!parse_fastcall(arg_spec, args, nargs, kwnames, a)) return nullptr;
  std::int64_t seconds = 0;
  std::string path;
  std::uint64_t width = 1200;
  if (!conv_i64(a[0], "seconds", seconds) || !conv_str(a[1], "file_path", path) ||
      (a[2] != nullptr && !conv_u64(a[2], "image_width", width))) {
    return nullptr;
  }
  (void)qelnativeclient_core::async_write_profile(seconds, path, width);
  Py_RETURN_NONE;
}

}  // namespace

std::vector<PyMethodDef> module_functions() {
  return {
      method_fastcall_kw("async_write_profile", fastcall_method<f_async_write_profile>,
                         "async_write_profile(seconds, file_path, image_width=1200)\n--\n\n"),
      method_fastcall_kw("init_tracing_log", fastcall_method<f_init_tracing_log>,
                         "init_tracing_log(directives, directory, file_name_prefix)\n--\n\n"),
      method_fastcall_kw(
          "init_tracing_logs", fastcall_method<f_init_tracing_logs>,
          "init_tracing_logs(directory, common_log, common_level, audit_log, audit_level)\n--\n\n"),
  };
}

}  // namespace qelnativeclient
