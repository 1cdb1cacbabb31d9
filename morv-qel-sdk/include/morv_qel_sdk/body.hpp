// Body streams of the internal SDK: the contract every request and response body follows, and
// the reader that holds a body to its declared length.
#pragma once

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <qel_platform/bytes.hpp>
#include <string>
#include <utility>

namespace morv_qel_sdk::reader {

using qel_platform::Bytes;

// An I/O failure of a body stream.
struct IoError {
  enum class Kind : std::uint8_t { UnexpectedEof, Other };
  Kind kind = Kind::Other;
  std::string message;
};

// One step of a body stream: a chunk (possibly empty), std::nullopt at the end, or a failure.
using ChunkResult = std::expected<std::optional<Bytes>, IoError>;

// An asynchronous stream of byte chunks, pulled one call at a time.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual asio::awaitable<ChunkResult> next() = 0;
};

// Yields the chunks and failures of its source in order; when given a declared size and the
// source ends early, yields "premature end, expected {}, actual {}" instead of the end.
// `S` is any type with `asio::awaitable<ChunkResult> next()` (a BodyStream included).
template <class S>
class InternalReader final : public BodyStream {
 public:
  explicit InternalReader(S source, std::optional<std::uint64_t> size = std::nullopt)
      : source_(std::move(source)), size_(size) {}

  asio::awaitable<ChunkResult> next() override {
    auto r = co_await source_next();
    if (!r) co_return r;
    if (!*r) {
      if (size_ && handed_out_ < *size_)
        co_return std::unexpected(
            IoError{IoError::Kind::Other,
                    fmt::format("premature end, expected {}, actual {}", *size_, handed_out_)});
      co_return r;
    }
    handed_out_ += (*r)->size();
    co_return r;
  }

  std::optional<std::uint64_t> size() const { return size_; }
  std::uint64_t handed_out() const { return handed_out_; }
  S& source() { return source_; }

 private:
  asio::awaitable<ChunkResult> source_next() {
    if constexpr (requires { source_->next(); }) {
      co_return co_await source_->next();
    } else {
      co_return co_await source_.next();
    }
  }

  S source_;
  std::optional<std::uint64_t> size_;
  std::uint64_t handed_out_ = 0;
};

}  // namespace morv_qel_sdk::reader
