// The file-system view methods of QelClient and QelAsyncClient over the core client's lookup,
// mkdir, touch, delete, folder delete, rename and copy.
#include "fs_view.hpp"

#include "async_bridge.hpp"
#include "qel_client.hpp"
#include "qel_model.hpp"
#include "qelnativeclient_core/folder_ops.hpp"

namespace qelnativeclient {

namespace {

using Cell = PyCell<ClientRecord>;
using ClientPtr = std::shared_ptr<core::QelClient>;

template <class T>
Outcome<T> failed(orb_qel_sdk::QelError e) {
  return std::unexpected(map_qel_error(std::move(e)));
}

// Success without a value, as both forms hand it to Python.
struct Done {};

PyObject* done_to_none(Done&&) { Py_RETURN_NONE; }

PyObject* inode_or_none(std::optional<InodeRecord>&& r) {
  if (!r) Py_RETURN_NONE;
  return make_qel_inode(std::move(*r));
}

PyObject* etag_to_str(std::string&& etag) { return to_py_str(etag); }

// The blocking form: `work(core)` runs with the lock released and gives an Outcome, which is
// converted with the lock held again.
template <class Work, class Conv>
PyObject* blocking(const ClientPtr& client, Work&& work, Conv conv) {
  auto r = without_gil([&] { return work(*client); });
  if (!r) return raise_error(std::move(r.error()));
  return conv(std::move(*r));
}

Outcome<Done> done_or_failed(core::QelResult<void> r) {
  if (!r) return failed<Done>(std::move(r.error()));
  return Done{};
}

Outcome<std::string> etag_or_failed(core::QelResult<std::string> r) {
  if (!r) return failed<std::string>(std::move(r.error()));
  return std::move(*r);
}

Outcome<std::optional<InodeRecord>> inode_or_failed(
    core::QelResult<std::optional<core::QelInode>> r) {
  if (!r) return failed<std::optional<InodeRecord>>(std::move(r.error()));
  if (!*r) return std::optional<InodeRecord>{};
  return std::optional<InodeRecord>(InodeRecord::inner_new(std::move(**r)));
}

// ------------------------------------------------------------ arguments

struct LookupArgs {
  std::string bucket;
  std::string key;
};
struct MkdirArgs {
  std::string bucket;
  std::string folder;
  std::optional<std::string> content_type;
  bool create_parents = false;
  bool check_exists = false;
};
struct TouchArgs {
  std::string bucket;
  std::string key;
  std::optional<std::string> content_type;
};
struct DeleteArgs {
  std::string bucket;
  std::string key;
  bool recursive = false;
};
struct RenameArgs {
  std::string bucket;
  std::string key;
  std::string src_key;
  bool recursive = false;
  bool copy_metadata = false;
  std::optional<std::string> src_bucket;
};
struct CopyArgs {
  std::string bucket;
  std::string key;
  std::string src_key;
  bool recursive = false;
  bool copy_metadata = false;
  std::optional<std::string> src_bucket;
  std::optional<std::int64_t> max_depth;
  bool with_src_parent = false;
};

bool opt_bool(PyObject* o, const char* name, bool& out) { return !o || conv_bool(o, name, out); }

#define QEL_FS_PARSE(fname, required, ...)                           \
  SharedBorrow borrow__(reinterpret_cast<Cell*>(self));              \
  if (!borrow__) return nullptr;                                     \
  static const ArgSpec spec{fname, {__VA_ARGS__}, required};         \
  PyObject* a[sizeof((const char*[]){__VA_ARGS__}) / sizeof(char*)]; \
  if (!parse_fastcall(spec, args, nargs, kwnames, a)) return nullptr

#define QEL_FS_CORE()                     \
  ClientPtr client = core_for_call(self); \
  if (!client) return nullptr

bool parse(PyObject* const* a, LookupArgs& l) {
  return conv_str(a[0], "bucket", l.bucket) && conv_str(a[1], "key", l.key);
}
bool parse(PyObject* const* a, MkdirArgs& m) {
  return conv_str(a[0], "bucket", m.bucket) && conv_str(a[1], "folder", m.folder) &&
         conv_opt_str(a[2], "content_type", m.content_type) &&
         opt_bool(a[3], "create_parents", m.create_parents) &&
         opt_bool(a[4], "check_exists", m.check_exists);
}
bool parse(PyObject* const* a, TouchArgs& t) {
  return conv_str(a[0], "bucket", t.bucket) && conv_str(a[1], "key", t.key) &&
         conv_opt_str(a[2], "content_type", t.content_type);
}
bool parse(PyObject* const* a, DeleteArgs& d, const char* key_name) {
  return conv_str(a[0], "bucket", d.bucket) && conv_str(a[1], key_name, d.key) &&
         opt_bool(a[2], "recursive", d.recursive);
}
bool parse(PyObject* const* a, RenameArgs& r) {
  return conv_str(a[0], "bucket", r.bucket) && conv_str(a[1], "key", r.key) &&
         conv_str(a[2], "src_key", r.src_key) && opt_bool(a[3], "recursive", r.recursive) &&
         opt_bool(a[4], "copy_metadata", r.copy_metadata) &&
         conv_opt_str(a[5], "src_bucket", r.src_bucket);
}
bool parse(PyObject* const* a, CopyArgs& c) {
  return conv_str(a[0], "bucket", c.bucket) && conv_str(a[1], "key", c.key) &&
         conv_str(a[2], "src_key", c.src_key) && opt_bool(a[3], "recursive", c.recursive) &&
         opt_bool(a[4], "copy_metadata", c.copy_metadata) &&
         conv_opt_str(a[5], "src_bucket", c.src_bucket) &&
         conv_opt_i64(a[6], "max_depth", c.max_depth) &&
         opt_bool(a[7], "with_src_parent", c.with_src_parent);
}

#define QEL_PARSE_LOOKUP() QEL_FS_PARSE("lookup", 2, "bucket", "key")
#define QEL_PARSE_MKDIR() \
  QEL_FS_PARSE("mkdir", 2, "bucket", "folder", "content_type", "create_parents", "check_exists")
#define QEL_PARSE_TOUCH() QEL_FS_PARSE("touch", 2, "bucket", "key", "content_type")
#define QEL_PARSE_DELETE() QEL_FS_PARSE("delete", 2, "bucket", "key", "recursive")
#define QEL_PARSE_DELETE_FOLDER() QEL_FS_PARSE("delete_folder", 2, "bucket", "folder", "recursive")
#define QEL_PARSE_RENAME() \
  QEL_FS_PARSE("rename", 3, "bucket", "key", "src_key", "recursive", "copy_metadata", "src_bucket")
#define QEL_PARSE_COPY()                                                                          \
  QEL_FS_PARSE("copy", 3, "bucket", "key", "src_key", "recursive", "copy_metadata", "src_bucket", \
               "max_depth", "with_src_parent")

// ------------------------------------------------------------ operations of the async forms
// They hold the core client and owned values only; errors are converted off the lock.

asio::awaitable<Outcome<std::optional<InodeRecord>>> run_lookup(ClientPtr c, LookupArgs l) {
  auto r = co_await c->async_lookup(std::move(l.bucket), std::move(l.key), true);
  co_return inode_or_failed(std::move(r));
}

asio::awaitable<Outcome<std::string>> run_mkdir(ClientPtr c, MkdirArgs m) {
  auto r =
      co_await c->async_mkdir(std::move(m.bucket), std::move(m.folder), std::move(m.content_type),
                              std::nullopt, std::nullopt, m.create_parents, m.check_exists);
  co_return etag_or_failed(std::move(r));
}

asio::awaitable<Outcome<std::string>> run_touch(ClientPtr c, TouchArgs t) {
  auto r = co_await c->async_touch(std::move(t.bucket), std::move(t.key), std::move(t.content_type),
                                   std::nullopt, std::nullopt);
  co_return etag_or_failed(std::move(r));
}

asio::awaitable<Outcome<Done>> run_delete(ClientPtr c, DeleteArgs d) {
  auto r = co_await c->async_delete(std::move(d.bucket), std::move(d.key), d.recursive);
  co_return done_or_failed(std::move(r));
}

asio::awaitable<Outcome<Done>> run_delete_folder(ClientPtr c, DeleteArgs d) {
  auto r = co_await c->async_delete_folder(std::move(d.bucket), std::move(d.key), d.recursive);
  co_return done_or_failed(std::move(r));
}

asio::awaitable<Outcome<Done>> run_rename(ClientPtr c, RenameArgs r) {
  auto out = co_await c->async_rename(std::move(r.bucket), std::move(r.key), std::move(r.src_key),
                                      r.recursive, r.copy_metadata, std::move(r.src_bucket), true,
                                      false, std::nullopt, std::nullopt);
  co_return done_or_failed(std::move(out));
}

asio::awaitable<Outcome<Done>> run_copy(ClientPtr c, CopyArgs a) {
  auto out = co_await c->async_copy(std::move(a.bucket), std::move(a.key), std::move(a.src_key),
                                    a.recursive, a.copy_metadata, false, std::move(a.src_bucket),
                                    a.max_depth, a.with_src_parent, std::nullopt, std::nullopt);
  co_return done_or_failed(std::move(out));
}

}  // namespace

// ------------------------------------------------------------ QelClient

PyObject* fs_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE_LOOKUP();
  LookupArgs l;
  if (!parse(a, l)) return nullptr;
  QEL_FS_CORE();
  return blocking(
      client, [&](core::QelClient& c) { return inode_or_failed(c.lookup(l.bucket, l.key, true)); },
      inode_or_none);
}

PyObject* fs_mkdir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE_MKDIR();
  MkdirArgs m;
  if (!parse(a, m)) return nullptr;
  QEL_FS_CORE();
  return blocking(
      client,
      [&](core::QelClient& c) {
        return etag_or_failed(c.mkdir(m.bucket, m.folder, m.content_type, std::nullopt,
                                      m.create_parents, m.check_exists));
      },
      etag_to_str);
}

PyObject* fs_touch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE_TOUCH();
  TouchArgs t;
  if (!parse(a, t)) return nullptr;
  QEL_FS_CORE();
  return blocking(
      client,
      [&](core::QelClient& c) {
        return etag_or_failed(c.touch(t.bucket, t.key, t.content_type, std::nullopt));
      },
      etag_to_str);
}

PyObject* fs_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE_DELETE();
  DeleteArgs d;
  if (!parse(a, d, "key")) return nullptr;
  QEL_FS_CORE();
  return blocking(
      client,
      [&](core::QelClient& c) { return done_or_failed(c.delete_(d.bucket, d.key, d.recursive)); },
      done_to_none);
}

PyObject* fs_delete_folder(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  QEL_PARSE_DELETE_FOLDER();
  DeleteArgs d;
  if (!parse(a, d, "folder")) return nullptr;
  QEL_FS_CORE();
  return blocking(
      client,
      [&](core::QelClient& c) {
        return done_or_failed(c.delete_folder(d.bucket, d.key, d.recursive));
      },
      done_to_none);
}

PyObject* fs_rename(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE_RENAME();
  RenameArgs r;
  if (!parse(a, r)) return nullptr;
  QEL_FS_CORE();
  return blocking(
      client,
      [&](core::QelClient& c) {
        return done_or_failed(c.rename(r.bucket, r.key, r.src_key, r.recursive, r.copy_metadata,
                                       r.src_bucket, true, false, std::nullopt, std::nullopt));
      },
      done_to_none);
}

PyObject* fs_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  QEL_PARSE_COPY();
  CopyArgs p;
  if (!parse(a, p)) return nullptr;
  QEL_FS_CORE();
  return blocking(
      client,
      [&](core::QelClient& c) {
        return done_or_failed(c.copy(p.bucket, p.key, p.src_key, p.recursive, p.copy_metadata,
                                     false, p.src_bucket, p.max_depth, p.with_src_parent,
                                     std::nullopt, std::nullopt));
      },
      done_to_none);
}

// ------------------------------------------------------------ QelAsyncClient

PyObject* fs_async_lookup(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  QEL_PARSE_LOOKUP();
  LookupArgs l;
  if (!parse(a, l)) return nullptr;
  QEL_FS_CORE();
  return spawn_future(run_lookup(std::move(client), std::move(l)), inode_or_none);
}

PyObject* fs_async_mkdir(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  QEL_PARSE_MKDIR();
  MkdirArgs m;
  if (!parse(a, m)) return nullptr;
  QEL_FS_CORE();
  return spawn_future(run_mkdir(std::move(client), std::move(m)), etag_to_str);
}

PyObject* fs_async_touch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  QEL_PARSE_TOUCH();
  TouchArgs t;
  if (!parse(a, t)) return nullptr;
  QEL_FS_CORE();
  return spawn_future(run_touch(std::move(client), std::move(t)), etag_to_str);
}

PyObject* fs_async_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  QEL_PARSE_DELETE();
  DeleteArgs d;
  if (!parse(a, d, "key")) return nullptr;
  QEL_FS_CORE();
  return spawn_future(run_delete(std::move(client), std::move(d)), done_to_none);
}

PyObject* fs_async_delete_folder(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  QEL_PARSE_DELETE_FOLDER();
  DeleteArgs d;
  if (!parse(a, d, "folder")) return nullptr;
  QEL_FS_CORE();
  return spawn_future(run_delete_folder(std::move(client), std::move(d)), done_to_none);
}

PyObject* fs_async_rename(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  QEL_PARSE_RENAME();
  RenameArgs r;
  if (!parse(a, r)) return nullptr;
  QEL_FS_CORE();
  return spawn_future(run_rename(std::move(client), std::move(r)), done_to_none);
}

PyObject* fs_async_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  QEL_PARSE_COPY();
  CopyArgs p;
  if (!parse(a, p)) return nullptr;
  QEL_FS_CORE();
  return spawn_future(run_copy(std::move(client), std::move(p)), done_to_none);
}

}  // namespace qelnativeclient
