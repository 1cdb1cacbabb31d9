// Request bodies of file writes and part uploads: bytes, a list of byte
// buffers, a local file or a caller's stream; their length; the CRC-64 cell
// they record their checksum in; and their conversion into HTTP bodies.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <qel_platform/bytes.hpp>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <string>
#include <variant>
#include <vector>

#include "orb_pav_sdk/rate_limiter.hpp"

namespace orb_pav_sdk {

// The running CRC-64/ECMA-182 of the bytes a body has produced in the current
// attempt (0 before the first byte).
struct Crc64Cell {
  std::atomic<std::uint64_t> value{0};
  std::uint64_t get() const { return value.load(); }
};

class Body {
 public:
  struct File {
    std::string path;
  };
  using Stream = std::unique_ptr<ChunkStream>;
  using Value = std::variant<qel_platform::Bytes, std::vector<qel_platform::Bytes>, File, Stream>;

  Body() : v_(qel_platform::Bytes()) {}
  static Body bytes(qel_platform::Bytes b) { return Body(Value(std::move(b))); }
  static Body bytes_list(std::vector<qel_platform::Bytes> l) { return Body(Value(std::move(l))); }
  static Body file(std::string path) { return Body(Value(File{std::move(path)})); }
  static Body stream(std::unique_ptr<ChunkStream> s) { return Body(Value(std::move(s))); }

  bool is_stream() const { return std::holds_alternative<Stream>(v_); }
  const Value& value() const { return v_; }
  Value& value() { return v_; }

  // Bytes: their length; list: the sum; file: its size (none when it cannot
  // be read); stream: none.
  asio::awaitable<std::optional<std::uint64_t>> content_length(
      std::shared_ptr<qel_platform::Runtime> rt) const;

 private:
  explicit Body(Value v) : v_(std::move(v)) {}
  Value v_;
};

// A fresh HTTP body for one attempt (the body is not consumed); fails only
// when a file cannot be opened. Never used for a stream.
asio::awaitable<std::expected<std::shared_ptr<qel_platform::HttpBodySource>, IoError>> to_http_body(
    const Body& body, std::optional<std::uint64_t> content_length,
    std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Crc64Cell> crc64, bool async_file_read,
    std::shared_ptr<qel_platform::Runtime> rt);

// Consumes the body (the only way to send a stream).
asio::awaitable<std::expected<std::shared_ptr<qel_platform::HttpBodySource>, IoError>>
into_http_body(Body body, std::optional<std::uint64_t> content_length,
               std::shared_ptr<RateLimiter> limiter, std::shared_ptr<Crc64Cell> crc64,
               std::shared_ptr<qel_platform::Runtime> rt);

// The bytes of a local file from offset 0, at most `limit`, in chunks of
// 65536 bytes read on the runtime's blocking pool.
asio::awaitable<std::expected<std::unique_ptr<ChunkStream>, IoError>> open_file_upload_stream(
    std::string path, std::uint64_t limit, bool async_file_read,
    std::shared_ptr<qel_platform::Runtime> rt);

// An HTTP body source over a chunk stream.
std::shared_ptr<qel_platform::HttpBodySource> stream_body_source(std::unique_ptr<ChunkStream> s);

// A chunk stream over a fixed list of chunks (tests and callers with buffers).
std::unique_ptr<ChunkStream> chunks_stream(std::vector<ChunkItem> items);

}  // namespace orb_pav_sdk
