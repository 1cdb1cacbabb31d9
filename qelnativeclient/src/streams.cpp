// The Python stream classes over the core read, write, listing, iterator and walk streams.
#include "streams.hpp"

#include <string>

#include "qel_model.hpp"

namespace qelnativeclient {

namespace {

PyTypeObject* g_write_stream = nullptr;
PyTypeObject* g_async_write_stream = nullptr;
PyTypeObject* g_list_stream = nullptr;
PyTypeObject* g_async_list_stream = nullptr;
PyTypeObject* g_iterator_stream = nullptr;
PyTypeObject* g_async_iterator_stream = nullptr;
PyTypeObject* g_walk_stream = nullptr;
PyTypeObject* g_async_walk_stream = nullptr;

template <class R>
void stream_dealloc(PyObject* self) {
  auto& r = record_of<R>(self);
  drop_core(r.inner, r.pid);
  dealloc_cell<R>(self);
}

const char* method_doc(const char* name, const char* sig, const char* text) {
  return intern_doc(name, sig, text);
}

// ------------------------------------------------------------ attributes

template <class R>
const R& rec(PyObject* s) {
  return record_of<R>(s);
}

PyObject* ws_bucket(PyObject* s) { return to_py_str(rec<WriteStreamRecord>(s).bucket); }
PyObject* ws_key(PyObject* s) { return to_py_str(rec<WriteStreamRecord>(s).key); }
PyObject* ws_storage_class(PyObject* s) {
  return to_py_opt_str(rec<WriteStreamRecord>(s).storage_class);
}
PyObject* ws_content_type(PyObject* s) {
  return to_py_opt_str(rec<WriteStreamRecord>(s).content_type);
}
PyObject* ws_forbid_overwrite(PyObject* s) {
  return to_py_bool(rec<WriteStreamRecord>(s).forbid_overwrite);
}

PyObject* ls_bucket(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).bucket); }
PyObject* ls_prefix(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).prefix); }
PyObject* ls_delimiter(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).delimiter); }
PyObject* ls_delimiter_recursive(PyObject* s) {
  return to_py_bool(rec<ListStreamRecord>(s).delimiter_recursive);
}
PyObject* ls_max_keys(PyObject* s) { return to_py_i64(rec<ListStreamRecord>(s).max_keys); }
PyObject* ls_continuation_token(PyObject* s) {
  return to_py_str(rec<ListStreamRecord>(s).continuation_token);
}
PyObject* ls_start_after(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).start_after); }
PyObject* ls_buffer_count(PyObject* s) {
  return to_py_i64(rec<ListStreamRecord>(s).list_background_buffer_count);
}
PyObject* ls_prefetch(PyObject* s) {
  return to_py_i64(rec<ListStreamRecord>(s).prefetch_concurrency);
}

PyObject* is_local_files(PyObject* s) {
  const auto& files = rec<IteratorStreamRecord>(s).local_files;
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(files.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < files.size(); ++i) {
    PyObject* o = to_py_str(files[i]);
    if (o == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}
PyObject* is_max_keys(PyObject* s) { return to_py_i64(rec<IteratorStreamRecord>(s).max_keys); }
PyObject* is_buffer_count(PyObject* s) {
  return to_py_i64(rec<IteratorStreamRecord>(s).list_background_buffer_count);
}
PyObject* is_prefetch(PyObject* s) {
  return to_py_i64(rec<IteratorStreamRecord>(s).prefetch_concurrency);
}

PyObject* wk_bucket(PyObject* s) { return to_py_str(rec<WalkStreamRecord>(s).bucket); }
PyObject* wk_prefix(PyObject* s) { return to_py_str(rec<WalkStreamRecord>(s).prefix); }
PyObject* wk_max_keys(PyObject* s) { return to_py_i64(rec<WalkStreamRecord>(s).max_keys); }
PyObject* wk_max_depth(PyObject* s) {
  const auto& d = rec<WalkStreamRecord>(s).max_depth;
  if (!d) Py_RETURN_NONE;
  return to_py_i64(*d);
}

// ------------------------------------------------------------ methods waiting for their core
// streams

PyObject* unavailable_write(PyObject*) { return raise_not_available("write streams"); }
PyObject* unavailable_write_fc(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) {
  return raise_not_available("write streams");
}
PyObject* unavailable_list(PyObject*) { return raise_not_available("list streams"); }
PyObject* unavailable_walk(PyObject*) { return raise_not_available("walk streams"); }

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

ClassSpec stream_spec(const char* name, const char* doc, int basicsize, destructor dealloc) {
  ClassSpec spec;
  spec.name = name;
  spec.doc = doc;
  spec.basicsize = basicsize;
  spec.dealloc = dealloc;
  return spec;
}

std::vector<PyMethodDef> write_methods(bool async) {
  auto d = [&](const char* n, const char* sig, const char* text) {
    return method_doc(n, sig, async ? text : "");
  };
  return {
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
PyObject* make_list_stream(ListStreamRecord r) { return new_instance(g_list_stream, std::move(r)); }
PyObject* make_async_list_stream(ListStreamRecord r) {
  return new_instance(g_async_list_stream, std::move(r));
}
PyObject* make_iterator_stream(IteratorStreamRecord r) {
  return new_instance(g_iterator_stream, std::move(r));
}
PyObject* make_async_iterator_stream(IteratorStreamRecord r) {
  return new_instance(g_async_iterator_stream, std::move(r));
}
PyObject* make_walk_stream(WalkStreamRecord r) { return new_instance(g_walk_stream, std::move(r)); }
PyObject* make_async_walk_stream(WalkStreamRecord r) {
  return new_instance(g_async_walk_stream, std::move(r));
}

std::vector<PyGetSetDef> write_attributes() {
  return {attribute("bucket", attr_getter<ws_bucket>), attribute("key", attr_getter<ws_key>),
          attribute("storage_class", attr_getter<ws_storage_class>),
          attribute("content_type", attr_getter<ws_content_type>),
          attribute("forbid_overwrite", attr_getter<ws_forbid_overwrite>)};
}

PyTypeObject* build_write_stream_type() {
  auto spec = stream_spec("WriteStream", nullptr, sizeof(PyCell<WriteStreamRecord>),
                          stream_dealloc<WriteStreamRecord>);
  spec.methods = write_methods(false);
  spec.getset = write_attributes();
  return g_write_stream = build_type(std::move(spec));
}

PyTypeObject* build_async_write_stream_type() {
  auto spec = stream_spec("AsyncWriteStream", "Python async wrapper around a QEL write stream.",
                          sizeof(PyCell<WriteStreamRecord>), stream_dealloc<WriteStreamRecord>);
  spec.methods = write_methods(true);
  spec.getset = write_attributes();
  return g_async_write_stream = build_type(std::move(spec));
}

std::vector<PyGetSetDef> list_attributes() {
  return {attribute("bucket", attr_getter<ls_bucket>),
          attribute("prefix", attr_getter<ls_prefix>),
          attribute("delimiter", attr_getter<ls_delimiter>),
          attribute("delimiter_recursive", attr_getter<ls_delimiter_recursive>),
          attribute("max_keys", attr_getter<ls_max_keys>),
          attribute("continuation_token", attr_getter<ls_continuation_token>),
          attribute("start_after", attr_getter<ls_start_after>),
          attribute("list_background_buffer_count", attr_getter<ls_buffer_count>),
          attribute("prefetch_concurrency", attr_getter<ls_prefetch>)};
}

PyTypeObject* build_list_stream_type() {
  auto spec = stream_spec("ListStream", nullptr, sizeof(PyCell<ListStreamRecord>),
                          stream_dealloc<ListStreamRecord>);
  spec.methods = {
      method_noargs("close", noargs_method<unavailable_list>, method_doc("close", "($self)", "")),
      method_noargs("current_prefix", noargs_method<unavailable_list>,
                    method_doc("current_prefix", "($self)", "")),
      method_noargs("current_continuation_token", noargs_method<unavailable_list>,
                    method_doc("current_continuation_token", "($self)", "")),
  };
  spec.getset = list_attributes();
  spec.extra_slots = {{Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                      {Py_tp_iternext, reinterpret_cast<void*>(unary_slot<unavailable_list>)}};
  return g_list_stream = build_type(std::move(spec));
}

PyTypeObject* build_async_list_stream_type() {
  auto spec = stream_spec("AsyncListStream", "Python async wrapper around a QEL list stream.",
                          sizeof(PyCell<ListStreamRecord>), stream_dealloc<ListStreamRecord>);
  spec.methods = {
      method_noargs("next", noargs_method<unavailable_list>,
                    method_doc("next", "($self)",
                               "Return an awaitable for the next page, or None at end of stream.")),
      method_noargs("close", noargs_method<unavailable_list>,
                    method_doc("close", "($self)", "Return an awaitable that closes the stream.")),
      method_noargs("current_prefix", noargs_method<unavailable_list>,
                    method_doc("current_prefix", "($self)",
                               "Return an awaitable that resolves to the current prefix.")),
      method_noargs(
          "current_continuation_token", noargs_method<unavailable_list>,
          method_doc("current_continuation_token", "($self)",
                     "Return an awaitable that resolves to the current continuation token.")),
  };
  spec.getset = list_attributes();
  spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                      {Py_am_anext, reinterpret_cast<void*>(unary_slot<unavailable_list>)}};
  return g_async_list_stream = build_type(std::move(spec));
}

std::vector<PyGetSetDef> iterator_attributes() {
  return {attribute("local_files", attr_getter<is_local_files>),
          attribute("max_keys", attr_getter<is_max_keys>),
          attribute("list_background_buffer_count", attr_getter<is_buffer_count>),
          attribute("prefetch_concurrency", attr_getter<is_prefetch>)};
}

PyTypeObject* build_iterator_stream_type() {
  auto spec = stream_spec("IteratorStream", nullptr, sizeof(PyCell<IteratorStreamRecord>),
                          stream_dealloc<IteratorStreamRecord>);
  spec.methods = {
      method_noargs("close", noargs_method<unavailable_list>, method_doc("close", "($self)", ""))};
  spec.getset = iterator_attributes();
  spec.extra_slots = {{Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                      {Py_tp_iternext, reinterpret_cast<void*>(unary_slot<unavailable_list>)}};
  return g_iterator_stream = build_type(std::move(spec));
}

PyTypeObject* build_async_iterator_stream_type() {
  auto spec = stream_spec(
      "AsyncIteratorStream", "Python async wrapper around a local-file iterator stream.",
      sizeof(PyCell<IteratorStreamRecord>), stream_dealloc<IteratorStreamRecord>);
  spec.methods = {
      method_noargs("next", noargs_method<unavailable_list>,
                    method_doc("next", "($self)",
                               "Return an awaitable for the next page, or None at end of stream.")),
      method_noargs("close", noargs_method<unavailable_list>,
                    method_doc("close", "($self)", "Return an awaitable that closes the stream.")),
  };
  spec.getset = iterator_attributes();
  spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                      {Py_am_anext, reinterpret_cast<void*>(unary_slot<unavailable_list>)}};
  return g_async_iterator_stream = build_type(std::move(spec));
}

std::vector<PyGetSetDef> walk_attributes() {
  return {attribute("bucket", attr_getter<wk_bucket>), attribute("prefix", attr_getter<wk_prefix>),
          attribute("max_keys", attr_getter<wk_max_keys>),
          attribute("max_depth", attr_getter<wk_max_depth>)};
}

PyTypeObject* build_walk_stream_type() {
  auto spec = stream_spec("WalkStream", nullptr, sizeof(PyCell<WalkStreamRecord>),
                          stream_dealloc<WalkStreamRecord>);
  spec.methods = {
      method_noargs("close", noargs_method<unavailable_walk>, method_doc("close", "($self)", ""))};
  spec.getset = walk_attributes();
  spec.extra_slots = {{Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                      {Py_tp_iternext, reinterpret_cast<void*>(unary_slot<unavailable_walk>)}};
  return g_walk_stream = build_type(std::move(spec));
}

PyTypeObject* build_async_walk_stream_type() {
  auto spec = stream_spec("AsyncWalkStream", "Python async wrapper around a recursive walk stream.",
                          sizeof(PyCell<WalkStreamRecord>), stream_dealloc<WalkStreamRecord>);
  spec.methods = {
      method_noargs("next", noargs_method<unavailable_walk>,
                    method_doc("next", "($self)",
                               "Return an awaitable for the next page, or None at end of stream.")),
      method_noargs("close", noargs_method<unavailable_walk>,
                    method_doc("close", "($self)", "Return an awaitable that closes the stream.")),
  };
  spec.getset = walk_attributes();
  spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                      {Py_am_anext, reinterpret_cast<void*>(unary_slot<unavailable_walk>)}};
  return g_async_walk_stream = build_type(std::move(spec));
}

}  // namespace qelnativeclient
