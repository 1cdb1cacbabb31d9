// The part store of a write stream: the parts the writer fills (Part), the staged parts waiting
// for upload (StoreItem) and the bounded queue between them (Store), which keeps the bytes in
// the pooled buffers or writes them to a temporary file under the temporary-file quota.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel_platform/channel.hpp"
#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/metrics.hpp"
#include "qelnativeclient_core/quota_limiter.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace qelnativeclient_core {

// 100 MiB of parts: the bound of the dispatcher and of the in-memory store.
inline constexpr std::int64_t kPartQueueBytes = 104857600;
inline constexpr std::size_t kFileStoreCapacity = 10000;
inline constexpr std::size_t kFileWriteChunk = 262144;

// ceil(100 MiB / part_size), at least 1.
std::size_t part_queue_capacity(std::int64_t part_size) noexcept;

// Bytes [first, last] of an existing object that the service copies into the upload.
struct CopyPartContext {
  std::string bucket;
  std::string key;
  std::string etag;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

// Bytes the writer filled, in pooled buffers (each but the last one a whole pool chunk).
struct UploadPartContext {
  std::vector<Chunk> buffers;
  BufferPool pool;
  std::int64_t size = 0;
  std::int64_t capacity = 0;
  std::optional<std::uint64_t> digest;  // running CRC-64 of the bytes so far
};

class Part {
 public:
  Part() = default;
  static Part upload(BufferPool pool, std::int64_t capacity, bool with_crc);
  static Part copy(CopyPartContext context);
  Part(Part&& o) noexcept
      : copy_context(std::exchange(o.copy_context, std::nullopt)),
        upload_context(std::exchange(o.upload_context, std::nullopt)) {}
  Part& operator=(Part&& o) noexcept;
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  // A part dropped with buffers gives their memory quota back.
  ~Part();

  QelResult<std::int64_t> size() const;
  QelResult<bool> is_full() const;
  // Copies as much of `data` as fits into the last buffer (taking a new buffer from the pool
  // when the last one is full) and answers the count taken; "allocate buffer is aborted" when
  // the buffer wait ended by `hook`.
  asio::awaitable<QelResult<std::int64_t>> fill(std::span<const std::uint8_t> data,
                                                const AbortHook* hook);
  // Bytes the last buffer still takes (0 with no buffer or a full one, or no upload part).
  std::int64_t room_in_last_buffer() const noexcept;
  // Appends a buffer from the part's pool (its quota held) to fill next.
  void add_buffer(Chunk chunk) { upload_context->buffers.push_back(std::move(chunk)); }
  // Copies as much of `data` as the last buffer and the part take, folding it into the CRC-64;
  // answers the count taken.
  std::int64_t fill_last_buffer(std::span<const std::uint8_t> data);
  // Gives every buffer back to its pool.
  asio::awaitable<void> release();

  std::optional<CopyPartContext> copy_context;
  std::optional<UploadPartContext> upload_context;

 private:
  void drop_buffers() noexcept;
};

struct MemoryContent {
  std::vector<Chunk> buffers;
  BufferPool pool;
  std::int64_t size = 0;
  std::optional<std::uint64_t> crc64;
};

struct FileContent {
  std::string path;
  std::int64_t size = 0;
  std::shared_ptr<QuotaLimiter> quota;
  std::uint64_t reserved = 0;  // bytes of the quota held for the file
  std::optional<std::uint64_t> crc64;
};

using StoreItemContent = std::variant<CopyPartContext, MemoryContent, FileContent>;

class StoreItem {
 public:
  StoreItem() = default;
  StoreItem(std::int64_t part_number, std::int64_t offset, std::int64_t end_offset,
            StoreItemContent content)
      : part_number(part_number),
        offset(offset),
        end_offset(end_offset),
        content(std::move(content)) {}
  StoreItem(StoreItem&& o) noexcept
      : part_number(o.part_number),
        offset(o.offset),
        end_offset(o.end_offset),
        content(std::exchange(o.content, std::nullopt)) {}
  StoreItem& operator=(StoreItem&& o) noexcept;
  StoreItem(const StoreItem&) = delete;
  StoreItem& operator=(const StoreItem&) = delete;
  // An item dropped with content frees it at once (quota back, file removed).
  ~StoreItem();

  // Replaces the content (a previous one is dropped without being released).
  void set_content(StoreItemContent c) { content = std::move(c); }
  // Frees what the content holds: buffers back to the pool, or the quota returned and the
  // temporary file removed. A second call does nothing.
  asio::awaitable<void> release();

  std::int64_t part_number = 0;
  std::int64_t offset = 0;
  std::int64_t end_offset = 0;
  std::optional<StoreItemContent> content;
};

// Answers `content` freed synchronously (used by destructors).
void drop_content_now(StoreItemContent& content) noexcept;

class Store {
  struct Private {};

 public:
  Store(Private, std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> quota,
        std::shared_ptr<MClient> metrics, std::int64_t part_size, std::int64_t first_part_number,
        std::int64_t first_offset, std::size_t capacity);

  // With a folder F the parts go to files below "F/write_stream" (created here).
  static asio::awaitable<QelResult<std::shared_ptr<Store>>> create(
      std::optional<std::string> temp_file_folder, std::shared_ptr<QuotaLimiter> temp_file_quota,
      std::shared_ptr<MClient> metrics, std::int64_t part_size, std::int64_t first_part_number,
      std::int64_t first_offset);
  // The same made on the calling thread, which may block on the folder's creation.
  static QelResult<std::shared_ptr<Store>> create_now(std::optional<std::string> temp_file_folder,
                                                      std::shared_ptr<QuotaLimiter> temp_file_quota,
                                                      std::shared_ptr<MClient> metrics,
                                                      std::int64_t part_size,
                                                      std::int64_t first_part_number,
                                                      std::int64_t first_offset);

  // Stages the part under the next part number and offset; the reason when it was not queued
  // (the part's buffers are back in the pool then, and nothing is left on disk).
  asio::awaitable<QelResult<void>> push(Part part, std::string bucket, std::string key,
                                        const AbortHook* hook);
  // The item of a part, or the part handed back with the error.
  asio::awaitable<std::expected<StoreItem, std::pair<Part, QelError>>> new_store_item(
      Part part, const std::string& bucket, const std::string& key, const AbortHook* hook);
  // The oldest staged item; none once closed and empty.
  asio::awaitable<std::optional<StoreItem>> pull();
  // A staged item when one is queued right now.
  std::optional<StoreItem> try_pull();
  void close();
  bool is_closed() const { return closed_.load(); }

  std::int64_t next_part_number() const { return next_part_number_.load(); }
  std::int64_t next_offset() const { return next_offset_.load(); }
  const std::optional<std::string>& temp_file_folder() const { return temp_file_folder_; }

 private:
  std::optional<std::string> temp_file_folder_;
  qel_platform::Sender<StoreItem> sender_;
  qel_platform::Receiver<StoreItem> receiver_;
  std::shared_ptr<QuotaLimiter> temp_file_quota_;
  std::shared_ptr<MClient> metrics_;
  std::int64_t part_size_;
  std::atomic<std::int64_t> next_part_number_;
  std::atomic<std::int64_t> next_offset_;
  std::atomic<bool> closed_{false};
};

// Runs `fn` on the blocking pool of the runtime running the caller (inline off a runtime, or
// when the pool does not take the job).
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  if (auto rt = qel_platform::Runtime::current()) {
    auto job = rt->spawn_blocking(fn);
    auto joined = co_await job.join();
    if (joined) co_return std::move(*joined);
  }
  co_return fn();
}

}  // namespace qelnativeclient_core
