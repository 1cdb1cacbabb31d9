// Reference-counted byte buffers.
//
// BytesMut: a writable buffer that owns its storage alone (a std::vector
// whose capacity is kept when it is cleared).
// Bytes: an immutable view of a range of shared storage. Copying, slicing and
// splitting share the storage without copying the bytes, and two views that
// follow each other in one storage join into one view without a copy. When a
// Bytes is the last holder of its storage, try_reclaim() gives the storage
// back as a BytesMut (empty, capacity kept), so a pool can reuse it.
// BytesFiller: a buffer filled by one writer and handed out slice by slice
// as it fills, each slice a Bytes sharing the storage with the writer.
// LentStorage: memory that belongs to someone else, lent to a BytesFiller
// for one fill; its owner learns that every holder let go of it by the
// LentStorage being destroyed, and may take the memory back earlier from a
// view that is its last holder and covers all of it (Bytes::lent_whole).
// Bytes is safe to copy and drop from several threads; a single Bytes object
// is not to be mutated (split) from two threads at once. A view reads only
// its own bytes, never the storage's bookkeeping, so a writer may go on
// filling the storage past the views it has handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel_platform {

class Bytes;

// Memory lent by its owner (`data`, `capacity` bytes) for one fill. Destroyed
// when the filler and every view of it are gone: the owner's subclass takes
// the memory back in its destructor (on whichever thread let go last).
struct LentStorage {
  virtual ~LentStorage() = default;
  std::uint8_t* data = nullptr;
  std::size_t capacity = 0;
};

// Faults the pages of [p, p + n) in for writing, in one call where the kernel has one (Linux
// 5.14 on), for fresh memory about to be filled whole: cheaper than the fault per page its filling
// would take, and much cheaper where the memory is backed by huge pages. What it holds is kept.
void fault_in_for_write(void* p, std::size_t n) noexcept;

// Gives the whole pages within [p, p + n) back to the system: memory about to be freed or kept
// unread, so that it leaves the process even where the heap keeps it (a heap's top below its trim
// threshold). What those pages held is lost; they read as zeros when next touched.
void give_back_pages(void* p, std::size_t n) noexcept;

class BytesMut {
 public:
  // Takes back storage whose last holder let it go (emptied, capacity kept).
  using Recycle = std::shared_ptr<std::function<void(std::vector<std::uint8_t>)>>;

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
  Bytes freeze_recycled(Recycle recycle, std::optional<std::uint64_t> crc64 = std::nullopt) &&;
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

  const std::uint8_t* data() const { return ptr_; }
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
  // Drops the first `n` bytes of this view (n clamped): split_to without a view of them.
  void advance(std::size_t n);

  // The CRC-64 of exactly these bytes when their maker recorded it (the HTTP
  // engine does for response chunks when asked to); nothing for a slice of
  // such a view or when none was recorded.
  std::optional<std::uint64_t> crc64() const {
    if (has_crc64_) return crc64_;
    return std::nullopt;
  }

  // When `next` starts in the same storage right where this view ends (two
  // slices of one buffer handed out one after the other, or the halves of a
  // split), extends this view over it without copying and gives true (a
  // CRC-64 both had is combined); otherwise changes nothing and gives false.
  // An empty `next` always joins; an empty view takes `next` as it is.
  bool try_join(const Bytes& next);

  // Number of Bytes objects sharing the storage (0 for an empty default).
  long use_count() const { return store_.use_count(); }
  // When this is the only holder of its storage, takes the storage back as
  // an empty BytesMut (capacity kept) and leaves this empty; otherwise
  // nothing and this is unchanged.
  std::optional<BytesMut> try_reclaim();
  // The lent storage under this view when the view covers all of it and is
  // its only holder (the filler let go too): no one else can read or write
  // it any more, so its owner may take the memory back as it stands. Null
  // otherwise.
  LentStorage* lent_whole() const;
  // Where this view lies in the lent storage under it: the storage's bytes before the view and
  // after it (filled or not). Nothing for a view of storage of its own.
  std::optional<std::pair<std::size_t, std::size_t>> lent_place() const;

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  friend class BytesMut;
  friend class BytesFiller;
  std::shared_ptr<std::vector<std::uint8_t>> store_;
  const std::uint8_t* ptr_ = nullptr;  // the first byte of the view, inside *store_
  std::size_t len_ = 0;
  std::uint64_t crc64_ = 0;
  bool has_crc64_ = false;
};

// A buffer filled by one writer and handed out as it fills: hand_out() makes
// a Bytes of the bytes written since the last hand-out, sharing the storage,
// and the writer goes on appending after them (never past the capacity, so
// the bytes handed out never move). The storage goes to the recycling hook
// (or is freed) once the filler and every slice have let it go. One thread
// writes; the slices may go anywhere.
class BytesFiller {
 public:
  BytesFiller() = default;
  // Fills `storage` (emptied first) up to its capacity.
  BytesFiller(BytesMut storage, BytesMut::Recycle recycle);
  // Fills the lent memory up to its capacity.
  explicit BytesFiller(std::unique_ptr<LentStorage> lent);
  BytesFiller(BytesFiller&&) noexcept = default;
  BytesFiller& operator=(BytesFiller&&) noexcept = default;

  bool has_storage() const { return store_ != nullptr; }
  std::size_t capacity() const { return store_ ? capacity_ : 0; }
  // Bytes written in all, and those not handed out yet.
  std::size_t filled() const { return store_ ? filled_ : 0; }
  std::size_t pending() const { return filled() - handed_; }
  std::size_t room() const { return capacity() - filled(); }
  // The bytes not handed out yet.
  const std::uint8_t* pending_data() const { return base_ + handed_; }

  // Appends `data`, at most room() bytes of it.
  void append(std::string_view data);
  // The bytes written since the last hand-out, as one view (empty: none),
  // with `crc64` as its CRC-64 when given.
  Bytes hand_out(std::optional<std::uint64_t> crc64 = std::nullopt);
  // Lets go of the storage (the slices handed out keep it alive).
  void reset() {
    store_.reset();
    base_ = nullptr;
    capacity_ = filled_ = handed_ = 0;
    lent_ = false;
  }

 private:
  // A vector of its own, or an empty one standing for lent memory (its
  // deleter holds the LentStorage).
  std::shared_ptr<std::vector<std::uint8_t>> store_;
  std::uint8_t* base_ = nullptr;  // where the bytes go: the vector's, or the lent memory
  std::size_t capacity_ = 0;
  std::size_t filled_ = 0;
  std::size_t handed_ = 0;
  bool lent_ = false;
};

}  // namespace qel_platform
