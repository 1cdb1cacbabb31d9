// ReadStream and AsyncReadStream over the core read stream.
#include <cstring>
#include <string>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "result_set.hpp"
#include "streams.hpp"

namespace qelnativeclient {

namespace {

PyTypeObject* g_read_stream = nullptr;
PyTypeObject* g_async_read_stream = nullptr;

using Record = ReadStreamRecord;
using StreamPtr = std::shared_ptr<core::ReadStreamApi>;
constexpr std::int64_t kDefaultReadLength = 1179648;

void read_stream_dealloc(PyObject* self) {
  refresh_result_bytes(true);  // the reader's last results, dropped: free for the give-back
  auto& r = record_of<Record>(self);
  if (r.client) {
    // A core read stream's own drop fires its abort signal and returns (its tasks unwind by
    // themselves); what may wait for threads is the client it holds, kept alive here. So the
    // stream goes with the lock held, and the client and its runtime without it only when this
    // is their last reference.
    drop_core_locked(r.inner, r.process);
    drop_core_shared(r.client, r.process);
    drop_core_shared(r.runtime, r.process);
  } else {
    drop_core(r.inner, r.process);
  }
  dealloc_cell<Record>(self);
}

// The core stream for a call that is over before `self` can go (lock held); null with an
// exception set.
core::ReadStreamApi* stream_in(PyObject* self) {
  auto& r = record_of<Record>(self);
  if (!check_stream_process(r.process)) return nullptr;
  return r.inner.get();
}
// The same with a reference of its own.
StreamPtr stream_of(PyObject* self) {
  if (!stream_in(self)) return nullptr;
  return record_of<Record>(self).inner;
}

bool parse_read_args(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::int64_t& offset, std::int64_t& length, bool& read_once) {
  static const ArgSpec arg_spec{"read", {"offset", "length", "read_once"}, 0};
  PyObject* a[3];
  if (!parse_fastcall(arg_spec, args, nargs, kwnames, a)) return false;
  offset = 0;
  length = kDefaultReadLength;
  read_once = true;
  if (!((!a[0] || conv_i64(a[0], "offset", offset)) &&
        (!a[1] || conv_i64(a[1], "length", length)) &&
        (!a[2] || conv_bool(a[2], "read_once", read_once)))) {
    return false;
  }
  // None means the end of the object: a negative length must not pass for it.
  if (length < 0) {
    PyErr_Format(PyExc_ValueError, "argument 'length': must not be negative (got %lld)",
                 static_cast<long long>(length));
    return false;
  }
  return true;
}

using Pieces = core::ReadStreamApi::Pieces;

// Bytes of at least this many are copied with the interpreter lock released. Giving the lock
// away and taking it back costs a wake-up of a waiting thread, and a wait behind every thread
// that runs meanwhile (tens of us with many threads): worth it only for a copy that takes as
// long, with the page faults of the fresh memory (256 KiB: some 30 us), never for the small
// reads that are most of a many-objects load.
constexpr std::size_t kCopyWithoutLock = 256 << 10;

// The claim of the result object the engine received the read's bytes into, when they are all
// of it (take_claimed hands it out; lent_result): the pieces that lie one after another in one
// buffer are first made one view (a read may get the chunks of its object in several pieces,
// when the body's receiver handed one over early). Any thread.
ClaimedResult* lent_whole(Pieces& pieces) {
  std::size_t n = 0;
  for (std::size_t i = 1; i < pieces.size(); ++i)
    if (!pieces[n].try_join(pieces[i]) && ++n != i) pieces[n] = std::move(pieces[i]);
  pieces.resize(std::min(pieces.size(), n + 1));
  return lent_result(pieces);
}

// One `bytes` object holding the pieces, each byte copied once, straight into it; None for no
// pieces. Large copies run with the interpreter lock released (the object is not shared yet:
// the set of new_result_bytes, which may hold it too, hands out only results no one else holds).
PyObject* bytes_of_pieces(std::optional<Pieces>& pieces, bool may_release = true) {
  if (!pieces || pieces->empty()) Py_RETURN_NONE;
  // Bytes the engine received straight into a result object: that object is the result.
  if (ClaimedResult* claim = lent_whole(*pieces)) {
    if (PyObject* lent = take_claimed(claim)) return lent;
  }
  std::size_t total = 0;
  for (const auto& b : *pieces) total += b.size();
  PyObject* out = new_result_bytes(total);
  if (!out) return nullptr;
  auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
  auto copy = [&] {
    for (const auto& b : *pieces) {
      std::memcpy(dst, b.data(), b.size());
      dst += b.size();
    }
  };
  if (may_release && total >= kCopyWithoutLock) {
    GilRelease release;
    copy();
  } else {
    copy();
  }
  return out;
}

// Before a read (lock held): a large one lets the streams' lenders have the results dropped
// since, and makes objects of its length when none is free.
void prepare_read(std::int64_t length) {
  if (length < static_cast<std::int64_t>(kCopyWithoutLock)) return;
  refresh_result_bytes();
  stock_result_bytes(length);
}

// Before a read waits for its bytes (lock held): a small one lets the claims of the reads that
// end meanwhile have the results dropped since (prepare_read did that for a large one).
void prepare_wait(std::int64_t length) {
  if (length < static_cast<std::int64_t>(kCopyWithoutLock)) refresh_result_bytes();
}

// A short read the stream serves at once from what it holds, copied by the stream straight into
// a result object (no view of the bytes is made for it): nothing when it is not served so (the
// caller reads as usual), null with the error set when no object could be made. Lock held.
std::optional<PyObject*> try_read_short(core::ReadStreamApi& s, std::int64_t offset,
                                        std::int64_t length, bool read_once) {
  if (length >= static_cast<std::int64_t>(kCopyWithoutLock)) return std::nullopt;
  PyObject* out = nullptr;
  auto into = [](void* context, std::size_t n) -> std::uint8_t* {
    auto* o = static_cast<PyObject**>(context);
    *o = new_result_bytes(n);
    return *o ? reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(*o)) : nullptr;
  };
  if (!s.try_read_into(offset, length, read_once, into, &out)) return std::nullopt;
  return out;
}

// A read's pieces, with the result already copied into a claimed object when one was free
// (claim_result_bytes): the copy is then made by the thread that finished the read, without the
// interpreter lock, and the pieces are gone.
struct ReadPieces {
  std::optional<Pieces> pieces;
  ClaimedBytes claimed;
};

// Copies the pieces into a claimed result when one of their total size is free (any thread, no
// lock needed).
void copy_unlocked(ReadPieces& r) {
  if (!r.pieces || r.pieces->empty()) return;
  // All of a result object the engine filled: handed out as it is, with the lock (bytes_of_read).
  if (lent_whole(*r.pieces)) return;
  std::size_t total = 0;
  for (const auto& b : *r.pieces) total += b.size();
  r.claimed = claim_result_bytes(total);
  if (!r.claimed) return;
  std::uint8_t* dst = r.claimed->data;
  for (const auto& b : *r.pieces) {
    std::memcpy(dst, b.data(), b.size());
    dst += b.size();
  }
  r.pieces.reset();  // the buffers go back at once
}

// The read's value (lock held): the claimed result, or a copy of the pieces made now.
PyObject* bytes_of_read(ReadPieces& r, bool may_release) {
  if (r.claimed) return take_claimed(r.claimed.get());
  PyObject* o = bytes_of_pieces(r.pieces, may_release);
  r.pieces.reset();
  return o;
}

PyObject* py_none_ref() { Py_RETURN_NONE; }

PyObject* err_text_or_none(const std::optional<orb_qel_sdk::QelError>& e) {
  if (!e) Py_RETURN_NONE;
  return to_py_str(e->error());
}

// ------------------------------------------------------------ operation bodies

asio::awaitable<Outcome<ReadPieces>> do_read(StreamPtr s, std::int64_t offset, std::int64_t length,
                                             bool read_once, bool copy_here) {
  auto r = co_await s->async_read_pieces(offset, length, read_once);
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  ReadPieces out{std::move(*r), {}};
  if (copy_here) copy_unlocked(out);
  co_return out;
}
// A read into a result object (read_whole): its target, and the bytes written into it.
struct TargetRead {
  std::shared_ptr<ResultTarget> target;
  std::size_t written = 0;
};
asio::awaitable<Outcome<TargetRead>> do_read_into(StreamPtr s, std::int64_t offset,
                                                  std::shared_ptr<ResultTarget> target) {
  TargetRead out{target};
  auto r = co_await s->async_read_into(offset, std::move(target));
  if (!r) co_return std::unexpected(map_qel_error(std::move(r.error())));
  out.written = *r;
  co_return out;
}
asio::awaitable<Outcome<std::string>> do_etag(StreamPtr s) { co_return co_await s->async_etag(); }
asio::awaitable<Outcome<std::int64_t>> do_size(StreamPtr s) { co_return co_await s->async_size(); }
asio::awaitable<Outcome<std::uint64_t>> do_crc64(StreamPtr s) {
  co_return co_await s->async_crc64();
}
asio::awaitable<Outcome<std::optional<orb_qel_sdk::QelError>>> do_fetch_err(StreamPtr s) {
  co_return co_await s->async_fetch_etag_size_err();
}
asio::awaitable<Outcome<bool>> do_close(StreamPtr s) {
  co_await s->async_close();
  co_return true;
}

// ------------------------------------------------------------ blocking class

// A read with `read_once` false of more bytes than the result pool keeps: one new `bytes` object
// filled in place (ReadStreamApi::async_read_into). The bodies of the ranges it fetches land in it
// straight from the HTTP engine's threads, which fault its pages in part by part, side by side;
// no piece is kept and no byte is copied twice. The object is made for the read's size, so the
// object's size must be known: a blocking read on a stream that has not learnt it yet reads its
// first piece first (whose answer tells it, without a request of its own) and puts it in front;
// an asynchronous one goes the usual way then.

// The object for a read of `n` bytes into it, with the `first` bytes read already (lock held):
// its target, which holds the only reference; null with an exception set.
std::shared_ptr<ResultTarget> target_for(std::int64_t n, const std::optional<Pieces>& first) {
  release_targets();  // the earlier reads' objects their holders dropped, before a new one
  PyObject* out = PyBytes_FromStringAndSize(nullptr, n);
  if (!out) return nullptr;
  std::size_t have = 0;
  if (first) {
    auto* dst = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out));
    for (const auto& b : *first) {
      std::memcpy(dst + have, b.data(), b.size());
      have += b.size();
    }
  }
  std::shared_ptr<ResultTarget> target = result_target(out, have);
  Py_DECREF(out);
  return target;
}

// The value of a read into a result object (lock held): the object, or the bytes written when
// the object ended early (it changed under the stream). Lets the target go: the bodies may hold
// it a little longer (after a failure, until they stop), and the object with it.
PyObject* value_of(TargetRead& r) {
  PyRef object = PyRef::borrow(r.target->object);
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object.get()));
  const auto got =
      static_cast<Py_ssize_t>(r.target->data - data) + static_cast<Py_ssize_t>(r.written);
  r.target.reset();
  release_targets();
  if (got == PyBytes_GET_SIZE(object.get())) return object.release();
  if (got == 0) Py_RETURN_NONE;
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data), got);
}

// The bytes of a read `read_whole` serves: min(length, size - offset), the size known.
std::int64_t whole_length(std::int64_t offset, std::int64_t length, std::int64_t size) {
  return std::min(length, size - offset);
}

// A blocking read into a result object (lock held); nothing when the read goes the usual way (a
// size known and a read within the pool's sizes); null with an exception set.
std::optional<PyObject*> read_whole(PyObject* self, core::ReadStreamApi& in, std::int64_t offset,
                                    std::int64_t length) {
  if (offset < 0) return std::nullopt;  // the usual read refuses it
  const auto& runtime = record_of<Record>(self).runtime;
  std::optional<std::int64_t> size = in.known_size();
  std::optional<Pieces> first;
  std::int64_t have = 0;
  if (!size) {
    auto r = block_interruptible(
        runtime, do_read(record_of<Record>(self).inner, offset, length, true, false), [] {});
    if (!r) return raise_blocking_stop(r.error());
    if (!*r) return raise_error(std::move(r->error()));
    first = std::move((**r).pieces);
    if (!first || first->empty()) return py_none_ref();
    for (const auto& b : *first) have += static_cast<std::int64_t>(b.size());
    size = in.known_size().value_or(offset + have);  // a read that gave bytes has learnt it
  }
  const std::int64_t n = whole_length(offset, length, *size);
  if (!first && n <= static_cast<std::int64_t>(kPooledResultMost)) return std::nullopt;
  if (n <= have) return bytes_of_pieces(first);
  std::shared_ptr<ResultTarget> target = target_for(n, first);
  if (!target) return nullptr;
  first.reset();
  auto r = block_interruptible(
      runtime, do_read_into(record_of<Record>(self).inner, offset + have, std::move(target)),
      [] {});
  release_targets();  // a failed read's, when its bodies let it go meanwhile
  if (!r) return raise_blocking_stop(r.error());
  if (!*r) return raise_error(std::move(r->error()));
  return value_of(**r);
}

PyObject* rs_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::int64_t offset, length;
  bool read_once;
  if (!parse_read_args(args, nargs, kwnames, offset, length, read_once)) return nullptr;
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  core::ReadStreamApi* in = stream_in(self);
  if (!in) return nullptr;
  if (!read_once && length > static_cast<std::int64_t>(kPooledResultMost)) {
    if (auto out = read_whole(self, *in, offset, length)) return *out;
  }
  prepare_read(length);
  // Bytes already fetched, and the end of the object, are answered at once; the lock is released
  // only to wait (and to copy large reads).
  if (auto out = try_read_short(*in, offset, length, read_once)) return *out;
  if (auto ready = in->try_read_pieces(offset, length, read_once)) return bytes_of_pieces(ready);
  StreamPtr s = record_of<Record>(self).inner;
  prepare_wait(length);
  // A read past the stream's start gives the lock away only when it has to wait (the end of an
  // object whose last bytes were read often needs none); a first read starts the object's fetch,
  // which goes faster when many callers start theirs side by side, without the lock. The bytes
  // are copied by this thread once the read has ended, before it takes the lock back.
  auto r = block_interruptible(
      record_of<Record>(self).runtime, do_read(std::move(s), offset, length, read_once, false),
      [] {}, Unwind::briefly,
      [](Outcome<ReadPieces>& v) {
        if (v) copy_unlocked(*v);
      },
      offset > 0 ? Release::when_waiting : Release::at_once);
  if (!r) return raise_blocking_stop(r.error());
  if (!*r) return raise_error(std::move(r->error()));
  PyObject* out = bytes_of_read(**r, true);
  blocking_detail::tl_small_reads =
      out != nullptr && out != Py_None &&
      static_cast<std::size_t>(PyBytes_GET_SIZE(out)) < kCopyWithoutLock;
  return out;
}

// The value of `Body(stream)` run on the client's runtime; null with an exception set when a
// signal handler raised. A call the runtime refused answers `refused(error)`, as the core's
// blocking forms do (these bodies themselves never fail).
template <auto Body, class Refused>
auto blocking_on(PyObject* self, Refused refused)
    -> std::optional<typename decltype(Body(nullptr))::value_type::value_type> {
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return std::nullopt;
  StreamPtr s = stream_of(self);
  if (!s) return std::nullopt;
  auto r = block_interruptible(record_of<Record>(self).runtime, Body(std::move(s)));
  if (!r) {
    if (r.error().interrupted()) return std::nullopt;
    return refused(r.error().ec);
  }
  return std::move(**r);
}

PyObject* rs_etag(PyObject* self) {
  auto v = blocking_on<do_etag>(self, [](std::error_code) { return std::string(); });
  return v ? to_py_str(*v) : nullptr;
}
PyObject* rs_size(PyObject* self) {
  auto v = blocking_on<do_size>(self, [](std::error_code) { return std::int64_t{-1}; });
  return v ? to_py_i64(*v) : nullptr;
}
PyObject* rs_crc64(PyObject* self) {
  auto v = blocking_on<do_crc64>(self, [](std::error_code) { return std::uint64_t{0}; });
  return v ? to_py_u64(*v) : nullptr;
}
PyObject* rs_fetch_err(PyObject* self) {
  auto v = blocking_on<do_fetch_err>(self, [](std::error_code ec) {
    return std::optional<orb_qel_sdk::QelError>(core::blocking_call_error(ec));
  });
  return v ? err_text_or_none(*v) : nullptr;
}
PyObject* rs_close(PyObject* self) {
  refresh_result_bytes(true);  // the reader's last results, dropped: free for the give-back
  {
    SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
    if (!borrow) return nullptr;
    StreamPtr s = stream_of(self);
    if (!s) return nullptr;
    if (s->try_close()) Py_RETURN_NONE;  // nothing to wait for
  }
  if (!blocking_on<do_close>(self, [](std::error_code) { return true; })) return nullptr;
  release_targets();  // those the stream's fetches held
  Py_RETURN_NONE;
}
PyObject* rs_is_closed(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  return to_py_bool(without_gil([&] { return s->is_closed(); }));
}

// ------------------------------------------------------------ asynchronous class

PyObject* ars_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::int64_t offset, length;
  bool read_once;
  if (!parse_read_args(args, nargs, kwnames, offset, length, read_once)) return nullptr;
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  PyRef loop = PyRef::steal(bridge::running_loop());
  if (!loop) return nullptr;
  if (!read_once && length > static_cast<std::int64_t>(kPooledResultMost) && offset >= 0) {
    const std::optional<std::int64_t> size = s->known_size();
    const std::int64_t n = size ? whole_length(offset, length, *size) : 0;
    if (n > static_cast<std::int64_t>(kPooledResultMost)) {
      std::shared_ptr<ResultTarget> target = target_for(n, std::nullopt);
      if (!target) return nullptr;
      return spawn_future_on(
          record_of<Record>(self).runtime, do_read_into(std::move(s), offset, std::move(target)),
          [](TargetRead&& r) { return value_of(r); }, false, loop.get());
    }
  }
  prepare_read(length);
  // Bytes already fetched, and the end of the object, are answered at once.
  if (auto out = try_read_short(*s, offset, length, read_once))
    return bridge::resolved_future(loop.get(), *out, true);
  if (auto ready = s->try_read_pieces(offset, length, read_once))
    return bridge::resolved_future(loop.get(), bytes_of_pieces(ready, false), true);
  prepare_wait(length);
  // Copied once: on the bridge's thread without the lock when a dropped result of the size is
  // free, else on the loop's thread, which holds the lock for it.
  return spawn_future_on(
      record_of<Record>(self).runtime, do_read(std::move(s), offset, length, read_once, true),
      [](ReadPieces&& r) { return bytes_of_read(r, false); }, false, loop.get());
}

template <auto Body, class Conv>
PyObject* async_simple(PyObject* self, Conv conv) {
  SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
  if (!borrow) return nullptr;
  StreamPtr s = stream_of(self);
  if (!s) return nullptr;
  return spawn_future_on(record_of<Record>(self).runtime, Body(std::move(s)), conv);
}

PyObject* ars_etag(PyObject* self) {
  return async_simple<do_etag>(self, [](std::string&& v) { return to_py_str(v); });
}
PyObject* ars_size(PyObject* self) {
  return async_simple<do_size>(self, [](std::int64_t&& v) { return to_py_i64(v); });
}
PyObject* ars_crc64(PyObject* self) {
  return async_simple<do_crc64>(self, [](std::uint64_t&& v) { return to_py_u64(v); });
}
PyObject* ars_fetch_err(PyObject* self) {
  return async_simple<do_fetch_err>(
      self, [](std::optional<orb_qel_sdk::QelError>&& e) { return err_text_or_none(e); });
}
PyObject* ars_close(PyObject* self) {
  refresh_result_bytes(true);  // the reader's last results, dropped: free for the give-back
  {
    SharedBorrow borrow(reinterpret_cast<PyCell<Record>*>(self));
    if (!borrow) return nullptr;
    StreamPtr s = stream_of(self);
    if (!s) return nullptr;
    PyRef loop = PyRef::steal(bridge::running_loop());
    if (!loop) return nullptr;
    if (s->try_close()) return bridge::resolved_future(loop.get(), py_none_ref(), true);
  }
  return async_simple<do_close>(self, [](bool&&) -> PyObject* { Py_RETURN_NONE; });
}

// ------------------------------------------------------------ attributes and
// types

PyObject* rs_bucket(PyObject* s) { return to_py_str(record_of<Record>(s).bucket); }
PyObject* rs_key(PyObject* s) { return to_py_str(record_of<Record>(s).key); }

ClassSpec read_stream_spec(bool async) {
  auto d = [&](const char* n, const char* sig, const char* text) {
    return intern_doc(n, sig, async ? text : "");
  };
  ClassSpec class_spec;
  class_spec.name = async ? "AsyncReadStream" : "ReadStream";
  class_spec.doc = async ? "Python async wrapper around a QEL read stream." : nullptr;
  class_spec.basicsize = sizeof(PyCell<Record>);
  class_spec.dealloc = read_stream_dealloc;
  class_spec.methods = {
      method_fastcall_kw("read", async ? fastcall_method<ars_read> : fastcall_method<rs_read>,
                         d("read", "($self, offset=0, length=..., read_once=True)",
                           "Return an awaitable that reads bytes from the stream.")),
      method_noargs("close", async ? noargs_method<ars_close> : noargs_method<rs_close>,
                    d("close", "($self)", "Return an awaitable that closes the stream.")),
      method_noargs("is_closed", noargs_method<rs_is_closed>,
                    d("is_closed", "($self)", "Return whether the stream has been closed.")),
      method_noargs("etag", async ? noargs_method<ars_etag> : noargs_method<rs_etag>,
                    d("etag", "($self)", "Return an awaitable that resolves to the object etag.")),
      method_noargs("size", async ? noargs_method<ars_size> : noargs_method<rs_size>,
                    d("size", "($self)", "Return an awaitable that resolves to the object size.")),
      method_noargs(
          "crc64", async ? noargs_method<ars_crc64> : noargs_method<rs_crc64>,
          d("crc64", "($self)", "Return an awaitable that resolves to the object crc64.")),
      method_noargs("fetch_etag_size_err",
                    async ? noargs_method<ars_fetch_err> : noargs_method<rs_fetch_err>,
                    d("fetch_etag_size_err", "($self)",
                      "Return an awaitable that resolves to the etag/size "
                      "preload error, if any.")),
  };
  class_spec.getset = {attribute("bucket", attr_getter<rs_bucket>),
                       attribute("key", attr_getter<rs_key>)};
  return class_spec;
}

}  // namespace

PyObject* make_read_stream(ReadStreamRecord r) { return new_instance(g_read_stream, std::move(r)); }
PyObject* make_async_read_stream(ReadStreamRecord r) {
  return new_instance(g_async_read_stream, std::move(r));
}

PyTypeObject* build_read_stream_type() {
  return g_read_stream = build_type(read_stream_spec(false));
}
PyTypeObject* build_async_read_stream_type() {
  return g_async_read_stream = build_type(read_stream_spec(true));
}

ReadStreamRecord read_stream_record(core::ReadStreamPtr stream,
                                    std::shared_ptr<qel_platform::Runtime> runtime,
                                    std::shared_ptr<core::QelClient> client) {
  ReadStreamRecord r;
  r.runtime = std::move(runtime);
  r.client = std::move(client);
  r.bucket = stream->bucket();
  r.key = stream->key();
  r.inner = std::shared_ptr<core::ReadStreamApi>(std::move(stream));
  return r;
}

}  // namespace qelnativeclient
