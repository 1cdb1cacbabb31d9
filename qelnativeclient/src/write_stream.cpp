// WriteStream and AsyncWriteStream over the core write stream.

#include <span>
#include <string>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "process_exit.hpp"
#include "streams.hpp"

namespace qelnativeclient {

namespace {

// Exposes one core write stream as two Python classes over the same record, one whose calls block
// and one whose calls return awaitables. A call borrows the record, parses its arguments, gets the
// core stream from `stream_of` and builds a coroutine around the core operation. The blocking
// class runs that coroutine to its end through `blocking`, the other hands it to `spawn_future`;
// both get core errors already mapped by the coroutine. The type pointers kept here are set by the
// build functions, which must run before a stream is made.
PyTypeObject* g_write_stream = nullptr;
PyTypeObject* g_async_write_stream = nullptr;

using Record = WriteStreamRecord;
using StreamPtr = std::shared_ptr<core::WriteStreamApi>;

// The core stream goes first, with the interpreter lock released, since its drop may wait for a
// thread; one made in another process is kept instead. The rest of the record goes with the cell.
void write_stream_dealloc(PyObject* self) {
  auto& r = record_of<Record>(self);
  drop_core(r.inner, r.process);
  dealloc_cell<Record>(self);
}

// The core stream for a call (lock held); null with an exception set.
StreamPtr stream_of(PyObject* self) {
  auto& r = record_of<Record>(self);
  // Checked before `inner` is looked at: after a fork the child holds a pointer to a stream whose
  // threads exist only in the parent.
  if (!check_stream_process(r.process)) return nullptr;
  if (!r.inner) raise_not_available("write streams");
  // Returned as a copy, so the operation holds its own reference to the core stream. When `inner`
  // is null, this is the null that goes with the exception just raised.
  return r.inner;
}

// On success `data` views the caller's object and owns nothing, so it is good only while that
// object is referenced.
bool parse_data(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                std::string_view& data) {
  static const ArgSpec arg_spec{"write", {"data"}, 1};
  PyObject* a[1];
  return parse_fastcall(arg_spec, args, nargs, kwnames, a) && conv_bytes(a[0], "data", data);
}

bool parse_flush(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, bool& to_remote) {
  static const ArgSpec arg_spec{"flush", {"flush_to_remote"}, 1};
  PyObject* a[1];
  return parse_fastcall(arg_spec, args, nargs, kwnames, a) &&
         conv_bool(a[0], "flush_to_remote", to_remote);
}

// ------------------------------------------------------------ operation bodies

// The bytes stay the caller's: they must outlive the operation.
asio::awaitable<Outcome<std::int64_t>> do_write_view(StreamPtr s, std::string_view data) {
  auto r = co_await s->async_write(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  co_return *r;
}

// Owns its bytes: `data` lives in the coroutine's frame, so the span stays valid across every
// suspension, even after the Python call that started the write has returned.
asio::awaitable<Outcome<std::int64_t>> do_write(StreamPtr s, qel_platform::Bytes data) {
  auto r = co_await s->async_write(data.span());
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  co_return *r;
}

// Gives an operation without a result a value to carry. The bool is true on every success; a
// failure travels as the error, so callers never need to look at the value.
asio::awaitable<Outcome<bool>> void_outcome(asio::awaitable<core::QelResult<void>> op) {
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  co_return true;
}

// `s` is held by this frame until the core operation ends, which keeps the stream alive under the
// awaitable made from it; close and abort rely on the same.
asio::awaitable<Outcome<bool>> do_flush(StreamPtr s, bool to_remote) {
  co_return co_await void_outcome(s->async_flush(to_remote));
}
asio::awaitable<Outcome<bool>> do_close(StreamPtr s) {
  co_return co_await void_outcome(s->async_close());
}
asio::awaitable<Outcome<bool>> do_abort(StreamPtr s) {
  co_return co_await void_outcome(s->async_abort());
}

// ------------------------------------------------------------ blocking class

// Runs `body` on the client's runtime; an interrupted call gives the upload up as a failed
// stream's would be, so that nothing half-written is ever completed.
template <class T>
std::optional<T> blocking(PyObject* self, const StreamPtr& s, asio::awaitable<Outcome<T>> body) {
  const auto& runtime = record_of<Record>(self).runtime;
  // The result has two layers: the outer one says whether the wait was stopped, the inner one
  // whether the operation failed. Both end as nullopt with a Python exception set.
  auto r = block_interruptible(
      runtime, std::move(body), [&] { give_up_in_background(s, runtime, "interrupted"); },
      Unwind::fully);
  if (!r) {
    raise_blocking_stop(r.error());
    return std::nullopt;
  }
  if (!*r) {
    raise_error(std::move(r->error()));
    return std::nullopt;
  }
  return std::move(**r);
}

PyObject* ws_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Held until the write has returned, so the record stays exclusively borrowed for the whole
  // blocking call.
  ExclusiveBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  std::string_view data;
  if (!parse_data(args, nargs, kwnames, data)) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  // The caller's bytes object stays referenced by the call, also while an interrupted write
  // unwinds; the stream copies what it keeps.
  auto taken = blocking(self, s, do_write_view(s, data));
  return taken ? to_py_i64(*taken) : nullptr;
}

PyObject* ws_flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  bool to_remote = false;
  if (!parse_flush(args, nargs, kwnames, to_remote)) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  // Tests whether the optional is filled, not the bool inside it: empty means that an exception is
  // set.
  if (!blocking(self, s, do_flush(s, to_remote))) return nullptr;
  Py_RETURN_NONE;
}

// close (exclusive borrow) and abort (shared borrow).
template <class Borrow, auto Body>
PyObject* ws_simple(PyObject* self) {
  Borrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  // `Body` gets a copy, because `blocking` still needs `s` to give the upload up when the call is
  // interrupted.
  if (!blocking(self, s, Body(s))) return nullptr;
  Py_RETURN_NONE;
}

PyObject* ws_is_closed(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  return to_py_bool(without_gil([&] { return s->is_closed(); }));
}

// These are constexpr function pointers so that they can serve as template arguments of
// `noargs_method` in the method table.
constexpr auto ws_close = ws_simple<ExclusiveBorrow, do_close>;
constexpr auto ws_abort = ws_simple<SharedBorrow, do_abort>;

// ------------------------------------------------------------ asynchronous class

auto to_none = [](bool&&) -> PyObject* { Py_RETURN_NONE; };

PyObject* aws_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Covers only the making of the awaitable: the borrow ends when this returns, while the write
  // itself may still be running. Argument and process errors are raised here, by the call and not
  // by the await.
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  std::string_view data;
  if (!parse_data(args, nargs, kwnames, data)) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  // Copied now, so the caller's object is free as soon as the awaitable exists.
  return spawn_future(do_write(std::move(s), qel_platform::Bytes::copy_from(data)),
                      [](std::int64_t&& n) { return to_py_i64(n); });
}

PyObject* aws_flush(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  bool to_remote = false;
  if (!parse_flush(args, nargs, kwnames, to_remote)) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  // The coroutine takes over the stream pointer and the flag, so it needs nothing from the Python
  // object once started.
  return spawn_future(do_flush(std::move(s), to_remote), to_none);
}

// Close takes a shared borrow here, unlike the blocking one, as no borrow outlasts the call.
template <auto Body>
PyObject* aws_simple(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  return spawn_future(Body(std::move(s)), to_none);
}

// ------------------------------------------------------------ attributes and
// types

const Record& rec(PyObject* s) { return record_of<Record>(s); }
// The getters read only the record and never go through `stream_of`, so they also answer after a
// close and in a forked child.
PyObject* a_bucket(PyObject* s) { return to_py_str(rec(s).bucket); }
PyObject* a_key(PyObject* s) { return to_py_str(rec(s).key); }
PyObject* a_storage_class(PyObject* s) { return to_py_opt_str(rec(s).storage_class); }
PyObject* a_content_type(PyObject* s) { return to_py_opt_str(rec(s).content_type); }
PyObject* a_forbid_overwrite(PyObject* s) { return to_py_bool(rec(s).forbid_overwrite); }

// Both classes share the record layout, the dealloc, the attributes and `is_closed`, which is a
// plain call in either; the other methods are chosen by `async`.
ClassSpec write_stream_spec(bool async) {
  auto d = [&](const char* n, const char* sig, const char* text) {
    // The texts speak of awaitables, so the blocking class gets the signature with an empty text.
    return intern_doc(n, sig, async ? text : "");
  };
  ClassSpec class_spec;
  class_spec.name = async ? "AsyncWriteStream" : "WriteStream";
  class_spec.doc = async ? "Python async wrapper around a QEL write stream." : nullptr;
  class_spec.basicsize = sizeof(PyCell<Record>);
  class_spec.dealloc = write_stream_dealloc;
  class_spec.methods = {
      method_fastcall_kw(
          "write", async ? fastcall_method<aws_write> : fastcall_method<ws_write>,
          d("write", "($self, data)", "Return an awaitable that writes bytes to the stream.")),
      method_noargs("close", async ? noargs_method<aws_simple<do_close>> : noargs_method<ws_close>,
                    d("close", "($self)", "Return an awaitable that closes the stream.")),
      method_noargs("is_closed", noargs_method<ws_is_closed>,
                    d("is_closed", "($self)", "Return whether the stream has been closed.")),
      method_fastcall_kw("flush", async ? fastcall_method<aws_flush> : fastcall_method<ws_flush>,
                         d("flush", "($self, flush_to_remote)",
                           "Return an awaitable that flushes buffered bytes.")),
      method_noargs("abort", async ? noargs_method<aws_simple<do_abort>> : noargs_method<ws_abort>,
                    d("abort", "($self)", "Return an awaitable that aborts the stream.")),
  };
  class_spec.getset = {attribute("bucket", attr_getter<a_bucket>),
                       attribute("key", attr_getter<a_key>),
                       attribute("storage_class", attr_getter<a_storage_class>),
                       attribute("content_type", attr_getter<a_content_type>),
                       attribute("forbid_overwrite", attr_getter<a_forbid_overwrite>)};
  return class_spec;
}

}  // namespace

PyObject* make_write_stream(WriteStreamRecord r) {
  // Must come before the move below, which would leave `inner` and `runtime` empty.
  track_write_stream(r.inner, r.runtime);
  return new_instance(g_write_stream, std::move(r));
}
PyObject* make_async_write_stream(WriteStreamRecord r) {
  track_write_stream(r.inner, r.runtime);
  return new_instance(g_async_write_stream, std::move(r));
}

PyTypeObject* build_write_stream_type() {
  // Stores the type for `make_write_stream` as well as returning it.
  return g_write_stream = build_type(write_stream_spec(false));
}
PyTypeObject* build_async_write_stream_type() {
  return g_async_write_stream = build_type(write_stream_spec(true));
}

}  // namespace qelnativeclient
