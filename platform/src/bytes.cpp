#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <qel_platform/bytes.hpp>
#include <qel_platform/crc64.hpp>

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

// A buffer with a recycling hook, made in one allocation with its shared
// count: its end hands the storage to the hook, when there is one.
struct RecycledStore {
  std::vector<std::uint8_t> v;
  BytesMut::Recycle recycle;
  RecycledStore(std::vector<std::uint8_t> storage, BytesMut::Recycle hook)
      : v(std::move(storage)), recycle(std::move(hook)) {}
  RecycledStore(const RecycledStore&) = delete;
  RecycledStore& operator=(const RecycledStore&) = delete;
  ~RecycledStore() {
    if (recycle && *recycle) {
      v.clear();
      (*recycle)(std::move(v));
    }
  }
};

// The shared storage of a recycled buffer (the vector inside its RecycledStore).
std::shared_ptr<std::vector<std::uint8_t>> recycled_store(std::vector<std::uint8_t> v,
                                                          BytesMut::Recycle recycle) {
  auto store = std::make_shared<RecycledStore>(std::move(v), std::move(recycle));
  return std::shared_ptr<std::vector<std::uint8_t>>(store, &store->v);
}

// Ends lent memory's life: deletes the empty vector that stands for it; the
// LentStorage, held here, goes with the deleter right after, which gives the
// memory back to its owner once nothing of the storage is left.
struct LentRelease {
  std::unique_ptr<LentStorage> lent;
  void operator()(std::vector<std::uint8_t>* v) const { delete v; }
};

}  // namespace

Bytes BytesMut::freeze_recycled(Recycle recycle, std::optional<std::uint64_t> crc64) && {
  Bytes b;
  b.len_ = buf_.size();
  b.store_ = recycled_store(std::move(buf_), std::move(recycle));
  b.ptr_ = b.store_->data();
  b.crc64_ = crc64.value_or(0);
  b.has_crc64_ = crc64.has_value();
  return b;
}

Bytes::Bytes(std::vector<std::uint8_t> v)
    : store_(std::make_shared<std::vector<std::uint8_t>>(std::move(v))),
      ptr_(store_->data()),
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
  b.ptr_ = ptr_ ? ptr_ + begin : nullptr;
  b.len_ = end - begin;
  if (begin == 0 && end == len_) {
    b.crc64_ = crc64_;
    b.has_crc64_ = has_crc64_;
  }
  return b;
}

Bytes Bytes::split_to(std::size_t n) {
  n = std::min(n, len_);
  Bytes head = slice(0, n);
  if (ptr_) ptr_ += n;
  len_ -= n;
  if (n > 0) has_crc64_ = false;
  return head;
}

void Bytes::advance(std::size_t n) {
  n = std::min(n, len_);
  if (ptr_) ptr_ += n;
  len_ -= n;
  if (n > 0) has_crc64_ = false;
}

Bytes Bytes::split_off(std::size_t n) {
  n = std::min(n, len_);
  Bytes tail = slice(n, len_);
  len_ = n;
  if (!tail.empty()) has_crc64_ = false;
  return tail;
}

bool Bytes::try_join(const Bytes& next) {
  if (next.empty()) return true;
  if (empty()) {
    *this = next;
    return true;
  }
  if (store_ != next.store_ || ptr_ + len_ != next.ptr_) return false;
  if (has_crc64_ && next.has_crc64_)
    crc64_ = crc64_combine(crc64_, next.crc64_, next.len_);
  else
    has_crc64_ = false;
  len_ += next.len_;
  return true;
}

std::optional<BytesMut> Bytes::try_reclaim() {
  // No weak references exist, so a count of one cannot grow behind our back.
  if (!store_ || store_.use_count() != 1) return std::nullopt;
  // Lent memory goes back to its owner, never into a pool.
  if (std::get_deleter<LentRelease>(store_) != nullptr) return std::nullopt;
  std::vector<std::uint8_t> v = std::move(*store_);
  store_.reset();
  ptr_ = nullptr;
  len_ = 0;
  has_crc64_ = false;
  v.clear();
  return BytesMut(std::move(v));
}

LentStorage* Bytes::lent_whole() const {
  if (!store_ || store_.use_count() != 1) return nullptr;
  auto* release = std::get_deleter<LentRelease>(store_);
  if (release == nullptr) return nullptr;
  LentStorage* lent = release->lent.get();
  return ptr_ == lent->data && len_ == lent->capacity ? lent : nullptr;
}

void fault_in_for_write(void* p, std::size_t n) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
  constexpr int kPopulateWrite = 23;  // older headers than the kernels that have it
#endif
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(p) / page * page;
  const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(p) + n;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
}

void give_back_pages(void* p, std::size_t n) noexcept {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t end = (begin + n) / page * page;
  begin = (begin + page - 1) / page * page;
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

std::optional<std::pair<std::size_t, std::size_t>> Bytes::lent_place() const {
  auto* release = store_ ? std::get_deleter<LentRelease>(store_) : nullptr;
  if (release == nullptr) return std::nullopt;
  const LentStorage& lent = *release->lent;
  const auto before = static_cast<std::size_t>(ptr_ - lent.data);
  return std::pair{before, lent.capacity - before - len_};
}

BytesFiller::BytesFiller(BytesMut storage, BytesMut::Recycle recycle) {
  std::vector<std::uint8_t> v = std::move(storage).into_vector();
  v.clear();
  store_ = recycled_store(std::move(v), std::move(recycle));
  base_ = store_->data();
  capacity_ = store_->capacity();
}

BytesFiller::BytesFiller(std::unique_ptr<LentStorage> lent) : lent_(true) {
  base_ = lent->data;
  capacity_ = lent->capacity;
  store_ = std::shared_ptr<std::vector<std::uint8_t>>(new std::vector<std::uint8_t>(),
                                                      LentRelease{std::move(lent)});
}

void BytesFiller::append(std::string_view data) {
  std::size_t n = std::min(data.size(), room());
  auto p = reinterpret_cast<const std::uint8_t*>(data.data());
  // Within the capacity: the storage never moves under the slices handed out. A vector of our
  // own grows by its elements; lent memory is written as it is.
  if (lent_)
    std::memcpy(base_ + filled_, p, n);
  else
    store_->insert(store_->end(), p, p + n);
  filled_ += n;
}

Bytes BytesFiller::hand_out(std::optional<std::uint64_t> crc64) {
  Bytes b;
  std::size_t n = pending();
  if (n == 0) return b;
  b.store_ = store_;
  b.ptr_ = base_ + handed_;
  b.len_ = n;
  b.crc64_ = crc64.value_or(0);
  b.has_crc64_ = crc64.has_value();
  handed_ += n;
  return b;
}

}  // namespace qel_platform
