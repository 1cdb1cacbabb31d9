// ListStream, IteratorStream, WalkStream and their asynchronous twins, with the page conversion
// they share.
#include <functional>
#include <string>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "qel_model.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "streams.hpp"

namespace qelnativeclient {

namespace {

PyTypeObject* g_list_stream = nullptr;
PyTypeObject* g_async_list_stream = nullptr;
PyTypeObject* g_iterator_stream = nullptr;
PyTypeObject* g_async_iterator_stream = nullptr;
PyTypeObject* g_walk_stream = nullptr;
PyTypeObject* g_async_walk_stream = nullptr;

// One page, converted without the interpreter lock.
struct PageValue {
  ListResultRecord result;
  std::optional<std::vector<ReadStreamRecord>> streams;
};

struct WalkValue {
  std::string prefix;
  ListResultRecord result;
};

using RuntimePtr = std::shared_ptr<qel_platform::Runtime>;

PageValue trans_list_objects_result(std::deque<core::QelObject> objects,
                                    std::optional<std::vector<std::string>> prefixes,
                                    std::optional<std::vector<core::ReadStreamPtr>> streams,
                                    const RuntimePtr& runtime) {
  PageValue v;
  if (streams) {
    v.streams.emplace();
    v.streams->reserve(streams->size());
    for (auto& s : *streams) v.streams->push_back(read_stream_record(std::move(s), runtime));
  }
  v.result = ListResultRecord::create(std::move(objects), std::move(prefixes));
  return v;
}

PageValue from_list_page(core::ListPage page, const RuntimePtr& runtime) {
  return trans_list_objects_result(std::move(page.objects), std::move(page.common_prefixes),
                                   std::move(page.read_streams), runtime);
}

PageValue from_iterator_page(core::IteratorPage page, const RuntimePtr& runtime) {
  return trans_list_objects_result(std::move(page.objects), std::nullopt,
                                   std::move(page.read_streams), runtime);
}

WalkValue from_walk_step(core::WalkStep step) {
  return WalkValue{
      std::move(step.prefix),
      ListResultRecord::create(std::move(step.objects), std::move(step.common_prefixes))};
}

// (ListObjectsResult, None | [ReadStream | AsyncReadStream]) with the lock held.
PyObject* page_to_py(PageValue&& v, bool async) {
  PyRef list;
  if (v.streams) {
    list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.streams->size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < v.streams->size(); ++i) {
      auto& r = (*v.streams)[i];
      PyObject* o = async ? make_async_read_stream(std::move(r)) : make_read_stream(std::move(r));
      if (o == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
    }
  } else {
    list = PyRef::borrow(Py_None);
  }
  PyObject* result = make_list_objects_result(std::move(v.result));
  return tuple_steal({result, list.release()});
}

PyObject* walk_to_py(WalkValue&& v) {
  return tuple_steal({to_py_str(v.prefix), make_list_objects_result(std::move(v.result))});
}

template <class R>
void dealloc_stream(PyObject* self) {
  auto& r = record_of<R>(self);
  drop_core(r.inner, r.process);
  dealloc_cell<R>(self);
}

template <class R>
auto core_of(PyObject* self) -> decltype(record_of<R>(self).inner) {
  auto& r = record_of<R>(self);
  if (!check_stream_process(r.process)) return nullptr;
  return r.inner;
}

PyObject* self_iter(PyObject* self) {
  Py_INCREF(self);
  return self;
}

PyObject* none() { Py_RETURN_NONE; }

// ------------------------------------------------------------ steps

// The step of an asynchronous stream: a page, or the end (`end_is_stop`: StopAsyncIteration for
// __anext__, None for next()).
template <class Value>
struct Step {
  std::optional<Value> value;
};

asio::awaitable<Outcome<Step<PageValue>>> list_next(std::shared_ptr<core::ListStreamApi> s,
                                                    RuntimePtr runtime) {
  auto r = co_await s->async_next();
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  Step<PageValue> step;
  if (r->has_value()) step.value.emplace(from_list_page(std::move(**r), runtime));
  co_return step;
}

asio::awaitable<Outcome<Step<PageValue>>> iterator_next(std::shared_ptr<core::IteratorStreamApi> s,
                                                        RuntimePtr runtime) {
  auto r = co_await s->async_next();
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  Step<PageValue> step;
  if (r->has_value()) step.value.emplace(from_iterator_page(std::move(**r), runtime));
  co_return step;
}

asio::awaitable<Outcome<Step<WalkValue>>> walk_next(std::shared_ptr<core::WalkStream> s,
                                                    RuntimePtr) {
  auto r = co_await s->async_next();
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  Step<WalkValue> step;
  if (r->has_value()) step.value.emplace(from_walk_step(std::move(**r)));
  co_return step;
}

template <class Ptr>
asio::awaitable<Outcome<bool>> do_close(Ptr s) {
  co_await s->async_close();
  co_return true;
}

asio::awaitable<Outcome<std::optional<std::string>>> do_current_prefix(
    std::shared_ptr<core::ListStreamApi> s) {
  co_return co_await s->async_current_prefix();
}

// ------------------------------------------------------------ blocking steps

// __next__ of a blocking stream: runs the step body on the client's runtime and builds the
// Python value of its page; the end stops the iteration.
template <class R, class Body, class ToPy>
PyObject* blocking_next(PyObject* self, Body body, ToPy to_py) {
  SharedBorrow borrow(reinterpret_cast<PyCell<R>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<R>(self);
  if (!s) return nullptr;
  RuntimePtr rt = record_of<R>(self).runtime;
  auto r = block_interruptible(rt, body(std::move(s), rt));
  if (!r) return raise_blocking_stop(r.error());
  if (!*r) return raise_error(std::move(r->error()));
  if (!(*r)->value) return nullptr;  // the end: no value and no exception stops the iteration
  return to_py(std::move(*(*r)->value));
}

template <class R>
PyObject* blocking_close(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<R>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<R>(self);
  if (!s) return nullptr;
  auto r = block_interruptible(record_of<R>(self).runtime, do_close(std::move(s)));
  if (!r) return raise_blocking_stop(r.error());
  return none();
}

auto sync_page = [](PageValue&& v) { return page_to_py(std::move(v), false); };

PyObject* ls_next(PyObject* self) {
  return blocking_next<ListStreamRecord>(self, list_next, sync_page);
}
PyObject* ls_close(PyObject* self) { return blocking_close<ListStreamRecord>(self); }
PyObject* ls_current_prefix(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<ListStreamRecord>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<ListStreamRecord>(self);
  if (!s) return nullptr;
  auto r = block_interruptible(record_of<ListStreamRecord>(self).runtime,
                               do_current_prefix(std::move(s)));
  if (!r) return raise_blocking_stop(r.error());
  return to_py_opt_str(**r);
}
PyObject* ls_current_token(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<ListStreamRecord>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<ListStreamRecord>(self);
  if (!s) return nullptr;
  return to_py_opt_str(without_gil([&] { return s->current_continuation_token(); }));
}

PyObject* is_next(PyObject* self) {
  return blocking_next<IteratorStreamRecord>(self, iterator_next, sync_page);
}
PyObject* is_close(PyObject* self) { return blocking_close<IteratorStreamRecord>(self); }

PyObject* wk_next(PyObject* self) {
  return blocking_next<WalkStreamRecord>(self, walk_next, walk_to_py);
}
PyObject* wk_close(PyObject* self) { return blocking_close<WalkStreamRecord>(self); }

// ------------------------------------------------------------ asynchronous steps

template <class R, class Body, class ToPy>
PyObject* async_next(PyObject* self, Body body, ToPy to_py, bool end_is_stop) {
  SharedBorrow borrow(reinterpret_cast<PyCell<R>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<R>(self);
  if (!s) return nullptr;
  RuntimePtr rt = record_of<R>(self).runtime;
  using Value = typename decltype(body(s, rt))::value_type::value_type;
  return spawn_future(body(std::move(s), std::move(rt)),
                      [to_py, end_is_stop](Value&& step) -> PyObject* {
                        if (!step.value) {
                          if (end_is_stop) {
                            PyErr_SetNone(PyExc_StopAsyncIteration);
                            return nullptr;
                          }
                          Py_RETURN_NONE;
                        }
                        return to_py(std::move(*step.value));
                      });
}

template <class R>
PyObject* async_close(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<R>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<R>(self);
  if (!s) return nullptr;
  return spawn_future(do_close(std::move(s)), [](bool&&) { return none(); });
}

auto async_page = [](PageValue&& v) { return page_to_py(std::move(v), true); };

PyObject* als_anext(PyObject* self) {
  return async_next<ListStreamRecord>(self, list_next, async_page, true);
}
PyObject* als_next(PyObject* self) {
  return async_next<ListStreamRecord>(self, list_next, async_page, false);
}
PyObject* als_close(PyObject* self) { return async_close<ListStreamRecord>(self); }

// The core answers the token only in blocking form: it runs on the bridge's blocking pool.
// Runs `job` on the blocking pool of the runtime running the caller. (The job is built outside
// the coroutine: g++ 12 lets a lambda in a coroutine capture the caller's moved-from parameter
// instead of the coroutine's own copy.)
template <class T>
asio::awaitable<Outcome<T>> on_blocking_pool(std::function<T()> job) {
  auto rt = qel_platform::Runtime::current();
  auto joined = co_await rt->spawn_blocking(std::move(job)).join();
  if (!joined)
    co_return std::unexpected(map_string_to_error("call ended: " + joined.error().message()));
  co_return std::move(*joined);
}

PyObject* als_current_prefix(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<ListStreamRecord>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<ListStreamRecord>(self);
  if (!s) return nullptr;
  return spawn_future(do_current_prefix(std::move(s)),
                      [](std::optional<std::string>&& v) { return to_py_opt_str(v); });
}

PyObject* als_current_token(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<ListStreamRecord>*>(self));
  if (!borrow) return nullptr;
  auto s = core_of<ListStreamRecord>(self);
  if (!s) return nullptr;
  // The core answers the token only in blocking form: it runs on the bridge's blocking pool.
  std::function<std::optional<std::string>()> job = [s] { return s->current_continuation_token(); };
  return spawn_future(on_blocking_pool(std::move(job)),
                      [](std::optional<std::string>&& v) { return to_py_opt_str(v); });
}

PyObject* ais_anext(PyObject* self) {
  return async_next<IteratorStreamRecord>(self, iterator_next, async_page, true);
}
PyObject* ais_next(PyObject* self) {
  return async_next<IteratorStreamRecord>(self, iterator_next, async_page, false);
}
PyObject* ais_close(PyObject* self) { return async_close<IteratorStreamRecord>(self); }

PyObject* awk_anext(PyObject* self) {
  return async_next<WalkStreamRecord>(self, walk_next, walk_to_py, true);
}
PyObject* awk_next(PyObject* self) {
  return async_next<WalkStreamRecord>(self, walk_next, walk_to_py, false);
}
PyObject* awk_close(PyObject* self) { return async_close<WalkStreamRecord>(self); }

// ------------------------------------------------------------ attributes

template <class R>
const R& rec(PyObject* s) {
  return record_of<R>(s);
}

PyObject* l_bucket(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).bucket); }
PyObject* l_prefix(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).prefix); }
PyObject* l_delimiter(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).delimiter); }
PyObject* l_delimiter_recursive(PyObject* s) {
  return to_py_bool(rec<ListStreamRecord>(s).delimiter_recursive);
}
PyObject* l_max_keys(PyObject* s) { return to_py_i64(rec<ListStreamRecord>(s).max_keys); }
PyObject* l_continuation_token(PyObject* s) {
  return to_py_str(rec<ListStreamRecord>(s).continuation_token);
}
PyObject* l_start_after(PyObject* s) { return to_py_str(rec<ListStreamRecord>(s).start_after); }
PyObject* l_buffer_count(PyObject* s) {
  return to_py_i64(rec<ListStreamRecord>(s).list_background_buffer_count);
}
PyObject* l_prefetch(PyObject* s) {
  return to_py_i64(rec<ListStreamRecord>(s).prefetch_concurrency);
}

PyObject* i_local_files(PyObject* s) {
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
PyObject* i_max_keys(PyObject* s) { return to_py_i64(rec<IteratorStreamRecord>(s).max_keys); }
PyObject* i_buffer_count(PyObject* s) {
  return to_py_i64(rec<IteratorStreamRecord>(s).list_background_buffer_count);
}
PyObject* i_prefetch(PyObject* s) {
  return to_py_i64(rec<IteratorStreamRecord>(s).prefetch_concurrency);
}

PyObject* w_bucket(PyObject* s) { return to_py_str(rec<WalkStreamRecord>(s).bucket); }
PyObject* w_prefix(PyObject* s) { return to_py_str(rec<WalkStreamRecord>(s).prefix); }
PyObject* w_max_keys(PyObject* s) { return to_py_i64(rec<WalkStreamRecord>(s).max_keys); }
PyObject* w_max_depth(PyObject* s) {
  const auto& d = rec<WalkStreamRecord>(s).max_depth;
  if (!d) return none();
  return to_py_i64(*d);
}

std::vector<PyGetSetDef> list_attributes() {
  return {attribute("bucket", attr_getter<l_bucket>),
          attribute("prefix", attr_getter<l_prefix>),
          attribute("delimiter", attr_getter<l_delimiter>),
          attribute("delimiter_recursive", attr_getter<l_delimiter_recursive>),
          attribute("max_keys", attr_getter<l_max_keys>),
          attribute("continuation_token", attr_getter<l_continuation_token>),
          attribute("start_after", attr_getter<l_start_after>),
          attribute("list_background_buffer_count", attr_getter<l_buffer_count>),
          attribute("prefetch_concurrency", attr_getter<l_prefetch>)};
}

std::vector<PyGetSetDef> iterator_attributes() {
  return {attribute("local_files", attr_getter<i_local_files>),
          attribute("max_keys", attr_getter<i_max_keys>),
          attribute("list_background_buffer_count", attr_getter<i_buffer_count>),
          attribute("prefetch_concurrency", attr_getter<i_prefetch>)};
}

std::vector<PyGetSetDef> walk_attributes() {
  return {attribute("bucket", attr_getter<w_bucket>), attribute("prefix", attr_getter<w_prefix>),
          attribute("max_keys", attr_getter<w_max_keys>),
          attribute("max_depth", attr_getter<w_max_depth>)};
}

const char* doc(const char* name, const char* text) { return intern_doc(name, "($self)", text); }

template <class R>
ClassSpec stream_spec(const char* name, const char* class_doc) {
  ClassSpec class_spec;
  class_spec.name = name;
  class_spec.doc = class_doc;
  class_spec.basicsize = sizeof(PyCell<R>);
  class_spec.dealloc = dealloc_stream<R>;
  return class_spec;
}

constexpr const char* kNextDoc = "Return an awaitable for the next page, or None at end of stream.";
constexpr const char* kCloseDoc = "Return an awaitable that closes the stream.";

}  // namespace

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

PyTypeObject* build_list_stream_type() {
  auto class_spec = stream_spec<ListStreamRecord>("ListStream", nullptr);
  class_spec.methods = {
      method_noargs("close", noargs_method<ls_close>, doc("close", "")),
      method_noargs("current_prefix", noargs_method<ls_current_prefix>, doc("current_prefix", "")),
      method_noargs("current_continuation_token", noargs_method<ls_current_token>,
                    doc("current_continuation_token", "")),
  };
  class_spec.getset = list_attributes();
  class_spec.extra_slots = {{Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                            {Py_tp_iternext, reinterpret_cast<void*>(unary_slot<ls_next>)}};
  return g_list_stream = build_type(std::move(class_spec));
}

PyTypeObject* build_async_list_stream_type() {
  auto class_spec = stream_spec<ListStreamRecord>("AsyncListStream",
                                                  "Python async wrapper around a QEL list stream.");
  class_spec.methods = {
      method_noargs("next", noargs_method<als_next>, doc("next", kNextDoc)),
      method_noargs("close", noargs_method<als_close>, doc("close", kCloseDoc)),
      method_noargs(
          "current_prefix", noargs_method<als_current_prefix>,
          doc("current_prefix", "Return an awaitable that resolves to the current prefix.")),
      method_noargs("current_continuation_token", noargs_method<als_current_token>,
                    doc("current_continuation_token",
                        "Return an awaitable that resolves to the current continuation token.")),
  };
  class_spec.getset = list_attributes();
  class_spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                            {Py_am_anext, reinterpret_cast<void*>(unary_slot<als_anext>)}};
  return g_async_list_stream = build_type(std::move(class_spec));
}

PyTypeObject* build_iterator_stream_type() {
  auto class_spec = stream_spec<IteratorStreamRecord>("IteratorStream", nullptr);
  class_spec.methods = {method_noargs("close", noargs_method<is_close>, doc("close", ""))};
  class_spec.getset = iterator_attributes();
  class_spec.extra_slots = {{Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                            {Py_tp_iternext, reinterpret_cast<void*>(unary_slot<is_next>)}};
  return g_iterator_stream = build_type(std::move(class_spec));
}

PyTypeObject* build_async_iterator_stream_type() {
  auto class_spec = stream_spec<IteratorStreamRecord>(
      "AsyncIteratorStream", "Python async wrapper around a local-file iterator stream.");
  class_spec.methods = {
      method_noargs("next", noargs_method<ais_next>, doc("next", kNextDoc)),
      method_noargs("close", noargs_method<ais_close>, doc("close", kCloseDoc)),
  };
  class_spec.getset = iterator_attributes();
  class_spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                            {Py_am_anext, reinterpret_cast<void*>(unary_slot<ais_anext>)}};
  return g_async_iterator_stream = build_type(std::move(class_spec));
}

PyTypeObject* build_walk_stream_type() {
  auto class_spec = stream_spec<WalkStreamRecord>("WalkStream", nullptr);
  class_spec.methods = {method_noargs("close", noargs_method<wk_close>, doc("close", ""))};
  class_spec.getset = walk_attributes();
  class_spec.extra_slots = {{Py_tp_iter, reinterpret_cast<void*>(self_iter)},
                            {Py_tp_iternext, reinterpret_cast<void*>(unary_slot<wk_next>)}};
  return g_walk_stream = build_type(std::move(class_spec));
}

PyTypeObject* build_async_walk_stream_type() {
  auto class_spec = stream_spec<WalkStreamRecord>(
      "AsyncWalkStream", "Python async wrapper around a recursive walk stream.");
  class_spec.methods = {
      method_noargs("next", noargs_method<awk_next>, doc("next", kNextDoc)),
      method_noargs("close", noargs_method<awk_close>, doc("close", kCloseDoc)),
  };
  class_spec.getset = walk_attributes();
  class_spec.extra_slots = {{Py_am_aiter, reinterpret_cast<void*>(self_iter)},
                            {Py_am_anext, reinterpret_cast<void*>(unary_slot<awk_anext>)}};
  return g_async_walk_stream = build_type(std::move(class_spec));
}

}  // namespace qelnativeclient
