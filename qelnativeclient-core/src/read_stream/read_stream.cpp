// The read stream handed to callers: the asynchronous and blocking entry points, close and drop.
#include "qelnativeclient_core/read_stream.hpp"

#include <spdlog/spdlog.h>

#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "read_stream/read_stream_impl.hpp"

namespace qelnativeclient_core::read_stream {
namespace {

using FetcherPtr = std::shared_ptr<ObjectFetcher>;

// The coroutines in this namespace take the fetcher by value, so each frame owns a share of it.
// The ReadStream methods that return them are plain functions, which lets a caller drop the stream
// while such a call is still suspended: the frame never touches the ReadStream itself.
asio::awaitable<QelResult<std::optional<Bytes>>> read_body(FetcherPtr f, std::int64_t offset,
                                                           std::int64_t length, bool read_once) {
  auto r = co_await f->read(offset, length, read_once);
  if (!r) co_return QelResult<std::optional<Bytes>>(std::unexpected(std::move(r.error())));
  // No result is not an error: the read is at or past the end of the object, and the caller gets
  // an empty optional.
  if (!*r) co_return std::optional<Bytes>();
  // The result and the chunks left in it are dropped here, giving their reservations back.
  co_return (*r)->take();
}

// Differs from read_body in the last step only: the chunks' bytes go out one by one, so chunks
// that lie in different buffers are never copied into a new one.
asio::awaitable<QelResult<std::optional<ReadStreamApi::Pieces>>> read_pieces_body(
    FetcherPtr f, std::int64_t offset, std::int64_t length, bool read_once) {
  auto r = co_await f->read(offset, length, read_once);
  if (!r) co_return std::unexpected(std::move(r.error()));
  if (!*r) co_return std::optional<ReadStreamApi::Pieces>();
  co_return (*r)->take_pieces();
}

asio::awaitable<QelResult<std::size_t>> read_into_body(FetcherPtr f, std::int64_t offset,
                                                       std::shared_ptr<ReadTarget> target) {
  // Taken before the next statement moves `target` away. The fetcher needs the length to equal the
  // target's size and read_once to be false.
  const auto length = static_cast<std::int64_t>(target->size);
  auto r = co_await f->read(offset, length, false, std::move(target));
  if (!r) co_return std::unexpected(std::move(r.error()));
  // The bytes are already in the target, so only their count is left to return. A 4096-byte target
  // read at offset 9000 of a 10000-byte object gives 1000; a read at the end gives 0.
  co_return *r ? static_cast<std::size_t>((*r)->total()) : 0;
}

asio::awaitable<std::string> etag_body(FetcherPtr f) {
  co_return (co_await f->object_info_wait()).etag;
}
asio::awaitable<std::int64_t> size_body(FetcherPtr f) {
  co_return (co_await f->object_info_wait()).size;
}
asio::awaitable<std::uint64_t> crc64_body(FetcherPtr f) {
  co_return (co_await f->object_info_wait()).crc64;
}
// Empty when the object's identity was learnt without an error.
asio::awaitable<std::optional<QelError>> error_body(FetcherPtr f) {
  co_return (co_await f->object_info_wait()).error;
}

asio::awaitable<void> close_body(FetcherPtr f) {
  bool expected = false;
  // Only the call that turns the flag from false to true runs the abort. A later close returns at
  // once, perhaps before the first one's abort has finished.
  if (!f->closed->compare_exchange_strong(expected, true)) co_return;
  co_await f->abort();
}

asio::awaitable<void> trigger_body(FetcherPtr f, FirstFetchPermit permit) {
  co_await f->trigger_first_fetch_task(std::move(permit));
}

}  // namespace

ReadStream::ReadStream(ReadStreamArgs args)
    : fetcher_(qel_platform::make_frame_shared<ObjectFetcher>(std::move(args))) {}

ReadStream::~ReadStream() {
  // A destructor cannot await, so it only raises the signal, which wakes the waiters and cancels
  // the running producers. The fetcher is not reset here and lives on while a coroutine still
  // holds a share.
  fetcher_->abort_signal->fire();
  if (auto* log = audit_logger(); log && log->should_log(spdlog::level::info)) {
    log->info(
        "[read_stream] read stream dropped, bucket: {}, key: {}, request count: {}, request_cost: "
        "{} ms, id: {}",
        fetcher_->object_info->bucket, fetcher_->object_info->key, fetcher_->requests->count.load(),
        fetcher_->requests->cost_ms.load(), qel_platform::uuid_v4());
  }
}

asio::awaitable<void> ReadStream::trigger_first_fetch_task(FirstFetchPermit permit) {
  return trigger_body(fetcher_, std::move(permit));
}

asio::awaitable<QelResult<std::optional<Bytes>>> ReadStream::async_read(std::int64_t offset,
                                                                        std::int64_t length,
                                                                        bool read_once) {
  return read_body(fetcher_, offset, length, read_once);
}

QelResult<std::optional<Bytes>> ReadStream::read(std::int64_t offset, std::int64_t length,
                                                 bool read_once) {
  // Served on the calling thread when the chunk is already there, which spares the trip through
  // the runtime.
  if (auto ready = fetcher_->try_read(offset, length, read_once)) return ready->take();
  auto r = fetcher_->runtime->block_on(read_body(fetcher_, offset, length, read_once));
  // Two layers of failure: this one is block_on refusing the call, while an error of the read
  // itself sits inside *r and is passed on unchanged below.
  if (!r) return std::unexpected(blocking_call_error(r.error()));
  return std::move(*r);
}

std::optional<Bytes> ReadStream::try_read(std::int64_t offset, std::int64_t length,
                                          bool read_once) {
  auto r = fetcher_->try_read(offset, length, read_once);
  // Nothing here means that the read could not be served at once, not that it failed.
  if (!r) return std::nullopt;
  return r->take();
}

asio::awaitable<QelResult<std::optional<ReadStreamApi::Pieces>>> ReadStream::async_read_pieces(
    std::int64_t offset, std::int64_t length, bool read_once) {
  return read_pieces_body(fetcher_, offset, length, read_once);
}

QelResult<std::optional<ReadStreamApi::Pieces>> ReadStream::read_pieces(std::int64_t offset,
                                                                        std::int64_t length,
                                                                        bool read_once) {
  if (auto ready = fetcher_->try_read(offset, length, read_once)) {
    // take_pieces returns a vector, so without this check the end of the object would come out as
    // an engaged, empty list, unlike the empty optional that read_pieces_body gives.
    if (ready->total() == 0) return std::optional<Pieces>();  // the end of the object
    return std::optional<Pieces>(ready->take_pieces());
  }
  auto r = fetcher_->runtime->block_on(read_pieces_body(fetcher_, offset, length, read_once));
  if (!r) return std::unexpected(blocking_call_error(r.error()));
  return std::move(*r);
}

// Unlike read_pieces, this keeps two answers apart: nothing when the read cannot be served now, an
// engaged empty list at the end of the object.
std::optional<ReadStreamApi::Pieces> ReadStream::try_read_pieces(std::int64_t offset,
                                                                 std::int64_t length,
                                                                 bool read_once) {
  auto r = fetcher_->try_read(offset, length, read_once);
  if (!r) return std::nullopt;
  return r->take_pieces();
}

// Gives nothing at the end of the object too, so a caller needs one of the full reads to tell the
// end from data not yet fetched.
std::optional<std::size_t> ReadStream::try_read_into(std::int64_t offset, std::int64_t length,
                                                     bool read_once, ReadInto into, void* context) {
  return fetcher_->try_read_into(offset, length, read_once, into, context);
}

std::optional<std::int64_t> ReadStream::known_size() {
  const std::optional<ObjectInfo::Known> info = fetcher_->object_info->try_get_known();
  // A failed lookup is recorded as well, so its size must not be handed out as a real one.
  if (!info || info->failed) return std::nullopt;
  return info->size;
}

asio::awaitable<QelResult<std::size_t>> ReadStream::async_read_into(
    std::int64_t offset, std::shared_ptr<ReadTarget> target) {
  return read_into_body(fetcher_, offset, std::move(target));
}

asio::awaitable<std::string> ReadStream::async_etag() { return etag_body(fetcher_); }
asio::awaitable<std::int64_t> ReadStream::async_size() { return size_body(fetcher_); }
asio::awaitable<std::uint64_t> ReadStream::async_crc64() { return crc64_body(fetcher_); }
asio::awaitable<std::optional<QelError>> ReadStream::async_fetch_etag_size_err() {
  return error_body(fetcher_);
}

// A blocking call refused (made on a runtime worker) answers what a failed lookup answers.
std::string ReadStream::etag() {
  return fetcher_->runtime->block_on(etag_body(fetcher_)).value_or("");
}
std::int64_t ReadStream::size() {
  return fetcher_->runtime->block_on(size_body(fetcher_)).value_or(-1);
}
std::uint64_t ReadStream::crc64() {
  // 0 can also be a real checksum; fetch_etag_size_err tells whether the lookup failed.
  return fetcher_->runtime->block_on(crc64_body(fetcher_)).value_or(0);
}
std::optional<QelError> ReadStream::fetch_etag_size_err() {
  auto r = fetcher_->runtime->block_on(error_body(fetcher_));
  // The refusal comes back in the same optional as a lookup error, so an engaged answer does not
  // prove that the lookup itself failed.
  if (!r) return blocking_call_error(r.error());
  return std::move(*r);
}

asio::awaitable<void> ReadStream::async_close() { return close_body(fetcher_); }

bool ReadStream::try_close() { return fetcher_->try_close(); }

void ReadStream::close() {
  // Also true for a stream already closed, so a repeated close ends here. Otherwise a busy read
  // lock or a running producer makes the close wait on the runtime.
  if (fetcher_->try_close()) return;
  (void)fetcher_->runtime->block_on(close_body(fetcher_));
}

ReadStreamPtr new_read_stream(ReadStreamArgs args) {
  return std::make_unique<ReadStream>(std::move(args));
}

}  // namespace qelnativeclient_core::read_stream
