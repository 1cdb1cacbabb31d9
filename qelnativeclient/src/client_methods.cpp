// The methods QelClient and QelAsyncClient share. Each operation converts its arguments once and
// has one body: QelClient blocks on the client's runtime until the body has finished, with the
// interpreter lock released; QelAsyncClient hands the same body to the asyncio bridge and returns
// a future of the caller's running loop. Only the Python classes of the streams made differ.
#include "client_methods.hpp"

#include <array>
#include <concepts>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "qel_model.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/folder_ops.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "streams.hpp"

namespace qelnativeclient {

namespace {

using ClientPtr = std::shared_ptr<core::QelClient>;

template <class T>
Outcome<T> failure(orb_qel_sdk::QelError e) {
  return std::unexpected(map_qel_error(std::move(e)));
}

// Success without a value.
struct Done {};

Outcome<Done> done_or_failure(core::QelResult<void> r) {
  if (!r) return failure<Done>(std::move(r.error()));
  return Done{};
}

template <class T>
Outcome<Done> done_or_failure(core::QelResult<T> r) {
  if (!r) return failure<Done>(std::move(r.error()));
  return Done{};
}

PyObject* py_none() { Py_RETURN_NONE; }

bool opt_bool(PyObject* o, const char* name, bool& out) { return !o || conv_bool(o, name, out); }

template <class T, class Make>
PyObject* list_of(std::vector<T>&& v, Make make) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* o = make(std::move(v[i]));
    if (o == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

// ------------------------------------------------------------ the two ways to run an operation

// Operations with an asynchronous body (`run`) and operations that only build a stream at once
// (`make`, which never waits for the service).
template <class Op>
concept Awaited = requires(ClientPtr c, typename Op::Args a) { Op::run(c, std::move(a)); };
// Awaited operations that some arguments let finish at once (`now`), by `make`.
template <class Op>
concept SometimesAtOnce = Awaited<Op> && requires(ClientPtr c, typename Op::Args a) {
  { Op::now(a) } -> std::same_as<bool>;
  Op::make(c, a);
};

// The value of an operation that finished at once: a completed future of the running loop
// (`loop`) for QelAsyncClient, the value itself for QelClient.
template <bool Async, class T, class Conv>
PyObject* answer_now(PyObject* loop, Outcome<T>&& made, Conv conv) {
  if constexpr (Async) {
    if (!made)
      return bridge::resolved_future(loop, bridge::exception_of(std::move(made.error())), false);
    return bridge::resolved_future(loop, conv(std::move(*made)), true);
  } else {
    (void)loop;
    if (!made) return raise_error(std::move(made.error()));
    return conv(std::move(*made));
  }
}

template <class Op, bool Async>
PyObject* op_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SharedBorrow borrow(reinterpret_cast<PyCell<ClientRecord>*>(self));
  if (!borrow) return nullptr;
  static const ArgSpec arg_spec = Op::arg_spec();
  std::array<PyObject*, 16> a{};
  if (!parse_fastcall(arg_spec, args, nargs, kwnames, a.data())) return nullptr;
  typename Op::Args v;
  if (!Op::parse(a.data(), v)) return nullptr;
  ClientPtr client = core_for_call(self);
  if (!client) return nullptr;
  auto conv = [](auto&& value) { return Op::to_py(std::move(value), Async); };
  // The running loop is asked for first: without one nothing starts.
  PyRef loop;
  if constexpr (Async) {
    loop = PyRef::steal(bridge::running_loop());
    if (!loop) return nullptr;
  }
  if constexpr (SometimesAtOnce<Op>) {
    if (Op::now(v)) return answer_now<Async>(loop.get(), Op::make(client, v), conv);
  }
  if constexpr (Awaited<Op>) {
    if constexpr (Async) {
      auto rt = client->runtime;
      return spawn_future_on(rt, Op::run(std::move(client), std::move(v)), conv, false, loop.get());
    } else {
      auto r = block_interruptible(client->runtime, Op::run(client, std::move(v)));
      if (!r) return raise_blocking_stop(r.error());
      if (!*r) return raise_error(std::move(r->error()));
      return conv(std::move(**r));
    }
  } else {
    auto made = Async ? Op::make(client, v) : without_gil([&] { return Op::make(client, v); });
    if (!made) return raise_error(std::move(made.error()));
    return answer_now<Async>(loop.get(), std::move(made), conv);
  }
}

// ------------------------------------------------------------ listing

struct ListObjectsOp {
  using Args = ListObjectsArgs;
  static ArgSpec arg_spec() {
    return {"list_objects",
            {"bucket", "prefix", "max_keys", "delimiter", "continuation_token", "start_after",
             "list_background_buffer_count", "prefetch_concurrency", "distributed_info",
             "fixed_part_size", "delimiter_recursive"},
            1};
  }
  static bool parse(PyObject* const* a, Args& v) { return parse_list_objects_args(a, v); }
  static Outcome<ListStreamRecord> make(const ClientPtr& c, Args& v) {
    auto& r = v.record;
    auto stream =
        c->list_objects(r.bucket, r.prefix, r.max_keys, {r.delimiter, r.delimiter_recursive},
                        r.continuation_token, r.start_after, v.options);
    if (!stream) return failure<ListStreamRecord>(std::move(stream.error()));
    r.inner = std::shared_ptr<core::ListStreamApi>(std::move(*stream));
    r.runtime = c->runtime;
    return std::move(r);
  }
  static PyObject* to_py(ListStreamRecord&& r, bool async) {
    return async ? make_async_list_stream(std::move(r)) : make_list_stream(std::move(r));
  }
};

struct LocalFilesOp {
  using Args = LocalFilesArgs;
  static ArgSpec arg_spec() {
    return {"list_objects_from_local_files",
            {"local_files", "max_keys", "list_background_buffer_count", "prefetch_concurrency",
             "distributed_info", "fixed_part_size"},
            1};
  }
  static bool parse(PyObject* const* a, Args& v) { return parse_local_files_args(a, v); }
  static Outcome<IteratorStreamRecord> make(const ClientPtr& c, Args& v) {
    auto& r = v.record;
    auto stream = c->list_objects_from_local_files(r.local_files, r.max_keys, v.options);
    if (!stream) return failure<IteratorStreamRecord>(std::move(stream.error()));
    r.inner = std::shared_ptr<core::IteratorStreamApi>(std::move(*stream));
    r.runtime = c->runtime;
    return std::move(r);
  }
  static PyObject* to_py(IteratorStreamRecord&& r, bool async) {
    return async ? make_async_iterator_stream(std::move(r)) : make_iterator_stream(std::move(r));
  }
};

struct WalkOp {
  using Args = WalkStreamRecord;
  static ArgSpec arg_spec() { return {"walk", {"bucket", "prefix", "max_keys", "max_depth"}, 2}; }
  static bool parse(PyObject* const* a, Args& w) {
    w.max_keys = 1000;
    return conv_str(a[0], "bucket", w.bucket) && conv_str(a[1], "prefix", w.prefix) &&
           (!a[2] || conv_i64(a[2], "max_keys", w.max_keys)) &&
           conv_opt_i64(a[3], "max_depth", w.max_depth);
  }
  static Outcome<WalkStreamRecord> make(const ClientPtr& c, Args& w) {
    w.inner = std::shared_ptr<core::WalkStream>(
        core::new_walk_stream(c, w.bucket, w.prefix, w.max_keys, w.max_depth));
    w.runtime = c->runtime;
    return std::move(w);
  }
  static PyObject* to_py(WalkStreamRecord&& w, bool async) {
    return async ? make_async_walk_stream(std::move(w)) : make_walk_stream(std::move(w));
  }
};

// ------------------------------------------------------------ file-system view

struct BucketKey {
  std::string bucket;
  std::string key;
};
bool parse_bucket_key(PyObject* const* a, BucketKey& v) {
  return conv_str(a[0], "bucket", v.bucket) && conv_str(a[1], "key", v.key);
}

PyObject* etag_to_py(std::string&& etag, bool) { return to_py_str(etag); }
PyObject* done_to_py(Done&&, bool) { return py_none(); }

struct LookupOp {
  using Args = BucketKey;
  static ArgSpec arg_spec() { return {"lookup", {"bucket", "key"}, 2}; }
  static bool parse(PyObject* const* a, Args& v) { return parse_bucket_key(a, v); }
  static asio::awaitable<Outcome<std::optional<InodeRecord>>> run(ClientPtr c, Args v) {
    auto r = co_await c->async_lookup(std::move(v.bucket), std::move(v.key), true);
    if (!r) co_return failure<std::optional<InodeRecord>>(std::move(r.error()));
    if (!*r) co_return std::optional<InodeRecord>{};
    co_return std::optional<InodeRecord>(InodeRecord::inner_new(std::move(**r)));
  }
  static PyObject* to_py(std::optional<InodeRecord>&& r, bool) {
    if (!r) return py_none();
    return make_qel_inode(std::move(*r));
  }
};

struct TouchOp {
  struct Args {
    std::string bucket;
    std::string key;
    std::optional<std::string> content_type;
  };
  static ArgSpec arg_spec() { return {"touch", {"bucket", "key", "content_type"}, 2}; }
  static bool parse(PyObject* const* a, Args& v) {
    return conv_str(a[0], "bucket", v.bucket) && conv_str(a[1], "key", v.key) &&
           conv_opt_str(a[2], "content_type", v.content_type);
  }
  static asio::awaitable<Outcome<std::string>> run(ClientPtr c, Args v) {
    auto r = co_await c->async_touch(std::move(v.bucket), std::move(v.key),
                                     std::move(v.content_type), std::nullopt, std::nullopt);
    if (!r) co_return failure<std::string>(std::move(r.error()));
    co_return std::move(*r);
  }
  static constexpr auto to_py = etag_to_py;
};

struct MkdirOp {
  struct Args {
    std::string bucket;
    std::string folder;
    std::optional<std::string> content_type;
    bool create_parents = false;
    bool check_exists = false;
  };
  static ArgSpec arg_spec() {
    return {"mkdir", {"bucket", "folder", "content_type", "create_parents", "check_exists"}, 2};
  }
  static bool parse(PyObject* const* a, Args& v) {
    return conv_str(a[0], "bucket", v.bucket) && conv_str(a[1], "folder", v.folder) &&
           conv_opt_str(a[2], "content_type", v.content_type) &&
           opt_bool(a[3], "create_parents", v.create_parents) &&
           opt_bool(a[4], "check_exists", v.check_exists);
  }
  static asio::awaitable<Outcome<std::string>> run(ClientPtr c, Args v) {
    auto r =
        co_await c->async_mkdir(std::move(v.bucket), std::move(v.folder), std::move(v.content_type),
                                std::nullopt, std::nullopt, v.create_parents, v.check_exists);
    if (!r) co_return failure<std::string>(std::move(r.error()));
    co_return std::move(*r);
  }
  static constexpr auto to_py = etag_to_py;
};

// delete (a file or a folder, by key) and delete_folder.
template <bool Folder>
struct DeleteOp {
  struct Args {
    std::string bucket;
    std::string key;
    bool recursive = false;
  };
  static constexpr const char* kKeyName = Folder ? "folder" : "key";
  static ArgSpec arg_spec() {
    return {Folder ? "delete_folder" : "delete", {"bucket", kKeyName, "recursive"}, 2};
  }
  static bool parse(PyObject* const* a, Args& v) {
    return conv_str(a[0], "bucket", v.bucket) && conv_str(a[1], kKeyName, v.key) &&
           opt_bool(a[2], "recursive", v.recursive);
  }
  static asio::awaitable<Outcome<Done>> run(ClientPtr c, Args v) {
    if constexpr (Folder) {
      co_return done_or_failure(
          co_await c->async_delete_folder(std::move(v.bucket), std::move(v.key), v.recursive));
    } else {
      co_return done_or_failure(
          co_await c->async_delete(std::move(v.bucket), std::move(v.key), v.recursive));
    }
  }
  static constexpr auto to_py = done_to_py;
};

// The arguments rename and copy share; copy adds the last two.
struct MoveArgs {
  std::string bucket;
  std::string key;
  std::string src_key;
  bool recursive = false;
  bool copy_metadata = false;
  std::optional<std::string> src_bucket;
  std::optional<std::int64_t> max_depth;
  bool with_src_parent = false;
};
bool parse_move(PyObject* const* a, MoveArgs& v) {
  return conv_str(a[0], "bucket", v.bucket) && conv_str(a[1], "key", v.key) &&
         conv_str(a[2], "src_key", v.src_key) && opt_bool(a[3], "recursive", v.recursive) &&
         opt_bool(a[4], "copy_metadata", v.copy_metadata) &&
         conv_opt_str(a[5], "src_bucket", v.src_bucket);
}

struct RenameOp {
  using Args = MoveArgs;
  static ArgSpec arg_spec() {
    return {"rename", {"bucket", "key", "src_key", "recursive", "copy_metadata", "src_bucket"}, 3};
  }
  static bool parse(PyObject* const* a, Args& v) { return parse_move(a, v); }
  static asio::awaitable<Outcome<Done>> run(ClientPtr c, Args v) {
    co_return done_or_failure(co_await c->async_rename(
        std::move(v.bucket), std::move(v.key), std::move(v.src_key), v.recursive, v.copy_metadata,
        std::move(v.src_bucket), true, false, std::nullopt, std::nullopt));
  }
  static constexpr auto to_py = done_to_py;
};

struct CopyOp {
  using Args = MoveArgs;
  static ArgSpec arg_spec() {
    return {"copy",
            {"bucket", "key", "src_key", "recursive", "copy_metadata", "src_bucket", "max_depth",
             "with_src_parent"},
            3};
  }
  static bool parse(PyObject* const* a, Args& v) {
    return parse_move(a, v) && conv_opt_i64(a[6], "max_depth", v.max_depth) &&
           opt_bool(a[7], "with_src_parent", v.with_src_parent);
  }
  static asio::awaitable<Outcome<Done>> run(ClientPtr c, Args v) {
    co_return done_or_failure(
        co_await c->async_copy(std::move(v.bucket), std::move(v.key), std::move(v.src_key),
                               v.recursive, v.copy_metadata, false, std::move(v.src_bucket),
                               v.max_depth, v.with_src_parent, std::nullopt, std::nullopt));
  }
  static constexpr auto to_py = done_to_py;
};

// ------------------------------------------------------------ buckets

struct BucketArg {
  std::string bucket;
};
bool parse_bucket(PyObject* const* a, BucketArg& v) { return conv_str(a[0], "bucket", v.bucket); }

PyObject* bucket_to_py(BucketRecord&& r, bool) { return make_qel_bucket(std::move(r)); }

struct HeadBucketOp {
  using Args = BucketArg;
  static ArgSpec arg_spec() { return {"head_bucket", {"bucket"}, 1}; }
  static bool parse(PyObject* const* a, Args& v) { return parse_bucket(a, v); }
  static asio::awaitable<Outcome<BucketRecord>> run(ClientPtr c, Args v) {
    auto r = co_await c->async_head_bucket(std::move(v.bucket));
    if (!r) co_return failure<BucketRecord>(std::move(r.error()));
    auto& b = r->first;
    co_return BucketRecord{std::move(b.name), std::move(b.bucket_type), std::move(b.az_redundancy),
                           std::move(b.project_name)};
  }
  static constexpr auto to_py = bucket_to_py;
};

struct CreateBucketOp {
  struct Args {
    std::string bucket;
    std::optional<std::string> bucket_type;
  };
  static ArgSpec arg_spec() { return {"create_bucket", {"bucket", "bucket_type"}, 1}; }
  static bool parse(PyObject* const* a, Args& v) {
    return conv_str(a[0], "bucket", v.bucket) && conv_opt_str(a[1], "bucket_type", v.bucket_type);
  }
  static asio::awaitable<Outcome<Done>> run(ClientPtr c, Args v) {
    co_return done_or_failure(
        co_await c->async_create_bucket(std::move(v.bucket), v.bucket_type.value_or("fns")));
  }
  static constexpr auto to_py = done_to_py;
};

struct DeleteBucketOp {
  using Args = BucketArg;
  static ArgSpec arg_spec() { return {"delete_bucket", {"bucket"}, 1}; }
  static bool parse(PyObject* const* a, Args& v) { return parse_bucket(a, v); }
  static asio::awaitable<Outcome<Done>> run(ClientPtr c, Args v) {
    co_return done_or_failure(co_await c->async_delete_bucket(std::move(v.bucket)));
  }
  static constexpr auto to_py = done_to_py;
};

struct GetBucketTypeOp {
  using Args = BucketArg;
  static ArgSpec arg_spec() { return {"get_bucket_type", {"bucket"}, 1}; }
  static bool parse(PyObject* const* a, Args& v) { return parse_bucket(a, v); }
  static asio::awaitable<Outcome<const char*>> run(ClientPtr c, Args v) {
    auto r = co_await c->async_get_bucket_type(std::move(v.bucket));
    if (!r) co_return failure<const char*>(std::move(r.error()));
    co_return bucket_type_text(r->first);
  }
  static PyObject* to_py(const char*&& t, bool) { return PyUnicode_FromString(t); }
};

struct ListBucketsOp {
  struct Args {
    std::optional<std::string> project_name;
    std::optional<std::string> bucket_type;
  };
  static ArgSpec arg_spec() { return {"list_buckets", {"project_name", "bucket_type"}, 0}; }
  static bool parse(PyObject* const* a, Args& v) {
    return conv_opt_str(a[0], "project_name", v.project_name) &&
           conv_opt_str(a[1], "bucket_type", v.bucket_type);
  }
  static asio::awaitable<Outcome<std::vector<BucketRecord>>> run(ClientPtr c, Args v) {
    auto r = co_await c->async_list_buckets(std::move(v.project_name), std::move(v.bucket_type));
    if (!r) co_return failure<std::vector<BucketRecord>>(std::move(r.error()));
    std::vector<BucketRecord> out;
    out.reserve(r->first.size());
    for (auto& b : r->first) {
      out.push_back(BucketRecord{std::move(b.name), std::move(b.bucket_type), std::string(),
                                 std::move(b.project_name)});
    }
    co_return out;
  }
  static PyObject* to_py(std::vector<BucketRecord>&& v, bool) {
    return list_of(std::move(v), [](BucketRecord&& b) { return make_qel_bucket(std::move(b)); });
  }
};

// ------------------------------------------------------------ objects and streams

struct HeadObjectOp {
  using Args = BucketKey;
  static ArgSpec arg_spec() { return {"head_object", {"bucket", "key"}, 2}; }
  static bool parse(PyObject* const* a, Args& v) { return parse_bucket_key(a, v); }
  static asio::awaitable<Outcome<ObjectRecord>> run(ClientPtr c, Args v) {
    auto r = co_await c->async_head_object(std::move(v.bucket), std::move(v.key), std::nullopt,
                                           std::nullopt);
    if (!r) co_return failure<ObjectRecord>(std::move(r.error()));
    co_return ObjectRecord::inner_new(std::move(r->first));
  }
  static PyObject* to_py(ObjectRecord&& r, bool) { return make_qel_object(std::move(r)); }
};

struct DeleteObjectOp {
  using Args = BucketKey;
  static ArgSpec arg_spec() { return {"delete_object", {"bucket", "key"}, 2}; }
  static bool parse(PyObject* const* a, Args& v) { return parse_bucket_key(a, v); }
  static asio::awaitable<Outcome<Done>> run(ClientPtr c, Args v) {
    co_return done_or_failure(co_await c->async_delete_object(std::move(v.bucket), std::move(v.key),
                                                              std::nullopt, std::nullopt, false));
  }
  static constexpr auto to_py = done_to_py;
};

PyObject* read_stream_to_py(ReadStreamRecord&& r, bool async) {
  return async ? make_async_read_stream(std::move(r)) : make_read_stream(std::move(r));
}

struct GetObjectOp {
  using Args = GetObjectArgs;
  static ArgSpec arg_spec() {
    return {"get_object",
            {"bucket", "key", "etag", "size", "crc64", "preload", "fixed_part_size",
             "with_sliding_window", "read_part_size"},
            2};
  }
  static bool parse(PyObject* const* a, Args& v) { return parse_get_object_args(a, v); }
  // A stream that preloads nothing is made at once: no request goes out before its first read.
  static bool now(const Args& g) { return !g.preload; }
  static Outcome<ReadStreamRecord> make(const ClientPtr& c, Args& g) {
    auto stream = c->get_object(g.bucket, g.key, g.etag, g.size, g.crc64, false, g.fixed_part_size,
                                g.with_sliding_window, g.read_part_size, std::nullopt);
    if (!stream) return failure<ReadStreamRecord>(std::move(stream.error()));
    return ReadStreamRecord{std::move(g.bucket),
                            std::move(g.key),
                            std::shared_ptr<core::ReadStreamApi>(std::move(*stream)),
                            c->runtime,
                            this_process(),
                            c};
  }
  static asio::awaitable<Outcome<ReadStreamRecord>> run(ClientPtr c, Args g) {
    auto stream = co_await c->async_get_object(g.bucket, g.key, g.etag, g.size, g.crc64, g.preload,
                                               g.fixed_part_size, g.with_sliding_window,
                                               g.read_part_size, std::nullopt);
    if (!stream) co_return failure<ReadStreamRecord>(std::move(stream.error()));
    co_return ReadStreamRecord{std::move(g.bucket),
                               std::move(g.key),
                               std::shared_ptr<core::ReadStreamApi>(std::move(*stream)),
                               c->runtime,
                               this_process(),
                               c};
  }
  static constexpr auto to_py = read_stream_to_py;
};

struct BatchGetOp {
  using Args = BatchGetArgs;
  static ArgSpec arg_spec() {
    return {
        "batch_get_objects",
        {"objects", "prefetch_concurrency", "fetch_etag_size", "fixed_part_size", "read_part_size"},
        1};
  }
  static bool parse(PyObject* const* a, Args& v) { return parse_batch_get_args(a, v); }
  static asio::awaitable<Outcome<std::vector<ReadStreamRecord>>> run(ClientPtr c, Args g) {
    auto streams = co_await c->async_batch_get_objects(std::move(g.entries), g.prefetch_concurrency,
                                                       g.fetch_etag_size, g.fixed_part_size, false,
                                                       g.read_part_size, std::nullopt);
    if (!streams) co_return failure<std::vector<ReadStreamRecord>>(std::move(streams.error()));
    std::vector<ReadStreamRecord> out;
    out.reserve(streams->size());
    for (auto& s : *streams) {
      if (!s) {
        co_return std::unexpected(
            map_string_to_error("read streams are not available in this build"));
      }
      out.push_back(read_stream_record(std::move(s), c->runtime, c));
    }
    co_return out;
  }
  static PyObject* to_py(std::vector<ReadStreamRecord>&& v, bool async) {
    return list_of(std::move(v), [async](ReadStreamRecord&& r) {
      return read_stream_to_py(std::move(r), async);
    });
  }
};

template <bool Append>
struct PutOp {
  using Args = PutArgs;
  static ArgSpec arg_spec() {
    if (Append) {
      return {"append_object",
              {"bucket", "key", "etag", "size", "crc64", "storage_class", "write_part_size",
               "content_type", "forbid_overwrite"},
              5};
    }
    return {
        "put_object",
        {"bucket", "key", "storage_class", "write_part_size", "content_type", "forbid_overwrite"},
        2};
  }
  static bool parse(PyObject* const* a, Args& v) { return parse_put_args(a, Append, v); }
  static asio::awaitable<Outcome<WriteStreamRecord>> run(ClientPtr c, Args p) {
    auto wp = build_write_parameters(p.write_part_size, p.content_type, p.storage_class,
                                     p.forbid_overwrite);
    // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
    core::QelResult<core::WriteStreamPtr> stream =
        std::unexpected(core::new_qel_error("no write stream"));
    if (Append) {
      stream = co_await c->async_append_object(p.bucket, p.key, std::move(wp), p.etag_size,
                                               std::nullopt);
    } else {
      stream = co_await c->async_put_object(p.bucket, p.key, std::move(wp), std::nullopt);
    }
    if (!stream) co_return failure<WriteStreamRecord>(std::move(stream.error()));
    co_return WriteStreamRecord{std::move(p.bucket),
                                std::move(p.key),
                                std::move(p.storage_class),
                                std::move(p.content_type),
                                p.forbid_overwrite,
                                std::shared_ptr<core::WriteStreamApi>(std::move(*stream)),
                                c->runtime};
  }
  static PyObject* to_py(WriteStreamRecord&& r, bool async) {
    return async ? make_async_write_stream(std::move(r)) : make_write_stream(std::move(r));
  }
};

struct PutDirectlyOp {
  struct Args {
    std::string bucket;
    std::string key;
    std::optional<std::string> content_type;
    std::optional<std::string> storage_class;
    std::optional<core::ByteChunk> data;
    bool forbid_overwrite = false;
  };
  static ArgSpec arg_spec() {
    return {"put_object_directly",
            {"bucket", "key", "content_type", "storage_class", "data", "forbid_overwrite"},
            2};
  }
  static bool parse(PyObject* const* a, Args& v) {
    if (!conv_str(a[0], "bucket", v.bucket) || !conv_str(a[1], "key", v.key) ||
        !conv_opt_str(a[2], "content_type", v.content_type) ||
        !conv_opt_str(a[3], "storage_class", v.storage_class)) {
      return false;
    }
    if (a[4] != nullptr && a[4] != Py_None) {
      std::string_view data;
      if (!conv_bytes(a[4], "data", data)) return false;
      v.data = core::ByteChunk::copy_from(data);  // the caller's object is free at once
    }
    return opt_bool(a[5], "forbid_overwrite", v.forbid_overwrite);
  }
  static asio::awaitable<Outcome<Done>> run(ClientPtr c, Args v) {
    std::vector<core::ByteChunk> chunks;
    std::int64_t length = 0;
    if (v.data) {
      length = static_cast<std::int64_t>(v.data->size());
      chunks.push_back(std::move(*v.data));
    }
    co_return done_or_failure(co_await c->async_put_object_from_buffer(
        std::move(v.bucket), std::move(v.key), core::make_chunk_source(std::move(chunks)), length,
        build_write_parameters(std::nullopt, std::move(v.content_type), std::move(v.storage_class),
                               v.forbid_overwrite),
        std::nullopt));
  }
  static constexpr auto to_py = done_to_py;
};

// ------------------------------------------------------------ the method table

struct Row {
  const char* name;
  _PyCFunctionFastWithKeywords sync;
  _PyCFunctionFastWithKeywords async;
  const char* signature;
  const char* async_doc;
};

template <class Op>
constexpr Row row(const char* name, const char* signature, const char* async_doc) {
  return {name, fastcall_method<op_method<Op, false>>, fastcall_method<op_method<Op, true>>,
          signature, async_doc};
}

const Row kRows[] = {
    row<ListObjectsOp>(
        "list_objects",
        "($self, bucket, prefix=..., max_keys=1000, delimiter=..., continuation_token=..., "
        "start_after=..., list_background_buffer_count=1, prefetch_concurrency=0, "
        "distributed_info=None, fixed_part_size=False, delimiter_recursive=False)",
        "Return an awaitable that creates an async object listing stream."),
    row<LocalFilesOp>("list_objects_from_local_files",
                      "($self, local_files, max_keys=1000, list_background_buffer_count=1, "
                      "prefetch_concurrency=0, distributed_info=None, fixed_part_size=False)",
                      "Return an awaitable that creates an async stream from local file object "
                      "keys."),
    row<LookupOp>("lookup", "($self, bucket, key)",
                  "Return an awaitable that looks up object or directory metadata."),
    row<TouchOp>("touch", "($self, bucket, key, content_type=None)",
                 "Return an awaitable that creates or replaces an empty object."),
    row<MkdirOp>("mkdir",
                 "($self, bucket, folder, content_type=None, create_parents=False, "
                 "check_exists=False)",
                 "Return an awaitable that creates a folder marker object."),
    row<DeleteOp<false>>("delete", "($self, bucket, key, recursive=False)",
                         "Return an awaitable that deletes an object or folder."),
    row<CopyOp>("copy",
                "($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
                "src_bucket=None, max_depth=None, with_src_parent=False)",
                "Return an awaitable that copies an object or folder."),
    row<RenameOp>("rename",
                  "($self, bucket, key, src_key, recursive=False, copy_metadata=False, "
                  "src_bucket=None)",
                  "Return an awaitable that renames an object or folder."),
    row<WalkOp>("walk", "($self, bucket, prefix, max_keys=1000, max_depth=None)",
                "Return an awaitable that creates an async recursive listing stream."),
    row<HeadBucketOp>("head_bucket", "($self, bucket)",
                      "Return an awaitable that fetches bucket metadata."),
    row<CreateBucketOp>("create_bucket", "($self, bucket, bucket_type=None)",
                        "Return an awaitable that creates a bucket."),
    row<DeleteBucketOp>("delete_bucket", "($self, bucket)",
                        "Return an awaitable that deletes a bucket."),
    row<GetBucketTypeOp>("get_bucket_type", "($self, bucket)",
                         "Return an awaitable that fetches the bucket type."),
    row<ListBucketsOp>("list_buckets", "($self, project_name=None, bucket_type=None)",
                       "Return an awaitable that lists buckets."),
    row<HeadObjectOp>("head_object", "($self, bucket, key)",
                      "Return an awaitable that fetches object metadata."),
    row<BatchGetOp>("batch_get_objects",
                    "($self, objects, prefetch_concurrency=0, fetch_etag_size=False, "
                    "fixed_part_size=False, read_part_size=None)",
                    "Return an awaitable that creates async read streams for several objects."),
    row<GetObjectOp>("get_object",
                     "($self, bucket, key, etag=None, size=None, crc64=None, preload=False, "
                     "fixed_part_size=False, with_sliding_window=False, read_part_size=None)",
                     "Return an awaitable that creates an async read stream for an object."),
    row<PutOp<false>>("put_object",
                      "($self, bucket, key, storage_class=None, write_part_size=None, "
                      "content_type=None, forbid_overwrite=False)",
                      "Return an awaitable that creates an async write stream for an object."),
    row<PutOp<true>>("append_object",
                     "($self, bucket, key, etag, size, crc64, storage_class=None, "
                     "write_part_size=None, content_type=None, forbid_overwrite=False)",
                     "Return an awaitable that creates an async append write stream."),
    row<PutDirectlyOp>("put_object_directly",
                       "($self, bucket, key, content_type=None, storage_class=None, data=None, "
                       "forbid_overwrite=False)",
                       "Return an awaitable that uploads an in-memory object."),
    row<DeleteObjectOp>("delete_object", "($self, bucket, key)",
                        "Return an awaitable that deletes one object."),
    row<DeleteOp<true>>("delete_folder", "($self, bucket, folder, recursive=False)",
                        "Return an awaitable that deletes a folder."),
};

}  // namespace

std::vector<PyMethodDef> client_methods(bool async, PyCFunction close) {
  std::vector<PyMethodDef> out;
  for (const Row& r : kRows) {
    out.push_back(method_fastcall_kw(r.name, async ? r.async : r.sync,
                                     intern_doc(r.name, r.signature, async ? r.async_doc : "")));
  }
  out.push_back(method_noargs(
      "close", close,
      intern_doc("close", "($self)", async ? "Return an awaitable that closes the client." : "")));
  out.push_back(method_noargs("__getnewargs__", noargs_method<client_getnewargs>, nullptr));
  return out;
}

}  // namespace qelnativeclient
