// Reference-counted byte buffers.
//
// BytesMut: a writable buffer that owns its storage alone (a std::vector
// whose capacity is kept when it is cleared).
// Bytes: an immutable view of a range of shared storage. Copying, slicing and
// splitting share the storage without copying the bytes. When a Bytes is the
// last holder of its storage, try_reclaim() gives the storage back as a
// BytesMut (empty, capacity kept), so a pool can reuse it.
// Bytes is safe to copy and drop from several threads; a single Bytes object
// is not to be mutated (split) from two threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qel_platform {

class Bytes;

class BytesMut {
 public:
  BytesMut() = default;
  explicit BytesMut(std::vector<std::uint8_t> v) : buf_(std::move(v)) {}
  static BytesMut with_capacity(std::size_t n);
  static BytesMut copy_from(std::span<const std::uint8_t> data);
  static BytesMut copy_from(std::string_view data);

  BytesMut(BytesMut&&) noexcept = default;
  BytesMut& operator=(BytesMut&&) noexcept = default;
  BytesMut(const BytesMut&) = delete;
  BytesMut& operator=(const BytesMut&) = delete;

  std::uint8_t* data() { return buf_.data(); }
  const std::uint8_t* data() const { return buf_.data(); }
  std::size_t size() const { return buf_.size(); }
  bool empty() const { return buf_.empty(); }
  std::size_t capacity() const { return buf_.capacity(); }
  std::span<std::uint8_t> span() { return {buf_.data(), buf_.size()}; }
  std::span<const std::uint8_t> span() const { return {buf_.data(), buf_.size()}; }
  // Room left before the buffer would grow.
  std::size_t remaining_capacity() const { return buf_.capacity() - buf_.size(); }

  void reserve(std::size_t n) { buf_.reserve(n); }
  // Resizes; new bytes are zero.
  void resize(std::size_t n) { buf_.resize(n); }
  // Length 0, capacity kept.
  void clear() { buf_.clear(); }
  void append(std::span<const std::uint8_t> data) {
    buf_.insert(buf_.end(), data.begin(), data.end());
  }
  void append(std::string_view data) {
    auto p = reinterpret_cast<const std::uint8_t*>(data.data());
    buf_.insert(buf_.end(), p, p + data.size());
  }

  // Turns the buffer into shared immutable bytes without copying.
  Bytes freeze() &&;
  // The same; when the last holder lets the bytes go, the storage is handed
  // to `recycle` (empty, capacity kept; none: freed) instead of being freed.
  // `crc64`, when given, is the CRC-64 of the bytes, which Bytes::crc64()
  // gives back.
  Bytes freeze_recycled(std::shared_ptr<std::function<void(std::vector<std::uint8_t>)>> recycle,
                        std::optional<std::uint64_t> crc64 = std::nullopt) &&;
  std::vector<std::uint8_t> into_vector() && { return std::move(buf_); }

 private:
  std::vector<std::uint8_t> buf_;
};

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::vector<std::uint8_t> v);
  static Bytes copy_from(std::span<const std::uint8_t> data);
  static Bytes copy_from(std::string_view data);

  const std::uint8_t* data() const { return store_ ? store_->data() + off_ : nullptr; }
  std::size_t size() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::span<const std::uint8_t> span() const { return {data(), len_}; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data()), len_}; }
  std::string to_string() const { return std::string(view()); }
  std::uint8_t operator[](std::size_t i) const { return data()[i]; }

  // Bytes [begin, end) of this view, sharing the storage (clamped to size()).
  Bytes slice(std::size_t begin, std::size_t end) const;
  // Cuts the first `n` bytes off this view and returns them (n clamped).
  Bytes split_to(std::size_t n);
  // Cuts the bytes from `n` on off this view and returns them (n clamped).
  Bytes split_off(std::size_t n);

  // The CRC-64 of exactly these bytes when their maker recorded it with the
  // buffer (the HTTP engine does for response chunks when asked to); nothing
  // for a slice of the buffer or when none was recorded.
  std::optional<std::uint64_t> crc64() const;

  // Number of Bytes objects sharing the storage (0 for an empty default).
  long use_count() const { return store_.use_count(); }
  // When this is the only holder of its storage, takes the storage back as
  // an empty BytesMut (capacity kept) and leaves this empty; otherwise
  // nothing and this is unchanged.
  std::optional<BytesMut> try_reclaim();

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  friend class BytesMut;
  std::shared_ptr<std::vector<std::uint8_t>> store_;
  std::size_t off_ = 0;
  std::size_t len_ = 0;
};

}  // namespace qel_platform
