// Records of the Python stream classes and the functions that wrap core streams into them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "py_support.hpp"
#include "qel_error.hpp"
#include "qelnativeclient_core/listing.hpp"
#include "qelnativeclient_core/stream_api.hpp"

namespace qelnativeclient {

namespace core = qelnativeclient_core;

// A core object made in another process (the parent of a fork) is never dropped here, since its
// threads do not exist here: it is deliberately kept. True when `ptr` was such an object.
template <class T>
bool keep_if_foreign(std::shared_ptr<T>& ptr, ProcessTag owner) {
  if (!ptr || owner == this_process()) return false;
  new std::shared_ptr<T>(std::move(ptr));
  return true;
}

// Drops a core object with the interpreter lock released (one of another process is kept).
template <class T>
void drop_core(std::shared_ptr<T>& ptr, ProcessTag owner) {
  if (!ptr || keep_if_foreign(ptr, owner)) return;
  drop_without_gil(std::move(ptr));
}

// Drops a core object whose drop never waits for a thread, with the interpreter lock held.
template <class T>
void drop_core_locked(std::shared_ptr<T>& ptr, ProcessTag owner) {
  if (!keep_if_foreign(ptr, owner)) ptr.reset();
}

// The same, keeping the lock when this is not the last reference (the drop is then a count):
// giving the lock away and taking it back costs a wait behind every other Python thread.
template <class T>
void drop_core_shared(std::shared_ptr<T>& ptr, ProcessTag owner) {
  if (ptr.use_count() > 1)
    drop_core_locked(ptr, owner);
  else
    drop_core(ptr, owner);
}

// Raises QelException when a stream is used in another process than the one that made it.
bool check_stream_process(ProcessTag owner);

struct ReadStreamRecord {
  std::string bucket;
  std::string key;
  std::shared_ptr<core::ReadStreamApi> inner;
  std::shared_ptr<qel_platform::Runtime> runtime;  // the client's, where blocking calls run
  ProcessTag process = this_process();
  // The client that made the stream, when known: held so that dropping the stream never drops
  // the client with it (see the read stream's dealloc).
  std::shared_ptr<core::QelClient> client = nullptr;
};

struct WriteStreamRecord {
  std::string bucket;
  std::string key;
  std::optional<std::string> storage_class;
  std::optional<std::string> content_type;
  bool forbid_overwrite = false;
  std::shared_ptr<core::WriteStreamApi> inner;
  std::shared_ptr<qel_platform::Runtime> runtime;  // the client's, where blocking calls run
  ProcessTag process = this_process();
};

struct ListStreamRecord {
  std::string bucket;
  std::string prefix;
  std::string delimiter;
  bool delimiter_recursive = false;
  std::int64_t max_keys = 0;
  std::string continuation_token;
  std::string start_after;
  std::int64_t list_background_buffer_count = 0;
  std::int64_t prefetch_concurrency = 0;
  std::shared_ptr<core::ListStreamApi> inner;
  std::shared_ptr<qel_platform::Runtime> runtime;  // the client's, where the core steps run
  ProcessTag process = this_process();
};

struct IteratorStreamRecord {
  std::vector<std::string> local_files;
  std::int64_t max_keys = 0;
  std::int64_t list_background_buffer_count = 0;
  std::int64_t prefetch_concurrency = 0;
  std::shared_ptr<core::IteratorStreamApi> inner;
  std::shared_ptr<qel_platform::Runtime> runtime;  // the client's, where the core steps run
  ProcessTag process = this_process();
};

struct WalkStreamRecord {
  std::string bucket;
  std::string prefix;
  std::int64_t max_keys = 0;
  std::optional<std::int64_t> max_depth;
  std::shared_ptr<core::WalkStream> inner;
  std::shared_ptr<qel_platform::Runtime> runtime;  // the client's, where the core steps run
  ProcessTag process = this_process();
};

// The record of a core read stream, with the bucket and key the stream reads; `runtime` is the
// client's.
ReadStreamRecord read_stream_record(core::ReadStreamPtr stream,
                                    std::shared_ptr<qel_platform::Runtime> runtime,
                                    std::shared_ptr<core::QelClient> client = nullptr);

// New Python stream objects (the lock must be held).
PyObject* make_read_stream(ReadStreamRecord r);
PyObject* make_async_read_stream(ReadStreamRecord r);
PyObject* make_write_stream(WriteStreamRecord r);
PyObject* make_async_write_stream(WriteStreamRecord r);
PyObject* make_list_stream(ListStreamRecord r);
PyObject* make_async_list_stream(ListStreamRecord r);
PyObject* make_iterator_stream(IteratorStreamRecord r);
PyObject* make_async_iterator_stream(IteratorStreamRecord r);
PyObject* make_walk_stream(WalkStreamRecord r);
PyObject* make_async_walk_stream(WalkStreamRecord r);

PyTypeObject* build_read_stream_type();
PyTypeObject* build_async_read_stream_type();
PyTypeObject* build_write_stream_type();
PyTypeObject* build_async_write_stream_type();
PyTypeObject* build_list_stream_type();
PyTypeObject* build_async_list_stream_type();
PyTypeObject* build_iterator_stream_type();
PyTypeObject* build_async_iterator_stream_type();
PyTypeObject* build_walk_stream_type();
PyTypeObject* build_async_walk_stream_type();

// Raises QelException saying that `what` is not available in this build.
PyObject* raise_not_available(const char* what);

}  // namespace qelnativeclient
