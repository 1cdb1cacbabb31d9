#include <algorithm>
#include <memory>
#include <optional>
#include <qel_platform/bytes.hpp>

namespace qel_platform {

BytesMut BytesMut::with_capacity(std::size_t n) {
  BytesMut b;
  b.buf_.reserve(n);
  return b;
}

BytesMut BytesMut::copy_from(std::span<const std::uint8_t> data) {
  return BytesMut(std::vector<std::uint8_t>(data.begin(), data.end()));
}

BytesMut BytesMut::copy_from(std::string_view data) {
  auto p = reinterpret_cast<const std::uint8_t*>(data.data());
  return BytesMut(std::vector<std::uint8_t>(p, p + data.size()));
}

Bytes BytesMut::freeze() && { return Bytes(std::move(buf_)); }

namespace {

// Ends a frozen buffer's life: hands the storage to the recycling hook, when
// there is one; keeps the CRC-64 recorded with the bytes.
struct Recycler {
  std::shared_ptr<std::function<void(std::vector<std::uint8_t>)>> recycle;
  std::optional<std::uint64_t> crc64;
  void operator()(std::vector<std::uint8_t>* v) const {
    std::unique_ptr<std::vector<std::uint8_t>> owned(v);
    if (recycle && *recycle) {
      v->clear();
      (*recycle)(std::move(*v));
    }
  }
};

}  // namespace

Bytes BytesMut::freeze_recycled(
    std::shared_ptr<std::function<void(std::vector<std::uint8_t>)>> recycle,
    std::optional<std::uint64_t> crc64) && {
  Bytes b;
  b.len_ = buf_.size();
  b.store_ = std::shared_ptr<std::vector<std::uint8_t>>(
      new std::vector<std::uint8_t>(std::move(buf_)), Recycler{std::move(recycle), crc64});
  return b;
}

Bytes::Bytes(std::vector<std::uint8_t> v)
    : store_(std::make_shared<std::vector<std::uint8_t>>(std::move(v))),
      off_(0),
      len_(store_->size()) {}

Bytes Bytes::copy_from(std::span<const std::uint8_t> data) {
  return Bytes(std::vector<std::uint8_t>(data.begin(), data.end()));
}

Bytes Bytes::copy_from(std::string_view data) {
  auto p = reinterpret_cast<const std::uint8_t*>(data.data());
  return Bytes(std::vector<std::uint8_t>(p, p + data.size()));
}

Bytes Bytes::slice(std::size_t begin, std::size_t end) const {
  end = std::min(end, len_);
  begin = std::min(begin, end);
  Bytes b;
  b.store_ = store_;
  b.off_ = off_ + begin;
  b.len_ = end - begin;
  return b;
}

Bytes Bytes::split_to(std::size_t n) {
  n = std::min(n, len_);
  Bytes head = slice(0, n);
  off_ += n;
  len_ -= n;
  return head;
}

Bytes Bytes::split_off(std::size_t n) {
  n = std::min(n, len_);
  Bytes tail = slice(n, len_);
  len_ = n;
  return tail;
}

std::optional<std::uint64_t> Bytes::crc64() const {
  if (!store_ || off_ != 0 || len_ != store_->size()) return std::nullopt;
  const Recycler* r = std::get_deleter<Recycler>(store_);
  return r ? r->crc64 : std::nullopt;
}

std::optional<BytesMut> Bytes::try_reclaim() {
  // No weak references exist, so a count of one cannot grow behind our back.
  if (!store_ || store_.use_count() != 1) return std::nullopt;
  std::vector<std::uint8_t> v = std::move(*store_);
  store_.reset();
  off_ = 0;
  len_ = 0;
  v.clear();
  return BytesMut(std::move(v));
}

}  // namespace qel_platform
