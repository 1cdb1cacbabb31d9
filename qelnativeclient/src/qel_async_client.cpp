// QelAsyncClient: the client whose methods return futures of the caller's running event loop.
#include "qel_async_client.hpp"

#include "async_bridge.hpp"
#include "fs_view.hpp"
#include "qel_client.hpp"
#include "qel_model.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/error.hpp"
#include "streams.hpp"

namespace qelnativeclient {

namespace {

PyTypeObject* g_async_client_type = nullptr;

using Cell = PyCell<ClientRecord>;
using ClientPtr = std::shared_ptr<core::QelClient>;

PyObject* py_none() { Py_RETURN_NONE; }

template <class T>
Outcome<T> failure(orb_qel_sdk::QelError e) {
  return std::unexpected(map_qel_error(std::move(e)));
}

// ------------------------------------------------------------ operation bodies (bridge runtime)

asio::awaitable<Outcome<ReadStreamRecord>> do_get_object(ClientPtr c, GetObjectArgs g) {
  auto stream = co_await c->async_get_object(g.bucket, g.key, g.etag, g.size, g.crc64, g.preload,
                                             g.fixed_part_size, g.with_sliding_window,
                                             g.read_part_size, std::nullopt);
  if (!stream) co_return failure<ReadStreamRecord>(std::move(stream.error()));
  co_return ReadStreamRecord{std::move(g.bucket), std::move(g.key),
                             std::shared_ptr<core::ReadStreamApi>(std::move(*stream))};
}

asio::awaitable<Outcome<std::vector<ReadStreamRecord>>> do_batch_get(ClientPtr c, BatchGetArgs g) {
  auto streams = co_await c->async_batch_get_objects(std::move(g.entries), g.prefetch_concurrency,
                                                     g.fetch_etag_size, g.fixed_part_size, false,
                                                     g.read_part_size, std::nullopt);
  if (!streams) co_return failure<std::vector<ReadStreamRecord>>(std::move(streams.error()));
  std::vector<ReadStreamRecord> out;
  out.reserve(streams->size());
  for (std::size_t i = 0; i < streams->size(); ++i) {
    if (!(*streams)[i])
      co_return std::unexpected(
          map_string_to_error("read streams are not available in this build"));
    out.push_back(read_stream_record(std::move((*streams)[i])));
  }
  co_return out;
}

asio::awaitable<Outcome<WriteStreamRecord>> do_put(ClientPtr c, PutArgs p, bool append) {
  auto wp = build_write_parameters(p.write_part_size, p.content_type, p.storage_class,
                                   p.forbid_overwrite);
  // No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.
  core::QelResult<core::WriteStreamPtr> stream =
      std::unexpected(core::new_qel_error("no write stream"));
  if (append) {
    stream =
        co_await c->async_append_object(p.bucket, p.key, std::move(wp), p.etag_size, std::nullopt);
  } else {
    stream = co_await c->async_put_object(p.bucket, p.key, std::move(wp), std::nullopt);
  }
  if (!stream) co_return failure<WriteStreamRecord>(std::move(stream.error()));
  co_return WriteStreamRecord{
      std::move(p.bucket),        std::move(p.key),
      std::move(p.storage_class), std::move(p.content_type),
      p.forbid_overwrite,         std::shared_ptr<core::WriteStreamApi>(std::move(*stream))};
}

asio::awaitable<Outcome<bool>> do_put_directly(ClientPtr c, std::string bucket, std::string key,
                                               std::optional<core::ByteChunk> data,
                                               core::WriteParameters wp) {
  std::vector<core::ByteChunk> chunks;
  std::int64_t length = 0;
  if (data) {
    length = static_cast<std::int64_t>(data->size());
    chunks.push_back(std::move(*data));
  }
  auto r = co_await c->async_put_object_from_buffer(std::move(bucket), std::move(key),
                                                    core::make_chunk_source(std::move(chunks)),
                                                    length, std::move(wp), std::nullopt);
  if (!r) co_return failure<bool>(std::move(r.error()));
  co_return true;
}

asio::awaitable<Outcome<ObjectRecord>> do_head_object(ClientPtr c, std::string bucket,
                                                      std::string key) {
  auto r =
      co_await c->async_head_object(std::move(bucket), std::move(key), std::nullopt, std::nullopt);
  if (!r) co_return failure<ObjectRecord>(std::move(r.error()));
  co_return ObjectRecord::inner_new(std::move(r->first));
}

asio::awaitable<Outcome<bool>> do_delete_object(ClientPtr c, std::string bucket, std::string key) {
  auto r = co_await c->async_delete_object(std::move(bucket), std::move(key), std::nullopt,
                                           std::nullopt, false);
  if (!r) co_return failure<bool>(std::move(r.error()));
  co_return true;
}

// The first close runs the core close to its end even when its future is cancelled, then opens
// the gate; later closes wait at the gate.
asio::awaitable<Outcome<bool>> do_close(ClientPtr c, qel_platform::CancellationToken gate,
                                        bool first) {
  if (first) {
    co_await c->async_close(std::nullopt, true);
    gate.cancel();
  } else {
    co_await gate.cancelled();
  }
  co_return true;
}

asio::awaitable<Outcome<std::vector<BucketRecord>>> do_list_buckets(
    ClientPtr c, std::optional<std::string> project, std::optional<std::string> type) {
  auto r = co_await c->async_list_buckets(std::move(project), std::move(type));
  if (!r) co_return failure<std::vector<BucketRecord>>(std::move(r.error()));
  std::vector<BucketRecord> out;
  out.reserve(r->first.size());
  for (auto& b : r->first) {
    out.push_back(BucketRecord{std::move(b.name), std::move(b.bucket_type), std::string(),
                               std::move(b.project_name)});
  }
  co_return out;
}

asio::awaitable<Outcome<bool>> do_create_bucket(ClientPtr c, std::string bucket, std::string type) {
  auto r = co_await c->async_create_bucket(std::move(bucket), std::move(type));
  if (!r) co_return failure<bool>(std::move(r.error()));
  co_return true;
}

asio::awaitable<Outcome<bool>> do_delete_bucket(ClientPtr c, std::string bucket) {
  auto r = co_await c->async_delete_bucket(std::move(bucket));
  if (!r) co_return failure<bool>(std::move(r.error()));
  co_return true;
}

asio::awaitable<Outcome<BucketRecord>> do_head_bucket(ClientPtr c, std::string bucket) {
  auto r = co_await c->async_head_bucket(std::move(bucket));
  if (!r) co_return failure<BucketRecord>(std::move(r.error()));
  auto& b = r->first;
  co_return BucketRecord{std::move(b.name), std::move(b.bucket_type), std::move(b.az_redundancy),
                         std::move(b.project_name)};
}

asio::awaitable<Outcome<const char*>> do_get_bucket_type(ClientPtr c, std::string bucket) {
  auto r = co_await c->async_get_bucket_type(std::move(bucket));
  if (!r) co_return failure<const char*>(std::move(r.error()));
  co_return bucket_type_text(r->first);
}

template <class T>
asio::awaitable<Outcome<T>> ready(Outcome<T> value) {
  co_return std::move(value);
}

// ------------------------------------------------------------ conversions (lock held)

auto to_none = [](bool&&) { return py_none(); };

PyObject* read_streams_to_list(std::vector<ReadStreamRecord>&& v) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* o = make_async_read_stream(std::move(v[i]));
    if (o == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

PyObject* buckets_to_list(std::vector<BucketRecord>&& v) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* o = make_qel_bucket(std::move(v[i]));
    if (o == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list.release();
}

// ------------------------------------------------------------ methods

#define QEL_PARSE(fname, required, ...)                              \
  SharedBorrow borrow__(reinterpret_cast<Cell*>(self));              \
  if (!borrow__) return nullptr;                                     \
  static const ArgSpec spec{fname, {__VA_ARGS__}, required};         \
  PyObject* a[sizeof((const char*[]){__VA_ARGS__}) / sizeof(char*)]; \
  if (!parse_fastcall(spec, args, nargs, kwnames, a)) return nullptr

#define QEL_CORE()                                               \
  std::shared_ptr<core::QelClient> client = core_for_call(self); \
  if (!client) return nullptr

PyObject* m_get_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE("get_object", 2, "bucket", "key", "etag", "size", "crc64", "preload", "fixed_part_size",
            "with_sliding_window", "read_part_size");
  GetObjectArgs g;
  if (!parse_get_object_args(a, g)) return nullptr;
  QEL_CORE();
  return spawn_future(do_get_object(std::move(client), std::move(g)),
                      [](ReadStreamRecord&& r) { return make_async_read_stream(std::move(r)); });
}

PyObject* m_batch_get_objects(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  QEL_PARSE("batch_get_objects", 1, "objects", "prefetch_concurrency", "fetch_etag_size",
            "fixed_part_size", "read_part_size");
  BatchGetArgs g;
  if (!parse_batch_get_args(a, g)) return nullptr;
  QEL_CORE();
  return spawn_future(do_batch_get(std::move(client), std::move(g)), read_streams_to_list);
}

PyObject* m_put_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE("put_object", 2, "bucket", "key", "storage_class", "write_part_size", "content_type",
            "forbid_overwrite");
  PutArgs p;
  if (!parse_put_args(a, false, p)) return nullptr;
  QEL_CORE();
  return spawn_future(do_put(std::move(client), std::move(p), false),
                      [](WriteStreamRecord&& r) { return make_async_write_stream(std::move(r)); });
}

PyObject* m_append_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  QEL_PARSE("append_object", 5, "bucket", "key", "etag", "size", "crc64", "storage_class",
            "write_part_size", "content_type", "forbid_overwrite");
  PutArgs p;
  if (!parse_put_args(a, true, p)) return nullptr;
  QEL_CORE();
  return spawn_future(do_put(std::move(client), std::move(p), true),
                      [](WriteStreamRecord&& r) { return make_async_write_stream(std::move(r)); });
}

PyObject* m_put_object_directly(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  QEL_PARSE("put_object_directly", 2, "bucket", "key", "content_type", "storage_class", "data",
            "forbid_overwrite");
  std::string bucket, key;
  std::optional<std::string> content_type, storage_class;
  std::optional<core::ByteChunk> data;
  bool forbid = false;
  if (!conv_str(a[0], "bucket", bucket) || !conv_str(a[1], "key", key) ||
      !conv_opt_str(a[2], "content_type", content_type) ||
      !conv_opt_str(a[3], "storage_class", storage_class)) {
    return nullptr;
  }
  if (a[4] != nullptr && a[4] != Py_None) {
    std::string_view v;
    if (!conv_bytes(a[4], "data", v)) return nullptr;
    data = core::ByteChunk::copy_from(v);  // copied now: the caller's object is free at once
  }
  if (a[5] && !conv_bool(a[5], "forbid_overwrite", forbid)) return nullptr;
  QEL_CORE();
  return spawn_future(
      do_put_directly(std::move(client), std::move(bucket), std::move(key), std::move(data),
                      build_write_parameters(std::nullopt, std::move(content_type),
                                             std::move(storage_class), forbid)),
      to_none);
}

PyObject* m_head_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  QEL_PARSE("head_object", 2, "bucket", "key");
  std::string bucket, key;
  if (!conv_str(a[0], "bucket", bucket) || !conv_str(a[1], "key", key)) return nullptr;
  QEL_CORE();
  return spawn_future(do_head_object(std::move(client), std::move(bucket), std::move(key)),
                      [](ObjectRecord&& r) { return make_qel_object(std::move(r)); });
}

PyObject* m_delete_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  QEL_PARSE("delete_object", 2, "bucket", "key");
  std::string bucket, key;
  if (!conv_str(a[0], "bucket", bucket) || !conv_str(a[1], "key", key)) return nullptr;
  QEL_CORE();
  return spawn_future(do_delete_object(std::move(client), std::move(bucket), std::move(key)),
                      to_none);
}

PyObject* m_close(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<Cell*>(self));
  if (!borrow) return nullptr;
  QEL_CORE();
  auto& r = record_of<ClientRecord>(self);
  bool first = !r.close_gate;
  if (first) r.close_gate = std::make_shared<qel_platform::CancellationToken>();
  return spawn_future(do_close(std::move(client), *r.close_gate, first), to_none,
                      /*shielded=*/first);
}

PyObject* m_list_objects(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  QEL_PARSE("list_objects", 1, "bucket", "prefix", "max_keys", "delimiter", "continuation_token",
            "start_after", "list_background_buffer_count", "prefetch_concurrency",
            "distributed_info", "fixed_part_size", "delimiter_recursive");
  ListObjectsArgs l;
  if (!parse_list_objects_args(a, l)) return nullptr;
  QEL_CORE();
  auto stream = client->list_objects(l.record.bucket, l.record.prefix, l.record.max_keys,
                                     {l.record.delimiter, l.record.delimiter_recursive},
                                     l.record.continuation_token, l.record.start_after, l.options);
  if (!stream) return raise_error(map_qel_error(std::move(stream.error())));
  l.record.inner = std::shared_ptr<core::ListStreamApi>(std::move(*stream));
  l.record.runtime = client->runtime;
  return spawn_future(ready(Outcome<ListStreamRecord>(std::move(l.record))),
                      [](ListStreamRecord&& r) { return make_async_list_stream(std::move(r)); });
}

PyObject* m_list_objects_from_local_files(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) {
  QEL_PARSE("list_objects_from_local_files", 1, "local_files", "max_keys",
            "list_background_buffer_count", "prefetch_concurrency", "distributed_info",
            "fixed_part_size");
  LocalFilesArgs l;
  if (!parse_local_files_args(a, l)) return nullptr;
  QEL_CORE();
  auto stream =
      client->list_objects_from_local_files(l.record.local_files, l.record.max_keys, l.options);
  if (!stream) return raise_error(map_qel_error(std::move(stream.error())));
  l.record.inner = std::shared_ptr<core::IteratorStreamApi>(std::move(*stream));
  l.record.runtime = client->runtime;
  return spawn_future(
      ready(Outcome<IteratorStreamRecord>(std::move(l.record))),
      [](IteratorStreamRecord&& r) { return make_async_iterator_stream(std::move(r)); });
}

PyObject* m_walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE("walk", 2, "bucket", "prefix", "max_keys", "max_depth");
  WalkStreamRecord r;
  r.max_keys = 1000;
  if (!conv_str(a[0], "bucket", r.bucket) || !conv_str(a[1], "prefix", r.prefix) ||
      (a[2] && !conv_i64(a[2], "max_keys", r.max_keys)) ||
      !conv_opt_i64(a[3], "max_depth", r.max_depth)) {
    return nullptr;
  }
  QEL_CORE();
  r.runtime = client->runtime;
  r.inner = std::shared_ptr<core::WalkStream>(
      core::new_walk_stream(std::move(client), r.bucket, r.prefix, r.max_keys, r.max_depth));
  return spawn_future(ready(Outcome<WalkStreamRecord>(std::move(r))),
                      [](WalkStreamRecord&& w) { return make_async_walk_stream(std::move(w)); });
}

PyObject* m_list_buckets(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  QEL_PARSE("list_buckets", 0, "project_name", "bucket_type");
  std::optional<std::string> project_name, bucket_type;
  if (!conv_opt_str(a[0], "project_name", project_name) ||
      !conv_opt_str(a[1], "bucket_type", bucket_type)) {
    return nullptr;
  }
  QEL_CORE();
  return spawn_future(
      do_list_buckets(std::move(client), std::move(project_name), std::move(bucket_type)),
      buckets_to_list);
}

PyObject* m_create_bucket(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  QEL_PARSE("create_bucket", 1, "bucket", "bucket_type");
  std::string bucket;
  std::optional<std::string> bucket_type;
  if (!conv_str(a[0], "bucket", bucket) || !conv_opt_str(a[1], "bucket_type", bucket_type))
    return nullptr;
  QEL_CORE();
  return spawn_future(
      do_create_bucket(std::move(client), std::move(bucket), bucket_type.value_or("fns")), to_none);
}

PyObject* m_delete_bucket(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  QEL_PARSE("delete_bucket", 1, "bucket");
  std::string bucket;
  if (!conv_str(a[0], "bucket", bucket)) return nullptr;
  QEL_CORE();
  return spawn_future(do_delete_bucket(std::move(client), std::move(bucket)), to_none);
}

PyObject* m_head_bucket(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  QEL_PARSE("head_bucket", 1, "bucket");
  std::string bucket;
  if (!conv_str(a[0], "bucket", bucket)) return nullptr;
  QEL_CORE();
  return spawn_future(do_head_bucket(std::move(client), std::move(bucket)),
                      [](BucketRecord&& r) { return make_qel_bucket(std::move(r)); });
}

PyObject* m_get_bucket_type(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  QEL_PARSE("get_bucket_type", 1, "bucket");
  std::string bucket;
  if (!conv_str(a[0], "bucket", bucket)) return nullptr;
  QEL_CORE();
  return spawn_future(do_get_bucket_type(std::move(client), std::move(bucket)),
                      [](const char*&& t) { return PyUnicode_FromString(t); });
}

#undef QEL_PARSE
#undef QEL_CORE

#define AFC(name, fn, sig, text) \
  method_fastcall_kw(name, fastcall_method<fn>, name sig "\n--\n\n" text)

std::vector<PyMethodDef> async_client_methods() {
  return {
      AFC("list_objects", m_list_objects,
          "($self, bucket, prefix=..., max_keys=1000, delimiter=..., continuation_token=..., "
          "start_after=..., "
          "list_background_buffer_count=1, prefetch_concurrency=0, distributed_info=None, "
          "fixed_part_size=False, "
          "delimiter_recursive=False)",
          "Return an awaitable that creates an async object listing stream."),
      AFC("list_objects_from_local_files", m_list_objects_from_local_files,
          "($self, local_files, max_keys=1000, list_background_buffer_count=1, "
          "prefetch_concurrency=0, "
          "distributed_info=None, fixed_part_size=False)",
          "Return an awaitable that creates an async stream from local file object keys."),
      AFC("lookup", fs_async_lookup, "($self, bucket, key)",
          "Return an awaitable that looks up object or directory metadata."),
      AFC("touch", fs_async_touch, "($self, bucket, key, content_type=None)",
          "Return an awaitable that creates or replaces an empty object."),
      AFC("mkdir", fs_async_mkdir,
          "($self, bucket, folder, content_type=None, create_parents=False, check_exists=False)",
          "Return an awaitable that creates a folder marker object."),
      AFC("delete", fs_async_delete, "($self, bucket, key, recursive=False)",
          "Return an awaitable that deletes an object or folder."),
      AFC("copy", fs_async_copy,
          "($self, bucket, key, src_key, recursive=False, copy_metadata=False, src_bucket=None, "
          "max_depth=None, "
          "with_src_parent=False)",
          "Return an awaitable that copies an object or folder."),
      AFC("rename", fs_async_rename,
          "($self, bucket, key, src_key, recursive=False, copy_metadata=False, src_bucket=None)",
          "Return an awaitable that renames an object or folder."),
      AFC("walk", m_walk, "($self, bucket, prefix, max_keys=1000, max_depth=None)",
          "Return an awaitable that creates an async recursive listing stream."),
      AFC("head_bucket", m_head_bucket, "($self, bucket)",
          "Return an awaitable that fetches bucket metadata."),
      AFC("create_bucket", m_create_bucket, "($self, bucket, bucket_type=None)",
          "Return an awaitable that creates a bucket."),
      AFC("delete_bucket", m_delete_bucket, "($self, bucket)",
          "Return an awaitable that deletes a bucket."),
      AFC("get_bucket_type", m_get_bucket_type, "($self, bucket)",
          "Return an awaitable that fetches the bucket type."),
      AFC("list_buckets", m_list_buckets, "($self, project_name=None, bucket_type=None)",
          "Return an awaitable that lists buckets."),
      AFC("head_object", m_head_object, "($self, bucket, key)",
          "Return an awaitable that fetches object metadata."),
      AFC("batch_get_objects", m_batch_get_objects,
          "($self, objects, prefetch_concurrency=0, fetch_etag_size=False, fixed_part_size=False, "
          "read_part_size=None)",
          "Return an awaitable that creates async read streams for several objects."),
      AFC("get_object", m_get_object,
          "($self, bucket, key, etag=None, size=None, crc64=None, preload=False, "
          "fixed_part_size=False, "
          "with_sliding_window=False, read_part_size=None)",
          "Return an awaitable that creates an async read stream for an object."),
      AFC("put_object", m_put_object,
          "($self, bucket, key, storage_class=None, write_part_size=None, content_type=None, "
          "forbid_overwrite=False)",
          "Return an awaitable that creates an async write stream for an object."),
      AFC("append_object", m_append_object,
          "($self, bucket, key, etag, size, crc64, storage_class=None, write_part_size=None, "
          "content_type=None, "
          "forbid_overwrite=False)",
          "Return an awaitable that creates an async append write stream."),
      AFC("put_object_directly", m_put_object_directly,
          "($self, bucket, key, content_type=None, storage_class=None, data=None, "
          "forbid_overwrite=False)",
          "Return an awaitable that uploads an in-memory object."),
      AFC("delete_object", m_delete_object, "($self, bucket, key)",
          "Return an awaitable that deletes one object."),
      AFC("delete_folder", fs_async_delete_folder, "($self, bucket, folder, recursive=False)",
          "Return an awaitable that deletes a folder."),
      method_noargs("close", noargs_method<m_close>,
                    "close($self)\n--\n\nReturn an awaitable that closes the client."),
      method_noargs("__getnewargs__", noargs_method<client_getnewargs>, nullptr),
  };
}

#undef AFC

}  // namespace

PyTypeObject* build_qel_async_client_type() {
  ClassSpec spec;
  spec.name = "QelAsyncClient";
  spec.doc = "Python async-facing QEL client.";
  spec.signature = kClientSignature;
  spec.basicsize = sizeof(Cell);
  spec.dealloc = client_dealloc;
  spec.tp_new = new_slot<client_new>;
  spec.methods = async_client_methods();
  spec.getset = client_attributes();
  g_async_client_type = build_type(std::move(spec));
  return g_async_client_type;
}

}  // namespace qelnativeclient
