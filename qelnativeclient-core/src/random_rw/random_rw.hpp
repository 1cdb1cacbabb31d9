// The random read-write stream: one object staged locally in parts at arbitrary offsets, written
// to the remote object by a flush, and brought to an end when the client closes.
//
// Local side: the part range lists and read plan, the part data (PartData, PartInnerData), the part
// storage (InnerData: a buffer-pool chunk or a part file written through FileSlot handles bounded
// by a least-recently-used registry), the preparation that completes a part from the remote object
// and zeros before upload, and the shared WriteContext record.
//
// Lock order: the stream lock, the part map lock (blocking, never held across an await), a part's
// status lock, the part's staged-content lock, a file slot's state lock. The slot registry's lock
// is held only for one insertion or removal; eviction only tries slot locks.
#pragma once

#include <fmt/format.h>

#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/shared_cell.hpp>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "qel_platform/bytes.hpp"
#include "qel_platform/runtime.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/permits.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "qelnativeclient_core/quota_limiter.hpp"

namespace qelnativeclient_core::random_rw {

// ---------------------------------------------------------------- errors

// The yield error: a part write found no temporary-file quota and gave up; retry later.
struct YieldForGC {
  bool operator==(const YieldForGC&) const = default;
};

// A core error or the yield error. Displayed as "YieldForGC" or as the core error's own text.
class InternalQelError {
 public:
  InternalQelError(QelError e) : v_(std::move(e)) {}  // NOLINT: implicit on purpose
  InternalQelError(YieldForGC y) : v_(y) {}           // NOLINT
  bool is_yield() const noexcept { return std::holds_alternative<YieldForGC>(v_); }
  const QelError* qel_error() const noexcept { return std::get_if<QelError>(&v_); }
  std::string to_string() const {
    return is_yield() ? "YieldForGC" : std::get<QelError>(v_).error();
  }

 private:
  std::variant<QelError, YieldForGC> v_;
};

template <class T>
using InternalResult = std::expected<T, InternalQelError>;

// ---------------------------------------------------------------- range lists and read plan

// [start, end) relative to the part's first byte.
using Range = std::pair<std::int64_t, std::int64_t>;
// Sorted, without overlapping or touching ranges.
using RangeList = std::deque<Range>;

enum class SegmentKind : std::uint64_t { Local = 0, FromRemote = 1, Zero = 2 };

struct ReadSegment {
  SegmentKind kind = SegmentKind::Local;
  std::int64_t start = 0;
  std::int64_t end = 0;
  bool operator==(const ReadSegment&) const = default;
};

struct PartReadPlan {
  std::vector<ReadSegment> segments;  // ascending, contiguous, covering [0, length)
  bool needs_remote = false;
};

// The remote object as last written or loaded.
struct ObjectInfo {
  std::string key;
  std::string etag;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
  bool operator==(const ObjectInfo&) const = default;
};

// ---------------------------------------------------------------- stream status

struct WriteStreamStatus {
  struct Normal {
    bool operator==(const Normal&) const = default;
  };
  struct Attached {
    std::string text;
    std::int64_t number = 0;
    std::chrono::system_clock::time_point at;
    bool operator==(const Attached&) const = default;
  };
  struct Detached {
    std::string text;
    std::int64_t number = 0;
    std::chrono::system_clock::time_point at;
    bool operator==(const Detached&) const = default;
  };
  struct Aborted {
    std::string reason;
    bool operator==(const Aborted&) const = default;
  };
  struct Invalid {
    std::string reason;
    bool operator==(const Invalid&) const = default;
  };
  std::variant<Normal, Attached, Detached, Aborted, Invalid> value;

  bool is_normal() const noexcept { return std::holds_alternative<Normal>(value); }
  bool is_attached() const noexcept { return std::holds_alternative<Attached>(value); }
  bool is_detached() const noexcept { return std::holds_alternative<Detached>(value); }
  bool is_aborted() const noexcept { return std::holds_alternative<Aborted>(value); }
  bool is_invalid() const noexcept { return std::holds_alternative<Invalid>(value); }
  // The reason of Aborted and Invalid, else empty.
  std::string reason() const;
  bool operator==(const WriteStreamStatus&) const = default;
};
using WriteStreamStatusPtr = std::shared_ptr<const WriteStreamStatus>;

// ---------------------------------------------------------------- file slots

using SlotKey = std::uint64_t;

// How the registry closes idle slots.
class FileSlotCloser {
 public:
  virtual ~FileSlotCloser() = default;
  // True when the handle was closed; never waits.
  virtual bool try_evict() = 0;
};

// Least-recently-used registry of open part-file slots, holding them weakly. Its capacity bounds
// the handles that stay open while idle.
class FileSlotRegistry {
 public:
  explicit FileSlotRegistry(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  // Makes `id` the most recently used entry; answers the entry pushed out by the insertion.
  std::optional<std::weak_ptr<FileSlotCloser>> insert(SlotKey id,
                                                      std::weak_ptr<FileSlotCloser> slot);
  void remove(SlotKey id);
  bool contains(SlotKey id) const;
  std::size_t size() const;
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  mutable std::mutex mu_;
  std::size_t capacity_;
  std::list<std::pair<SlotKey, std::weak_ptr<FileSlotCloser>>> order_;  // front: most recent
  std::unordered_map<SlotKey, decltype(order_)::iterator> index_;
};

// An open part file with a write buffer: writes collect in the buffer (at most `buffer_limit`
// bytes) and go to the file on the blocking pool in pieces of that size at most.
class PartFileHandle {
 public:
  static constexpr std::size_t kWriterBufferLimit = 262144;

  PartFileHandle(int fd, std::size_t buffer_limit) : fd_(fd), limit_(buffer_limit) {}
  PartFileHandle(const PartFileHandle&) = delete;
  PartFileHandle& operator=(const PartFileHandle&) = delete;
  ~PartFileHandle();

  // Opens on the blocking pool, never through a symbolic link. Writer: write-only, with
  // `create_new` a new file of mode 0600 (one that exists already fails). Reader: read-only.
  // Errors are the I/O error's text.
  static asio::awaitable<std::expected<std::unique_ptr<PartFileHandle>, std::string>> open(
      std::string path, bool writer, bool create_new);

  asio::awaitable<std::expected<void, std::string>> write_all(std::span<const std::uint8_t> data);
  asio::awaitable<std::expected<void, std::string>> flush();
  // Completes buffered writes, then moves to `offset` from the start.
  asio::awaitable<std::expected<void, std::string>> seek(std::int64_t offset);
  void set_buffer_limit(std::size_t limit) noexcept { limit_ = limit; }
  int fd() const noexcept { return fd_; }

 private:
  int fd_ = -1;
  std::size_t limit_;
  std::vector<std::uint8_t> buffer_;
};

struct FileSlotState {
  std::unique_ptr<PartFileHandle> file;
  std::int64_t position = 0;  // -1: unknown, a seek is due before the next write
};

// The holder of one part file's handle; shared by the part's storage and read pools.
class FileSlot final : public FileSlotCloser, public std::enable_shared_from_this<FileSlot> {
  struct Private {};

 public:
  FileSlot(Private, std::string path, std::shared_ptr<FileSlotRegistry> file_slots, SlotKey id,
           std::unique_ptr<PartFileHandle> file, bool read_only);
  ~FileSlot() override;

  // A writer slot over an opened handle, at position 0. Not registered: call touch_lru next.
  static std::shared_ptr<FileSlot> new_writer(std::string path,
                                              std::shared_ptr<FileSlotRegistry> file_slots,
                                              std::unique_ptr<PartFileHandle> file);

  asio::awaitable<qel_platform::MutexGuard> lock_state();
  // The state; use it only while holding the guard of lock_state (or a successful try_lock).
  FileSlotState& state() noexcept { return state_; }
  asio::awaitable<QelResult<void>> ensure_open(FileSlotState& state);
  asio::awaitable<QelResult<void>> seek_if_needed(FileSlotState& state, std::int64_t offset);
  void touch_lru();
  bool try_evict() override;

  const std::string path;
  const std::shared_ptr<FileSlotRegistry> file_slots;
  const SlotKey id;
  const bool read_only;
  // Seeks issued on the handle (diagnostics).
  std::atomic<std::uint64_t> seeks{0};

 private:
  qel_platform::Mutex state_lock_;
  FileSlotState state_;
};

struct DiskReadPoolState {
  std::vector<std::shared_ptr<FileSlot>> idle_slots;
  std::size_t open_count = 0;
};

// The read handles of one part file.
class DiskReadPool {
 public:
  DiskReadPool(std::string path, std::shared_ptr<FileSlotRegistry> file_slots);
  // Drops every idle slot and resets the open count; the pool may be filled again later.
  void close();

  const std::string path;
  const std::shared_ptr<FileSlotRegistry> file_slots;
  const std::size_t max_open = 2;
  std::mutex lock;
  DiskReadPoolState state;  // under lock
};

// ---------------------------------------------------------------- write context

class WriteContext;
class PartData;
class PartWriteStream;

// The remote object as the preparation reads it: the next bytes at an object offset, at most
// `length`, or nothing at the object's end.
class PartRemoteReader {
 public:
  virtual ~PartRemoteReader() = default;
  virtual asio::awaitable<QelResult<std::optional<qel_platform::Bytes>>> read(
      std::int64_t offset, std::int64_t length) = 0;
  virtual asio::awaitable<void> close() = 0;
};
// Opens a reader on (bucket, object_info) for a part of `length` bytes.
using PartRemoteReaderFactory = std::function<asio::awaitable<std::unique_ptr<PartRemoteReader>>(
    std::shared_ptr<WriteContext> write_context, ObjectInfo object_info, std::int64_t length)>;
// The default: a read stream of the client (part length as read part size, fixed part size, no
// preload, no disk block cache), read with read-once.
PartRemoteReaderFactory client_remote_reader_factory();

// The object's identity and write options.
struct WriteParam {
  std::string bucket;
  std::string key;
  std::optional<std::string> content_type;
  std::optional<std::string> storage_class;
  std::optional<SSEType> sse;
  std::optional<SSEType> src_sse;
  std::optional<MetaParameters> meta_parameters;
};

using StatusListener =
    std::function<void(const std::string& bucket, const std::string& key,
                       std::uint64_t listener_token, const std::string& stream_id)>;

// Every value a write context is built from.
struct WriteContextMembers {
  StatusListener status_listener;
  std::shared_ptr<QelClient> client;
  WriteStreamStatus status;
  std::string upload_id;
  WriteParam param;
  std::optional<ObjectInfo> object_info;
  std::string temp_file_folder;
  std::shared_ptr<QuotaLimiter> temp_file_quota;
  std::optional<BufferPool> buffer_pool;  // absent: the client's pool
  std::shared_ptr<TokenAcquirer> permits;
  std::shared_ptr<TokenAcquirer> shared_permits;  // may be null
  std::string stream_id;                          // empty: a fresh UUID v7
  std::shared_ptr<qel_platform::Notify> gc_notify;
  std::size_t file_slot_capacity = 64;  // used when file_slots is null
  std::shared_ptr<FileSlotRegistry> file_slots;
  std::uint64_t listener_token = 0;
  std::int64_t part_size = 8388608;
  std::int64_t size = 0;
  std::int64_t quota_wait_seconds = 0;
  bool conditional_write = false;
  bool closing = false;
  bool dirty = false;
  PartRemoteReaderFactory remote_reader_factory;           // empty: client_remote_reader_factory()
  std::shared_ptr<std::atomic<std::int64_t>> shared_cell;  // also held by the stream
};

// What every part of one stream shares.
class WriteContext : public std::enable_shared_from_this<WriteContext> {
 public:
  explicit WriteContext(WriteContextMembers m);
  static std::shared_ptr<WriteContext> create(WriteContextMembers m) {
    return std::make_shared<WriteContext>(std::move(m));
  }
  WriteContext(const WriteContext&) = delete;
  WriteContext& operator=(const WriteContext&) = delete;

  std::string key() const { return *key_.load(); }
  void set_key(std::string key) { key_.store(std::make_shared<const std::string>(std::move(key))); }
  WriteStreamStatusPtr load_status() const { return status.load(); }
  void store_status(WriteStreamStatus s) {
    status.store(std::make_shared<const WriteStreamStatus>(std::move(s)));
  }
  std::string load_upload_id() const { return *upload_id.load(); }
  void store_upload_id(std::string id) {
    upload_id.store(std::make_shared<const std::string>(std::move(id)));
  }
  std::optional<ObjectInfo> load_object_info() const { return *object_info.load(); }
  void store_object_info(std::optional<ObjectInfo> info) {
    object_info.store(std::make_shared<const std::optional<ObjectInfo>>(std::move(info)));
  }
  const std::shared_ptr<qel_platform::Runtime>& runtime() const { return client->runtime; }
  // Emits `name` with value 1 and the tag ("bucket", bucket) and waits for it.
  asio::awaitable<void> count_failure(std::string_view name) const;

  // --- status, permits and the remote calls of a flush (each snapshots the key once)
  // A permit of the stream's own limit, raced with the client-wide one when there is one;
  // nothing only when a source was closed.
  asio::awaitable<std::optional<OwnedPermit>> get_permit();
  void mark_aborted(std::string reason);
  void mark_invalid(std::string reason);
  // Swaps in `next` when the status is (or equals) `expected`.
  bool change_status(const WriteStreamStatusPtr& expected, WriteStreamStatus next);
  QelResult<void> check_status_valid() const;
  // (forbid_overwrite, if_match) of the next commit.
  std::pair<bool, std::string> check_write_policy() const;
  WriteParameters build_write_parameters(bool forbid_overwrite, const std::string& if_match) const;
  asio::awaitable<QelResult<void>> create_multipart_upload(std::string if_match,
                                                           bool forbid_overwrite);
  // (key, etag, crc64)
  asio::awaitable<QelResult<std::tuple<std::string, std::string, std::uint64_t>>>
  complete_multipart_upload(std::vector<CompletedPart> parts, bool forbid_overwrite,
                            std::string if_match);
  asio::awaitable<QelResult<void>> abort_multipart_upload();
  // (key, etag)
  asio::awaitable<QelResult<std::pair<std::string, std::string>>> copy_object(std::string if_match,
                                                                              std::string src_key);
  asio::awaitable<QelResult<std::tuple<std::string, std::string, std::uint64_t>>> put_empty_object(
      std::string if_match, bool forbid_overwrite);
  asio::awaitable<QelResult<std::pair<std::string, std::string>>> upload_part_copy(
      std::string if_match, std::string upload_id, std::string src_key, std::int64_t length,
      std::int64_t part_number, std::int64_t start);

  StatusListener status_listener;
  const std::shared_ptr<QelClient> client;
  qel_platform::AtomicSharedPtr<const WriteStreamStatus> status;
  qel_platform::AtomicSharedPtr<const std::string> upload_id;
  const WriteParam param;  // its key is the swappable key_ below
  qel_platform::AtomicSharedPtr<const std::optional<ObjectInfo>> object_info;
  const std::string temp_file_folder;
  const std::shared_ptr<QuotaLimiter> temp_file_quota;
  const BufferPool buffer_pool;
  const std::shared_ptr<TokenAcquirer> permits;
  const std::shared_ptr<TokenAcquirer> shared_permits;
  const std::string stream_id;
  const std::shared_ptr<qel_platform::Notify> gc_notify;
  const std::shared_ptr<FileSlotRegistry> file_slots;
  const std::uint64_t listener_token;
  const std::int64_t part_size;
  std::atomic<std::int64_t> size;
  qel_platform::Mutex create_lock;
  qel_platform::RwLock stream_lock;
  const std::int64_t quota_wait_seconds;
  std::atomic<std::uint64_t> request_cost{0};
  std::atomic<std::uint32_t> request_count{0};
  const bool conditional_write;
  std::atomic<bool> closing;
  std::atomic<bool> dirty;
  const PartRemoteReaderFactory remote_reader_factory;
  const std::shared_ptr<std::atomic<std::int64_t>> shared_cell;

 private:
  qel_platform::AtomicSharedPtr<const std::string> key_;
};

// ---------------------------------------------------------------- part storage

// A part's local storage: one buffer-pool chunk, or a part file. Storage dropped without
// release_inner_data still gives back its chunk's quota and its reserved temporary-file quota
// and removes its part file.
class InnerData {
 public:
  struct Memory {
    Chunk buffer;
    BufferPool pool;
  };
  struct File {
    std::string path;
    std::shared_ptr<DiskReadPool> read_pool;
    std::shared_ptr<FileSlot> slot;
    std::int64_t reserved_bytes = 0;
    std::shared_ptr<QuotaLimiter> quota;  // where reserved_bytes are held
  };

  explicit InnerData(Memory m) : v_(std::move(m)) {}
  explicit InnerData(File f) : v_(std::move(f)) {}
  InnerData(InnerData&& o) noexcept : v_(std::exchange(o.v_, std::monostate{})) {}
  InnerData& operator=(InnerData&& o) noexcept;
  InnerData(const InnerData&) = delete;
  InnerData& operator=(const InnerData&) = delete;
  ~InnerData();

  Memory* memory() noexcept { return std::get_if<Memory>(&v_); }
  File* file() noexcept { return std::get_if<File>(&v_); }
  const Memory* memory() const noexcept { return std::get_if<Memory>(&v_); }
  const File* file() const noexcept { return std::get_if<File>(&v_); }

  // Stores `data` at `offset` of the part. `reserve`: the bytes of [offset, offset + size) not
  // stored yet, charged to the temporary-file quota of a part file. The caller holds the part's
  // write lock. Answers the size of `data`.
  asio::awaitable<InternalResult<std::int64_t>> write(std::span<const std::uint8_t> data,
                                                      std::int64_t offset, std::int64_t reserve,
                                                      std::shared_ptr<WriteContext> write_context);

  // Takes the alternative out, leaving nothing to give back on destruction.
  std::variant<std::monostate, Memory, File> take() { return std::exchange(v_, std::monostate{}); }

 private:
  void give_back_now() noexcept;
  std::variant<std::monostate, Memory, File> v_;
};

// The staged content of one part.
struct PartInnerData {
  RangeList local_ranges;
  RangeList zero_ranges;
  std::optional<InnerData> inner_data;

  // Fails unless the staged ranges (stored or zero) reach `expected_size`.
  QelResult<void> ensure_size(std::int64_t expected_size, const WriteContext& write_context) const;
};

// The locally staged content of one part, under an asynchronous reader-writer lock whose every
// release wakes all waiters of `notify`.
class PartData {
 public:
  // A lock guard of `inner` that wakes the waiters of `notify` when it is released.
  class Guard {
   public:
    Guard() = default;
    Guard(PartData* part, qel_platform::RwLockGuard g) : part_(part), g_(std::move(g)) {}
    Guard(Guard&& o) noexcept : part_(std::exchange(o.part_, nullptr)), g_(std::move(o.g_)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        part_ = std::exchange(o.part_, nullptr);
        g_ = std::move(o.g_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (part_) {
        g_.unlock();
        std::exchange(part_, nullptr)->notify.notify_waiters();
      }
    }

   private:
    PartData* part_ = nullptr;
    qel_platform::RwLockGuard g_;
  };

  PartData() = default;
  PartData(const PartData&) = delete;
  PartData& operator=(const PartData&) = delete;

  asio::awaitable<Guard> read() { co_return Guard(this, co_await lock_.read()); }
  asio::awaitable<Guard> write() { co_return Guard(this, co_await lock_.write()); }
  std::optional<Guard> try_write() {
    auto g = lock_.try_write();
    if (!g) return std::nullopt;
    return Guard(this, std::move(*g));
  }

  // --- range operations (pure)
  static void insert_and_merge(RangeList& ranges, std::int64_t start, std::int64_t end);
  static void remove_range(RangeList& ranges, std::int64_t start, std::int64_t end);
  // True when some byte of [offset, offset + length) is not covered.
  static bool query_ranges(const RangeList& ranges, std::int64_t offset, std::int64_t length);
  static bool has_full_coverage(const RangeList& local_ranges, const RangeList& zero_ranges,
                                std::int64_t offset, std::int64_t length);
  static PartReadPlan build_part_read_plan(const RangeList& local_ranges,
                                           const RangeList& zero_ranges, std::int64_t length,
                                           std::int64_t start_offset,
                                           const std::optional<ObjectInfo>& object_info);

  // --- storage
  static asio::awaitable<QelResult<InnerData>> make_inner_data(
      std::shared_ptr<WriteContext> write_context, std::int64_t start_offset,
      std::int64_t part_number);
  static asio::awaitable<void> release_inner_data(InnerData inner_data,
                                                  std::shared_ptr<WriteContext> write_context);
  // Drops everything staged for the part (ranges and storage) and wakes its waiters.
  asio::awaitable<void> recycle(std::shared_ptr<WriteContext> write_context);

  // --- preparation
  // Completes [0, length) of the part in its storage from the remote object and zeros.
  asio::awaitable<InternalResult<void>> prepare_for_flush(
      std::shared_ptr<WriteContext> write_context, std::optional<ObjectInfo> object_info,
      std::int64_t start_offset, std::int64_t part_number, std::int64_t length);
  asio::awaitable<InternalResult<void>> prepare_part(std::shared_ptr<WriteContext> write_context,
                                                     std::optional<ObjectInfo> object_info,
                                                     std::int64_t start_offset,
                                                     std::int64_t part_number, std::int64_t length,
                                                     bool materialize_zero);

  // --- uploads of the staged bytes [0, length), under the read lock
  // The whole object: (key, etag, crc64).
  asio::awaitable<InternalResult<std::tuple<std::string, std::string, std::uint64_t>>> put_object(
      const PartWriteStream& part_write_stream, std::int64_t length, std::string if_match,
      bool forbid_overwrite);
  // One part of the upload: (key, etag, size sent, crc64); nothing when it gave up because the
  // stream is closing (with stop_if_closing).
  asio::awaitable<InternalResult<
      std::optional<std::tuple<std::string, std::string, std::int64_t, std::uint64_t>>>>
  upload_part(const PartWriteStream& part_write_stream, std::string upload_id,
              std::int64_t part_number, std::int64_t length, bool stop_if_closing);

  qel_platform::Notify notify;
  // Guarded by the lock: touch only while holding a guard of read() / write() / try_write().
  std::optional<PartInnerData> inner;

 private:
  qel_platform::RwLock lock_;
};
using PartDataPtr = std::shared_ptr<PartData>;

// The shared block of 8192 zero bytes.
std::span<const std::uint8_t> all_zero_buffer() noexcept;

// Runs `fn` on the blocking pool of the runtime running the caller (inline off a runtime). A
// blocking task that fails to run gives the I/O error "background task failed".
using BlockingJob = std::function<std::expected<void, std::string>()>;
asio::awaitable<std::expected<void, std::string>> run_blocking_io(BlockingJob fn);

}  // namespace qelnativeclient_core::random_rw
