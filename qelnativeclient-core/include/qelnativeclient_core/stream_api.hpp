// The interfaces through which the core client, its neighbours and the Python module reach the
// subsystems that implement them (the subsystems register their constructors in the client's
// factories, see client_factories.hpp):
//
// - ReadStreamApi: the read stream of one object (src/read_stream/); reads one at a time in
//   arrival order, the other calls from any thread at any time.
// - WriteStreamApi: a sequential write stream of one object (src/write_stream/).
// - ListStreamApi: a listing of one prefix, page by page (src/listing/); IteratorStreamApi: the
//   objects named by the lines of local files, page by page.
// - ReadCache: the disk block cache as the client, its reporter and its read streams see it.
// - RandomWriteStreamContext: the registry of a client's open random read-write streams, closed
//   with the client.
//
// Blocking forms park the calling thread on the client runtime and must never be called on one
// of its worker threads; async_ forms run on the caller's executor. Errors are values
// (QelResult); a failure of a stream is kept and returned again by later calls where a stream's
// comment says so. Dropping a stream closes it (a read stream aborts its fetches without waiting
// for them).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel_platform/bytes.hpp"
#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_model.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

// The disk block cache as the client, its reporter and its read streams see it.
class ReadCache {
 public:
  virtual ~ReadCache() = default;
  // The cache folder (need not exist).
  virtual const std::string& folder() const = 0;
  // Total size in bytes the cache accounts for its block files.
  virtual asio::awaitable<std::int64_t> get_size() = 0;
};

// The registry of a client's open random read-write streams.
class RandomWriteStreamContext {
 public:
  virtual ~RandomWriteStreamContext() = default;
  // Closes every registered stream and stops the registry's background work; never fails; a
  // second call returns at once.
  virtual asio::awaitable<void> async_close() = 0;
};

// Memory of a reader's own for the results of its reads (a pool of result objects, Python
// `bytes` for the module), set on the client (QelClient::set_read_results). A read stream whose
// reads are all of one length the pool holds names, on the requests of its ranges, a lender of
// it (qel_platform::BodyBufferLender) that lends one result of that length at each place a read
// will start: the body lands in the object the read then returns, its one piece all of that
// memory (qel_platform::Bytes::lent_whole), without a copy. Its ranges then end where reads do.
class ReadResults {
 public:
  virtual ~ReadResults() = default;
  // Whether results of reads of `n` bytes come from this memory (a length may be lent).
  virtual bool holds(std::size_t n) const noexcept = 0;
  // Any thread: memory for the result of one read of `n` bytes, free for a body to fill; null
  // when none is free (the read then gets a copy).
  virtual std::unique_ptr<qel_platform::LentStorage> claim(std::size_t n) noexcept = 0;
};

// Memory of the caller's that one read fills in place (ReadStreamApi::async_read_into): `size`
// bytes at `data` for the object's bytes from the read's offset on. The read and the bodies of
// the ranges it fetches share it, and those bodies land in it straight from the HTTP engine; its
// last holder's drop (on any thread, possibly after the read has ended) tells its owner that
// nothing writes or reads it any more.
struct ReadTarget {
  virtual ~ReadTarget() = default;
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
};

// The read stream of one object, as the client's factories, the listing prefetch and the Python
// module hold it (qelnativeclient-core/src/read_stream/ builds it). Reads are served one at a time
// in the order they arrive; the other operations may run from any thread at any time.
//
// The blocking forms park the calling thread on the client runtime (never call them on one of its
// worker threads); the async_ forms run on the caller's executor. A read at an offset other than
// the end of the previous read repositions the stream (there is no separate seek).
class ReadStreamApi {
 public:
  virtual ~ReadStreamApi() = default;

  virtual const std::string& bucket() const = 0;
  virtual const std::string& key() const = 0;

  // Starts the stream's first fetch task in the background; nothing when the stream already has a
  // task or nothing is left to fetch (the permit is then given back at once).
  virtual asio::awaitable<void> trigger_first_fetch_task(FirstFetchPermit permit) = 0;

  // Up to `length` bytes at `offset` as one buffer (a single fetched piece is handed over
  // without a copy); with `read_once` only the first piece available, which may be shorter.
  // Nothing when no byte of the object lies there (offset at or past the end, length 0).
  virtual asio::awaitable<QelResult<std::optional<qel_platform::Bytes>>> async_read(
      std::int64_t offset, std::int64_t length, bool read_once) = 0;
  virtual QelResult<std::optional<qel_platform::Bytes>> read(std::int64_t offset,
                                                             std::int64_t length,
                                                             bool read_once) = 0;
  // The bytes `read` would give, when the stream can hand them over at once from what it has
  // already fetched, on the calling thread and without its runtime; nothing when `read` would
  // have to wait or do more (the caller then calls `read`).
  virtual std::optional<qel_platform::Bytes> try_read(std::int64_t /*offset*/,
                                                      std::int64_t /*length*/, bool /*read_once*/) {
    return std::nullopt;
  }
  // The same reads, answered with the fetched pieces themselves in offset order (never empty), so
  // that a caller with a destination of its own copies each byte once, straight into it. An empty
  // list from try_read_pieces is the end of the object (read's nothing), known at once.
  using Pieces = std::vector<qel_platform::Bytes>;
  virtual asio::awaitable<QelResult<std::optional<Pieces>>> async_read_pieces(std::int64_t offset,
                                                                              std::int64_t length,
                                                                              bool read_once) {
    co_return as_pieces(co_await async_read(offset, length, read_once));
  }
  virtual QelResult<std::optional<Pieces>> read_pieces(std::int64_t offset, std::int64_t length,
                                                       bool read_once) {
    return as_pieces(read(offset, length, read_once));
  }
  virtual std::optional<Pieces> try_read_pieces(std::int64_t offset, std::int64_t length,
                                                bool read_once) {
    auto b = try_read(offset, length, read_once);
    if (!b) return std::nullopt;
    return Pieces{std::move(*b)};
  }
  // A read try_read would serve from one fetched piece, copied by the stream itself into the
  // memory `into(context, n)` answers for the `n` bytes it serves (0 < n <= length), with no view
  // of them made: for callers that copy every short read into memory of their own. The bytes
  // served (n); 0 when `into` answered null (nothing was taken); nothing when the read is not
  // served this way now (the caller then reads as usual; the end of the object is one such).
  using ReadInto = std::uint8_t* (*)(void* context, std::size_t n);
  virtual std::optional<std::size_t> try_read_into(std::int64_t /*offset*/, std::int64_t /*length*/,
                                                   bool /*read_once*/, ReadInto /*into*/,
                                                   void* /*context*/) {
    return std::nullopt;
  }

  // The object's size when it is known now (given at creation or learnt by a fetch), without a
  // wait or a request; nothing otherwise (and after a failed lookup).
  virtual std::optional<std::int64_t> known_size() { return std::nullopt; }
  // A read with `read_once` false of the target's size in bytes at `offset`, written into the
  // target: for a caller that sized memory of its own for the read (known_size). The ranges the
  // read fetches land in the target as they arrive, bytes fetched before are copied into it, and
  // the read keeps no piece, so that the memory besides the target stays that of the ranges in
  // flight. Answers the bytes written: fewer than the target's size only when the object ends
  // first, 0 at or past its end (after the whole-object check, as `read` gives nothing).
  virtual asio::awaitable<QelResult<std::size_t>> async_read_into(
      std::int64_t offset, std::shared_ptr<ReadTarget> target) {
    auto r = co_await async_read_pieces(offset, static_cast<std::int64_t>(target->size), false);
    if (!r) co_return std::unexpected(std::move(r.error()));
    std::size_t n = 0;
    if (*r) {
      for (const qel_platform::Bytes& b : **r) {
        std::memcpy(target->data + n, b.data(), b.size());
        n += b.size();
      }
    }
    co_return n;
  }

  // The object's identity: wait until it is known (given at creation, or learnt by the first
  // fetch; a stream that has none starts learning it). After a failed lookup: etag "", size -1,
  // CRC-64 0 and the error.
  virtual asio::awaitable<std::string> async_etag() = 0;
  virtual asio::awaitable<std::int64_t> async_size() = 0;
  virtual asio::awaitable<std::uint64_t> async_crc64() = 0;
  virtual asio::awaitable<std::optional<QelError>> async_fetch_etag_size_err() = 0;
  virtual std::string etag() = 0;
  virtual std::int64_t size() = 0;
  virtual std::uint64_t crc64() = 0;
  virtual std::optional<QelError> fetch_etag_size_err() = 0;

  // Closes once: later reads fail with "read on closed object fetcher"; every fetch stops and
  // what it held is released before this returns. Dropping an open stream aborts its fetches
  // without waiting for them.
  virtual asio::awaitable<void> async_close() = 0;
  virtual void close() = 0;
  // The close, done on the calling thread when nothing has to be waited for (true); false and
  // nothing changed otherwise (the caller then closes).
  virtual bool try_close() { return false; }
  virtual bool is_closed() const = 0;

 private:
  static QelResult<std::optional<Pieces>> as_pieces(
      QelResult<std::optional<qel_platform::Bytes>> r) {
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return std::optional<Pieces>();
    return std::optional<Pieces>(Pieces{std::move(**r)});
  }
};

// A sequential write stream of one object, as the client's factories and the Python module hold
// it (qelnativeclient-core/src/write_stream/ builds it; write_stream.hpp tells how it uploads).
// Every fallible call answers a QelError; once the stream has failed, later writes, flushes and
// closes fail with the same reason. The async_ forms run on the caller's executor. Dropping an
// unclosed stream aborts its upload in the background.
class WriteStreamApi {
 public:
  virtual ~WriteStreamApi() = default;

  // Appends the bytes at the stream's end and answers how many were taken. The bytes must stay
  // valid until the operation completes.
  virtual asio::awaitable<QelResult<std::int64_t>> async_write(
      std::span<const std::uint8_t> data) = 0;
  // false: checks the stream; true: makes everything written so far a complete remote object,
  // after which writing may go on.
  virtual asio::awaitable<QelResult<void>> async_flush(bool flush_to_remote) = 0;
  // Finishes the object; a second close does nothing.
  virtual asio::awaitable<QelResult<void>> async_close() = 0;
  // Cancels the upload ("user abort") and releases everything the stream holds.
  virtual asio::awaitable<QelResult<void>> async_abort() = 0;
  // Gives the upload up with the caller's reason, for a caller that stops waiting (an
  // interrupted blocking call, the process exiting); nothing happens after a finished close.
  virtual asio::awaitable<void> async_give_up(std::string reason) = 0;
  // The blocking forms of write, flush, close and abort: they park the calling thread on the
  // client runtime (never call them on one of its worker threads).
  virtual QelResult<std::int64_t> write(std::span<const std::uint8_t> data) = 0;
  virtual QelResult<void> flush(bool flush_to_remote) = 0;
  virtual QelResult<void> close() = 0;
  virtual QelResult<void> abort() = 0;
  // Lock-free; true once the stream is closed or aborted.
  virtual bool is_closed() const = 0;
};
// Dropping a stream closes it.
using ReadStreamPtr = std::unique_ptr<ReadStreamApi>;
using WriteStreamPtr = std::unique_ptr<WriteStreamApi>;

// One page of a listing stream: objects in listing order, the common-prefix texts (absent when
// the page had none), and with listing prefetch one read stream per object, in the same order.
struct ListPage {
  std::deque<QelObject> objects;
  std::optional<std::vector<std::string>> common_prefixes;
  std::optional<std::vector<ReadStreamPtr>> read_streams;
};

// A listing of one prefix, page by page, listed ahead by a background task started by the first
// next (see qelnativeclient-core/src/listing/). The blocking forms park the calling thread on the
// client runtime (never call them on one of its workers).
class ListStreamApi {
 public:
  virtual ~ListStreamApi() = default;
  // The next page; nothing once the listing has ended. A failure is returned by this and by
  // every later call.
  virtual asio::awaitable<QelResult<std::optional<ListPage>>> async_next() = 0;
  virtual QelResult<std::optional<ListPage>> next() = 0;
  // Stops the listing and waits for its background task; later calls return at once.
  virtual asio::awaitable<void> async_close() = 0;
  virtual void close() = 0;
  // The prefix of the page handed out last, and the continuation token it was listed with;
  // nothing before the first page.
  virtual asio::awaitable<std::optional<std::string>> async_current_prefix() = 0;
  virtual std::optional<std::string> current_prefix() = 0;
  virtual std::optional<std::string> current_continuation_token() = 0;
};

// One page of a key-file listing: objects in line order, and with prefetch their read streams.
struct IteratorPage {
  std::deque<QelObject> objects;
  std::optional<std::vector<ReadStreamPtr>> read_streams;
};

// Objects named by the lines of local files ("qel://bucket/key" or "bucket/key"), page by page.
class IteratorStreamApi {
 public:
  virtual ~IteratorStreamApi() = default;
  virtual asio::awaitable<QelResult<std::optional<IteratorPage>>> async_next() = 0;
  virtual QelResult<std::optional<IteratorPage>> next() = 0;
  virtual asio::awaitable<void> async_close() = 0;
  virtual void close() = 0;
};
using ListStreamPtr = std::unique_ptr<ListStreamApi>;
using IteratorStreamPtr = std::unique_ptr<IteratorStreamApi>;

}  // namespace qelnativeclient_core
