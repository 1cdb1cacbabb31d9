#include <algorithm>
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

Bytes BytesMut::freeze_recycled(
    std::shared_ptr<std::function<void(std::vector<std::uint8_t>)>> recycle) && {
  Bytes b;
  b.len_ = buf_.size();
  b.store_ = std::shared_ptr<std::vector<std::uint8_t>>(
      new std::vector<std::uint8_t>(std::move(buf_)),
      [recycle = std::move(recycle)](std::vector<std::uint8_t>* v) {
        std::unique_ptr<std::vector<std::uint8_t>> owned(v);
        if (recycle && *recycle) {
          v->clear();
          (*recycle)(std::move(*v));
        }
      });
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
