// The client record shared by QelClient and QelAsyncClient: the 24 constructor arguments, the
// core client built from them, and the conversions both classes use.
//
// The constructor arguments are ClientArgs's members, in order, with ClientArgs's defaults; one
// table in qel_client.cpp names each argument and its member, and the parser, the read-only
// attributes, __getnewargs__ and the text signature are all made from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py_support.hpp"
#include "qel_error.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "qelnativeclient_core/version.hpp"
#include "streams.hpp"

namespace qelnativeclient {

namespace core = qelnativeclient_core;

inline constexpr const char* kDefaultUserAgentProduct = "qeltorchconnector";
// The project's version (CMake's, made into the core's version header).
inline constexpr const char* kDefaultUserAgentVersion = core::kVersion.data();

struct ClientArgs {
  std::string region;
  std::string endpoint;
  std::string ak;
  std::string sk;
  std::int64_t part_size = 8388608;
  std::int64_t max_retry_count = 3;
  std::int64_t max_prefetch_tasks = 3;
  std::int64_t shared_prefetch_tasks = 32;
  bool enable_crc = true;
  std::int64_t max_upload_part_tasks = 3;
  std::int64_t shared_upload_part_tasks = 32;
  bool dns_cache_async_refresh = false;
  bool use_global_runtime = false;
  std::int64_t max_upload_part_copy_tasks = 3;
  std::int64_t shared_upload_part_copy_tasks = 32;
  std::int64_t connection_timeout = core::kDefaultTimeouts.connection_timeout;
  std::int64_t request_timeout = core::kDefaultTimeouts.request_timeout;
  std::pair<std::string, std::string> user_agent_conf{kDefaultUserAgentProduct,
                                                      kDefaultUserAgentVersion};
  std::optional<std::string> security_token;
  std::optional<std::string> cloud_type;
  std::optional<std::string> service_name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> addr_family;
};

// The core configuration the construction routine hands to with_cloud_type (without the runtime).
core::ClientConfig make_client_config(const ClientArgs& args);

// Runs the construction routine (checks, runtime choice, core construction); the lock must NOT
// be held.
std::expected<std::shared_ptr<core::QelClient>, ErrorRecord> build_core_client(
    const ClientArgs& args);

struct ClientRecord {
  ClientArgs args;
  std::shared_ptr<core::QelClient> core;
  ProcessTag process = 0;  // the process that built `core`
  // Set (and `core` empty) when the client was made without a region or endpoint: every
  // operation fails with this error, as the construction would have.
  std::optional<ErrorRecord> address_error;
  // Opened once the first asynchronous close has run to its end; later closes wait for it.
  std::shared_ptr<qel_platform::CancellationToken> close_gate;
  // Counted among the open clients of the process (count_client) until closed or gone.
  bool counted = false;
};

// The client is closed or goes (lock held): it no longer counts among the open clients.
void uncount_client(ClientRecord& r);

// The core client for a call in this process, with the interpreter lock held. A client that
// reached a forked child through the parent's memory gets a new core client there (the parent's
// runtime threads do not exist in the child); null with an exception set when that fails.
std::shared_ptr<core::QelClient> core_for_call(PyObject* self);

// tp_new of both client classes.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
// tp_dealloc of both client classes.
void client_dealloc(PyObject* self);
// The read-only attributes and __getnewargs__ shared by both classes.
std::vector<PyGetSetDef> client_attributes();
PyObject* client_getnewargs(PyObject* self);
// The class of a client: the shared constructor, attributes and method table (awaitable methods
// when `async`), with its own close method.
ClassSpec client_class_spec(const char* name, const char* doc, bool async, PyCFunction close);

// ---------------------------------------------------------------- argument forms of the methods

// A list of (bucket, key, etag|None, size|None, crc64|None) tuples.
bool conv_object_entries(PyObject* o, const char* name, std::vector<core::ObjectEntry>& out);
// None or a tuple of four ints.
bool conv_distributed_info(PyObject* o, const char* name,
                           std::optional<core::DistributedInfo>& out);
// The write options of put_object / append_object / put_object_directly.
core::WriteParameters build_write_parameters(std::optional<std::int64_t> write_part_size,
                                             std::optional<std::string> content_type,
                                             std::optional<std::string> storage_class,
                                             bool forbid_overwrite);

struct GetObjectArgs {
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
  bool preload = false;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::int64_t> read_part_size;
};
// a: bucket, key, etag, size, crc64, preload, fixed_part_size, with_sliding_window, read_part_size
bool parse_get_object_args(PyObject* const* a, GetObjectArgs& out);

struct BatchGetArgs {
  std::vector<core::ObjectEntry> entries;
  std::int64_t prefetch_concurrency = 0;
  bool fetch_etag_size = false;
  bool fixed_part_size = false;
  std::optional<std::int64_t> read_part_size;
};
// a: objects, prefetch_concurrency, fetch_etag_size, fixed_part_size, read_part_size
bool parse_batch_get_args(PyObject* const* a, BatchGetArgs& out);

struct PutArgs {
  std::string bucket;
  std::string key;
  std::optional<core::EtagSize> etag_size;  // append only
  std::optional<std::string> storage_class;
  std::optional<std::int64_t> write_part_size;
  std::optional<std::string> content_type;
  bool forbid_overwrite = false;
};
// a: bucket, key, [etag, size, crc64 when append,] storage_class, write_part_size, content_type,
// forbid_overwrite
bool parse_put_args(PyObject* const* a, bool append, PutArgs& out);

struct ListObjectsArgs {
  ListStreamRecord record;
  core::ListStreamOptions options;
};
// a: bucket, prefix, max_keys, delimiter, continuation_token, start_after,
// list_background_buffer_count, prefetch_concurrency, distributed_info, fixed_part_size,
// delimiter_recursive
bool parse_list_objects_args(PyObject* const* a, ListObjectsArgs& out);

struct LocalFilesArgs {
  IteratorStreamRecord record;
  core::ListStreamOptions options;
};
// a: local_files, max_keys, list_background_buffer_count, prefetch_concurrency, distributed_info,
// fixed_part_size
bool parse_local_files_args(PyObject* const* a, LocalFilesArgs& out);

// "fns" or "hns".
const char* bucket_type_text(orb_qel_sdk::enumeration::BucketType t) noexcept;

PyTypeObject* build_qel_client_type();

}  // namespace qelnativeclient
