// Transfer body readers: in-memory bodies, a counting reader that checks a
// declared size and reports progress, and the upload/download reader that
// also folds a CRC-64, cuts the body at its declared size and paces it
// through a shared rate limiter.
//
// Every reader is a qel_platform::HttpBodySource: `next()` yields the next
// chunk, std::nullopt at the end, or an I/O error text. One task pulls a
// reader at a time.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <qel_platform/bytes.hpp>
#include <qel_platform/http.hpp>
#include <string>

#include "orb_qel_sdk/rate_limiter.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::internal {

// The CRC-64 of A followed by B from crc64(A), crc64(B) and len(B).
std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

}  // namespace orb_qel_sdk::internal

namespace orb_qel_sdk::reader {

using Chunk = qel_platform::Bytes;
using BodySource = qel_platform::HttpBodySource;
// A chunk, std::nullopt at the end, or an I/O error text.
using ReadResult = qel_platform::ChunkResult<std::string>;

// An in-memory body made of chunks kept in order; yields them front first.
class MultiBytes final : public BodySource {
 public:
  void push(Chunk chunk);
  std::int64_t total_length() const { return total_; }
  std::int64_t chunk_count() const { return static_cast<std::int64_t>(chunks_.size()); }
  asio::awaitable<ReadResult> next() override;

 private:
  std::deque<Chunk> chunks_;
  std::int64_t total_ = 0;
};

// A small in-memory body (a JSON document, an empty body) yielded whole.
class StreamVec final : public BodySource {
 public:
  explicit StreamVec(std::string data) : data_(std::move(data)) {}
  std::int64_t size() const { return data_ ? static_cast<std::int64_t>(data_->size()) : 0; }
  asio::awaitable<ReadResult> next() override;

 private:
  std::optional<std::string> data_;
  bool done_ = false;
};

// An HTTP response body as a chunk source; transport failures keep only
// their text.
class ResponseBodySource final : public BodySource {
 public:
  explicit ResponseBodySource(qel_platform::HttpResponse response)
      : response_(std::move(response)) {}
  asio::awaitable<ReadResult> next() override;

 private:
  qel_platform::HttpResponse response_;
};

// What the readers copy from the request into every event.
struct RequestFacts {
  std::string operation;
  std::string bucket;
  std::string key;
  std::int64_t retry_count = 0;

  template <class B>
  static RequestFacts of(const http::HttpRequest<B>& request) {
    return {request.operation, request.bucket, request.key, request.retry_count};
  }
};

// Counts the bytes of a source, checks that a sized body is not cut short
// and reports Started / Progress / Succeeded / Failed to an optional listener.
class InternalReader : public BodySource {
 public:
  explicit InternalReader(std::shared_ptr<BodySource> source,
                          std::optional<std::int64_t> declared_size = std::nullopt);

  static InternalReader create(std::shared_ptr<BodySource> source) {
    return InternalReader(std::move(source));
  }
  static InternalReader sized(std::shared_ptr<BodySource> source, std::int64_t size) {
    return InternalReader(std::move(source), size);
  }

  // Installs the listener, releasing a previous one.
  void set_async_data_transfer_listener(std::shared_ptr<common::AsyncDataTransferSender> listener) {
    listener_ = std::move(listener);
  }
  // Sends one event when there is a listener; waits while the channel is
  // full and drops the event when its receiver is gone.
  asio::awaitable<void> async_send_data_transfer_status(common::DataTransferType type,
                                                        std::int64_t chunk_bytes);

  std::optional<std::int64_t> declared_size() const { return declared_size_; }
  std::int64_t consumed() const { return consumed_; }

  asio::awaitable<ReadResult> next() override;

 protected:
  std::shared_ptr<BodySource> source_;
  std::optional<std::int64_t> declared_size_;
  std::int64_t consumed_ = 0;
  RequestFacts facts_;
  std::shared_ptr<common::AsyncDataTransferSender> listener_;
  bool started_ = true;
  bool finished_ = false;
};

// Builds the sized reader of an in-memory body.
struct BuildMultiBufferReader {
  static InternalReader create(MultiBytes bytes);
};
struct BuildBufferReader {
  static InternalReader create(StreamVec data);
};

// An InternalReader that also folds a CRC-64 over what it delivers, cuts the
// body at its declared size, publishes the final CRC-64 into a shared cell
// (once, from 0), optionally compares it with an expected value, and paces
// chunks through a shared rate limiter.
class MultifunctionalReader final : public InternalReader {
 public:
  using CrcCell = std::shared_ptr<std::atomic<std::uint64_t>>;

  // A chunk that has to wait this many times in a row fails the body.
  static constexpr int kMaxAcquireTimes = 30;

  MultifunctionalReader(std::shared_ptr<BodySource> source, CrcCell crc_cell,
                        std::int64_t content_length, RequestFacts facts,
                        std::optional<std::uint64_t> target_crc64 = std::nullopt);

  template <class B>
  static MultifunctionalReader create(std::shared_ptr<BodySource> source, CrcCell crc_cell,
                                      std::int64_t content_length,
                                      const http::HttpRequest<B>& request) {
    return MultifunctionalReader(std::move(source), std::move(crc_cell), content_length,
                                 RequestFacts::of(request));
  }
  template <class B>
  static MultifunctionalReader with_target_crc64(std::shared_ptr<BodySource> source,
                                                 CrcCell crc_cell, std::int64_t content_length,
                                                 const http::HttpRequest<B>& request,
                                                 std::optional<std::uint64_t> target_crc64) {
    return MultifunctionalReader(std::move(source), std::move(crc_cell), content_length,
                                 RequestFacts::of(request), target_crc64);
  }

  void set_rate_limiter(std::shared_ptr<common::RateLimiter> limiter) {
    limiter_ = std::move(limiter);
  }
  // The CRC-64 of the object data that precedes this body.
  void set_start_crc64(std::optional<std::uint64_t> crc) { start_crc_ = crc; }

  // Publishes the final CRC-64 (combined with the start CRC) into the cell
  // when the cell still holds 0; checks it against the target when it did.
  std::expected<void, std::string> set_crc64();

  asio::awaitable<ReadResult> next() override;

 private:
  asio::awaitable<ReadResult> deliver(Chunk chunk, bool last);

  CrcCell crc_cell_;
  std::optional<std::uint64_t> digest_;  // running CRC-64, present with a cell
  std::optional<std::uint64_t> start_crc_;
  std::optional<std::uint64_t> target_crc_;
  std::shared_ptr<common::RateLimiter> limiter_;
  int wait_count_ = 0;
};

}  // namespace orb_qel_sdk::reader
