// What the core client is built from besides its configuration: the arguments of each new
// stream (ReadStreamArgs, WriteStreamArgs, ListStreamArgs, IteratorStreamArgs), the
// StreamBuilder that the stream subsystems implement, and ClientFactories, the constructors the
// client picks its parts from (the back ends' registrations, the disk block cache, the streams).
//
// default_client_factories() is the process-wide set QelClient::with_cloud_type uses, filled on
// first use with every subsystem's own constructor; a change to it must be made before clients
// are built. Tests build clients with factories of their own (InnerOptions::factories). A factory
// never sends a request; a stream builder's constructors make no request either, except the write
// stream's, which may ask the service how an existing object is continued.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel_platform/channel.hpp"
#include "qelnativeclient_core/backend_args.hpp"
#include "qelnativeclient_core/backend_registry.hpp"
#include "qelnativeclient_core/metrics.hpp"
#include "qelnativeclient_core/parameters.hpp"
#include "qelnativeclient_core/quota_limiter.hpp"
#include "qelnativeclient_core/stream_api.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qel_platform {
class Runtime;
}  // namespace qel_platform

namespace qelnativeclient_core {

class QelClient;

// Arguments of a new read stream, in the order the read stream takes them.
struct ReadStreamArgs {
  std::shared_ptr<QelClient> client;
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<SharedPrefetchContext> shared_prefetch_context;
  std::string bucket;
  std::string key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
  std::int64_t part_size = 0;
  std::int64_t max_prefetch_tasks = 0;
  bool enable_crc = false;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
  std::optional<std::string> extra;  // always absent from the client's factories
  std::shared_ptr<ReadCache> read_cache;
  BufferPool buffer_pool;
  std::optional<SSEType> sse;
  std::shared_ptr<MClient> metrics_client;
};

// The appendable object an append continues.
struct EtagSize {
  std::string etag;
  std::int64_t size = 0;
  std::uint64_t crc64 = 0;
  bool operator==(const EtagSize&) const = default;
};

// Arguments of a new write stream, in the order the write stream takes them. The client's
// factories never resume from a checkpoint and never ask for an upload progress channel.
struct WriteStreamArgs {
  WriteParameters write_parameters;
  std::string bucket;
  std::string key;
  std::optional<MetaParameters> meta_parameters;
  std::optional<EtagSize> etag_size;
  std::optional<std::string> temp_file_folder;
  std::optional<SSEType> sse;
  std::shared_ptr<QelClient> client;
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<TokenAcquirer> shared_upload_part_acquirer;
  BufferPool buffer_pool;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::shared_ptr<MClient> metrics_client;
  std::int64_t part_size = 0;
  std::int64_t max_upload_part_tasks = 0;
  bool enable_crc = false;
  bool with_progress = false;
};

// One worker's share of the listed objects.
using DistributedInfo = std::array<std::int64_t, 4>;

struct ListStreamOptions {
  std::optional<DistributedInfo> distributed_info;
  std::optional<std::int64_t> read_part_size;
  std::int64_t list_background_buffer_count = 0;
  std::int64_t prefetch_concurrency = 0;
  bool fixed_part_size = false;
  bool with_sliding_window = false;
};

struct ListStreamArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<QelClient> client;
  std::string bucket;
  std::string prefix;
  std::pair<std::string, bool> delimiter;  // (delimiter, delimiter_recursive)
  std::int64_t max_keys = 0;
  std::string continuation_token;
  std::string start_after;
  ListStreamOptions options;
};

// Ordered text lines, each a line or an error; closed after the last item.
using LineSource = qel_platform::Receiver<QelResult<std::string>>;

struct IteratorStreamArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::shared_ptr<QelClient> client;
  LineSource lines;
  std::int64_t max_keys = 0;
  ListStreamOptions options;
};

struct DiskBlockCacheArgs {
  std::string folder;
  std::int64_t block_size = 0;
  std::int64_t block_expire_seconds = 0;
  std::int64_t cache_quota_size = 0;
  std::shared_ptr<MClient> metrics_client;
};

// Constructors of the stream subsystems.
class StreamBuilder {
 public:
  virtual ~StreamBuilder() = default;
  virtual ReadStreamPtr new_read_stream(ReadStreamArgs args) = 0;
  virtual asio::awaitable<QelResult<WriteStreamPtr>> new_write_stream(WriteStreamArgs args) = 0;
  // The write stream made on the calling thread when it needs no request or wait; none, with
  // `args` untouched, when it does (new_write_stream makes it then).
  virtual std::optional<QelResult<WriteStreamPtr>> new_write_stream_now(WriteStreamArgs& args) {
    (void)args;
    return std::nullopt;
  }
  virtual ListStreamPtr new_list_stream(ListStreamArgs args) = 0;
  virtual IteratorStreamPtr new_iterator_stream(IteratorStreamArgs args) = 0;
};

// The constructors the client picks its parts from. The back ends (default_backends()), the disk
// block cache and the streams register theirs in default_client_factories(); tests hand in their
// own.
struct ClientFactories {
  // One registration per back end (backend_registry.hpp).
  std::vector<BackendRegistration> backends;
  std::function<std::shared_ptr<ReadCache>(DiskBlockCacheArgs)> disk_block_cache;
  std::shared_ptr<StreamBuilder> streams;
};

// The process-wide factories used by with_cloud_type. Fill before building clients.
ClientFactories& default_client_factories();

// The stream constructors of the stream subsystems (the default factories' `streams`).
std::shared_ptr<StreamBuilder> default_stream_builder();

}  // namespace qelnativeclient_core
