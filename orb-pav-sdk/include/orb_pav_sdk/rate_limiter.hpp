// Chunk streams, the byte token bucket shared by the uploads and downloads of a
// client, and the stream wrapper that cuts chunks and waits on the bucket.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/bytes.hpp>
#include <string>

namespace orb_pav_sdk {

enum class IoErrorKind { NotFound, PermissionDenied, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
};

// One item of a chunk stream: a chunk, the end (none), or an error.
using ChunkItem = std::expected<std::optional<qel_platform::Bytes>, IoError>;

// A stream of byte chunks, read by one consumer at a time.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  virtual asio::awaitable<ChunkItem> next() = 0;
};

class RateLimiter {
 public:
  // Negative values count as 0; the capacity is raised to the rate.
  RateLimiter(std::int64_t capacity, std::int64_t rate)
      : RateLimiter(capacity, rate, std::chrono::steady_clock::now()) {}
  // As above, with the bucket's clock started at `start` (tests).
  RateLimiter(std::int64_t capacity, std::int64_t rate,
              std::chrono::steady_clock::time_point start);
  static std::shared_ptr<RateLimiter> create(std::int64_t capacity, std::int64_t rate) {
    return std::make_shared<RateLimiter>(capacity, rate);
  }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t rate() const { return rate_; }
  // Largest piece a limited stream hands on at once.
  std::uint64_t max_chunk_size() const;
  // None: take the bytes now. A duration: wait, then ask again.
  std::optional<std::chrono::milliseconds> acquire(std::uint64_t n);
  // As acquire(), at the given instant (tests).
  std::optional<std::chrono::milliseconds> acquire_at(std::uint64_t n,
                                                      std::chrono::steady_clock::time_point now);
  std::uint64_t tokens() const;

 private:
  std::uint64_t capacity_;
  std::uint64_t rate_;
  mutable std::mutex mu_;
  std::uint64_t tokens_ = 0;
  std::chrono::steady_clock::time_point last_refill_;
};

// Passes the chunks of `inner` on in pieces of at most the limiter's
// capacity, each granted by the limiter first; drops empty chunks.
class RateLimitedStream final : public ChunkStream {
 public:
  RateLimitedStream(std::unique_ptr<ChunkStream> inner, std::shared_ptr<RateLimiter> limiter)
      : inner_(std::move(inner)), limiter_(std::move(limiter)) {}
  asio::awaitable<ChunkItem> next() override;

 private:
  std::unique_ptr<ChunkStream> inner_;
  std::shared_ptr<RateLimiter> limiter_;
  std::optional<qel_platform::Bytes> pending_;
};

}  // namespace orb_pav_sdk
