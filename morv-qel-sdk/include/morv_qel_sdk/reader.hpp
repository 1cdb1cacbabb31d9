// Request body streams: in-memory bodies (one buffer, a list of shared chunks), the wrapper that
// cuts a body to its declared length, publishes its CRC-64 and paces it through a rate limiter,
// and local files read in 8,192-byte chunks.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <qel_platform/crc64.hpp>
#include <string>
#include <utility>
#include <vector>

#include "morv_qel_sdk/body.hpp"
#include "morv_qel_sdk/common.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/http.hpp"

namespace morv_qel_sdk::reader {

// One owned buffer, handed out whole by the first pull.
class StreamVec {
 public:
  explicit StreamVec(Bytes buffer) : buffer_(std::move(buffer)) {}
  asio::awaitable<ChunkResult> next() {
    if (!buffer_) co_return std::optional<Bytes>{};
    auto b = std::move(buffer_);
    buffer_.reset();
    co_return std::move(b);
  }

 private:
  std::optional<Bytes> buffer_;
};

// A queue of shared chunks, handed out in order (empty ones included).
class StreamBytesList {
 public:
  explicit StreamBytesList(std::deque<Bytes> chunks) : chunks_(std::move(chunks)) {}
  asio::awaitable<ChunkResult> next() {
    if (chunks_.empty()) co_return std::optional<Bytes>{};
    Bytes b = std::move(chunks_.front());
    chunks_.pop_front();
    co_return std::optional<Bytes>(std::move(b));
  }

 private:
  std::deque<Bytes> chunks_;
};

using VecReader = InternalReader<StreamVec>;
using BytesListReader = InternalReader<StreamBytesList>;

// A body over one buffer; its declared size is the buffer's length.
VecReader new_vec_reader(Bytes buffer);
// A list of one chunk over the buffer (not copied).
BytesListReader new_bytes_list_reader(Bytes buffer);
// The chunks in order (shared, not copied); declared size is their total length.
BytesListReader new_with_bytes_list(const std::vector<Bytes>& chunks);

// A caller's stream of byte chunks.
using BoxStream = std::shared_ptr<BodyStream>;

// How a reader waits for rate-limiter tokens: a timer by default.
using Sleeper = std::function<asio::awaitable<void>(std::chrono::milliseconds)>;
asio::awaitable<void> timer_sleep(std::chrono::milliseconds d);

// Shared cell through which a body publishes its CRC-64 (0: nothing published yet).
using CrcCell = std::shared_ptr<std::atomic<std::uint64_t>>;

inline constexpr std::int64_t MAX_ACQUIRE_TIMES = 30;

// Cuts, digests and paces the state shared by every wrapped body kind.
class MultiState {
 public:
  MultiState(CrcCell cell, std::int64_t expected_length, bool limit_to_length, Sleeper sleeper);

  void set_rate_limiter(std::shared_ptr<common::RateLimiter> limiter) {
    limiter_ = std::move(limiter);
  }
  void set_init_crc64(std::optional<std::uint64_t> crc) { init_crc64_ = crc; }
  const std::optional<std::uint64_t>& init_crc64() const { return init_crc64_; }
  std::optional<std::uint64_t> expected_length() const { return expected_; }
  std::uint64_t consumed() const { return consumed_; }
  bool finished() const { return finished_; }

  // Steps of one pull around the inner body's answer.
  std::optional<ChunkResult> before_pull();
  ChunkResult after_end();
  // Cuts and digests a chunk; tells whether it is the last one.
  bool take_chunk(Bytes& chunk);
  asio::awaitable<ChunkResult> pace(Bytes chunk, bool last);
  // Stores the CRC-64 into the cell (compare-and-set from 0).
  void set_crc64();

 private:
  CrcCell cell_;
  std::optional<std::uint64_t> expected_;
  bool limit_;
  Sleeper sleeper_;
  std::optional<std::uint64_t> init_crc64_;
  std::optional<std::uint64_t> digest_;
  std::uint64_t consumed_ = 0;
  std::shared_ptr<common::RateLimiter> limiter_;
  std::int64_t waits_ = 0;
  bool finished_ = false;
};

// Wraps a body: holds it to its expected length (when limit-to-length is on), publishes the
// CRC-64 of the bytes that pass (when given a cell) and paces them (when given a limiter).
template <class B>
class MultifunctionalReader final : public BodyStream {
 public:
  // `expected_length` below 0: unknown. Limit-to-length comes from the request's context.
  template <class Req>
  static MultifunctionalReader make(B inner, CrcCell cell, std::int64_t expected_length,
                                    const Req& request, Sleeper sleeper = {}) {
    const bool limit = request.request_context && request.request_context->limit_to_length;
    return MultifunctionalReader(std::move(inner), std::move(cell), expected_length, limit,
                                 std::move(sleeper));
  }
  MultifunctionalReader(B inner, CrcCell cell, std::int64_t expected_length, bool limit_to_length,
                        Sleeper sleeper = {})
      : inner_(std::move(inner)),
        state_(std::move(cell), expected_length, limit_to_length, std::move(sleeper)) {}

  void set_rate_limiter(std::shared_ptr<common::RateLimiter> limiter) {
    state_.set_rate_limiter(std::move(limiter));
  }
  void set_init_crc64(std::optional<std::uint64_t> crc) { state_.set_init_crc64(crc); }
  const MultiState& state() const { return state_; }
  B& inner() { return inner_; }

  asio::awaitable<ChunkResult> next() override {
    if (auto early = state_.before_pull()) co_return std::move(*early);
    auto r = co_await pull();
    if (!r) co_return r;
    if (!*r) co_return state_.after_end();
    Bytes chunk = std::move(**r);
    const bool last = state_.take_chunk(chunk);
    co_return co_await state_.pace(std::move(chunk), last);
  }

 private:
  asio::awaitable<ChunkResult> pull() {
    if constexpr (requires { inner_->next(); }) {
      co_return co_await inner_->next();
    } else {
      co_return co_await inner_.next();
    }
  }

  B inner_;
  MultiState state_;
};

// A local file (whole, or from an offset) as a body of chunks of at most 8,192 bytes. File calls
// run on the blocking pool of the runtime that pulls the reader. The blocking mode stops at the
// size the file had when it was opened; the other mode reads until the file ends. Both fail with
// "premature end, expected {}, actual {}" when the file ends before that size.
class FileReader final : public BodyStream {
 public:
  static constexpr std::size_t CHUNK_SIZE = 8192;

  static asio::awaitable<Result<FileReader>> new_with_mode(std::string path, bool blocking);
  static asio::awaitable<Result<FileReader>> new_with_offset_and_mode(std::string path,
                                                                      std::int64_t offset,
                                                                      bool blocking);

  FileReader(FileReader&&) noexcept = default;
  FileReader& operator=(FileReader&&) noexcept = default;
  ~FileReader() override = default;

  asio::awaitable<ChunkResult> next() override;

  // Bytes from the start position to the end of the file as seen at opening.
  std::optional<std::uint64_t> limit() const { return limit_; }
  std::uint64_t read() const { return read_; }
  bool blocking() const { return blocking_; }

  struct File;

 private:
  FileReader(std::shared_ptr<File> file, std::optional<std::uint64_t> limit, bool blocking)
      : file_(std::move(file)), limit_(limit), blocking_(blocking) {}
  static asio::awaitable<Result<FileReader>> open(std::string path,
                                                  std::optional<std::int64_t> offset,
                                                  bool blocking);

  std::shared_ptr<File> file_;  // null once done
  std::optional<std::uint64_t> limit_;
  std::uint64_t read_ = 0;
  bool blocking_ = true;
};

}  // namespace morv_qel_sdk::reader
