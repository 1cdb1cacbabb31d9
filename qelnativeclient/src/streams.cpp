// Helpers shared by the stream classes, and the write stream classes while the core write stream
// is not built.
#include "streams.hpp"

#include <string>

namespace qelnativeclient {

namespace {

PyTypeObject* g_write_stream = nullptr;
PyTypeObject* g_async_write_stream = nullptr;

void write_stream_dealloc(PyObject* self) {
  auto& r = record_of<WriteStreamRecord>(self);
  drop_core(r.inner, r.pid);
  dealloc_cell<WriteStreamRecord>(self);
}

const WriteStreamRecord& rec(PyObject* s) { return record_of<WriteStreamRecord>(s); }
PyObject* ws_bucket(PyObject* s) { return to_py_str(rec(s).bucket); }
PyObject* ws_key(PyObject* s) { return to_py_str(rec(s).key); }
PyObject* ws_storage_class(PyObject* s) { return to_py_opt_str(rec(s).storage_class); }
PyObject* ws_content_type(PyObject* s) { return to_py_opt_str(rec(s).content_type); }
PyObject* ws_forbid_overwrite(PyObject* s) { return to_py_bool(rec(s).forbid_overwrite); }

PyObject* unavailable_write(PyObject*) { return raise_not_available("write streams"); }
PyObject* unavailable_write_fc(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return raise_not_available("write streams");
}

ClassSpec write_stream_spec(bool async) {
  auto d = [&](const char* n, const char* sig, const char* text) {
    return intern_doc(n, sig, async ? text : "");
  };
  ClassSpec spec;
  spec.name = async ? "AsyncWriteStream" : "WriteStream";
  spec.doc = async ? "Python async wrapper around a QEL write stream." : nullptr;
  spec.basicsize = sizeof(PyCell<WriteStreamRecord>);
  spec.dealloc = write_stream_dealloc;
  spec.methods = {
      method_fastcall_kw(
          "write", fastcall_method<unavailable_write_fc>,
          d("write", "($self, data)", "Return an awaitable that writes bytes to the stream.")),
      method_noargs("close", noargs_method<unavailable_write>,
                    d("close", "($self)", "Return an awaitable that closes the stream.")),
      method_noargs("is_closed", noargs_method<unavailable_write>,
                    d("is_closed", "($self)", "Return whether the stream has been closed.")),
      method_fastcall_kw("flush", fastcall_method<unavailable_write_fc>,
                         d("flush", "($self, flush_to_remote)",
                           "Return an awaitable that flushes buffered bytes.")),
      method_noargs("abort", noargs_method<unavailable_write>,
                    d("abort", "($self)", "Return an awaitable that aborts the stream.")),
  };
  spec.getset = {attribute("bucket", attr_getter<ws_bucket>), attribute("key", attr_getter<ws_key>),
                 attribute("storage_class", attr_getter<ws_storage_class>),
                 attribute("content_type", attr_getter<ws_content_type>),
                 attribute("forbid_overwrite", attr_getter<ws_forbid_overwrite>)};
  return spec;
}

}  // namespace

bool check_stream_process(pid_t owner_pid) {
  if (owner_pid == getpid()) return true;
  raise_error(
      map_string_to_error("the stream was opened in another process; open it again in this one"));
  return false;
}

PyObject* raise_not_available(const char* what) {
  std::string text(what);
  text.append(" are not available in this build");
  return raise_error(map_string_to_error(text));
}

PyObject* make_write_stream(WriteStreamRecord r) {
  return new_instance(g_write_stream, std::move(r));
}
PyObject* make_async_write_stream(WriteStreamRecord r) {
  return new_instance(g_async_write_stream, std::move(r));
}

PyTypeObject* build_write_stream_type() {
  return g_write_stream = build_type(write_stream_spec(false));
}
PyTypeObject* build_async_write_stream_type() {
  return g_async_write_stream = build_type(write_stream_spec(true));
}

}  // namespace qelnativeclient
