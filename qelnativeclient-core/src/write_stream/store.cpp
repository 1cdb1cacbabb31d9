#include "write_stream/store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "qel_platform/crc64.hpp"
#include "qel_platform/files.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

namespace fs = std::filesystem;

std::size_t part_queue_capacity(std::int64_t part_size) noexcept {
  if (part_size < 1) part_size = 1;
  std::int64_t n = kPartQueueBytes / part_size;
  if (kPartQueueBytes % part_size != 0) ++n;
  return static_cast<std::size_t>(std::max<std::int64_t>(n, 1));
}

namespace {

asio::awaitable<void> count_failure(std::shared_ptr<MClient> metrics, std::string_view name,
                                    std::string_view bucket) {
  if (!metrics) co_return;
  const std::array<MetricTag, 1> tags{MetricTag{"bucket", bucket}};
  co_await metrics->emit_counter(name, 1, tags);
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes every buffer whole, in order, in writes of at most 256 KiB; the error text of the
// first failure.
std::optional<std::string> write_buffers(int fd, const std::vector<Chunk>& buffers) {
  for (const Chunk& b : buffers) {
    const std::uint8_t* p = b.data();
    std::size_t left = b.size();
    while (left > 0) {
      const ssize_t n = ::write(fd, p, std::min(left, kFileWriteChunk));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_text(errno);
      }
      if (n == 0) return std::string("failed to write whole buffer");
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  return std::nullopt;
}

std::optional<std::string> remove_file(const std::string& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) return ec.message();
  if (ec) return ec.message();
  return std::nullopt;
}

// Bytes checksummed and copied at a time by Part::fill: well within a core's own cache.
constexpr std::size_t kFillBlock = 262144;

void release_quota_of(const Chunk& chunk, const BufferPool& pool) noexcept {
  if (chunk.capacity() == static_cast<std::size_t>(pool.chunk_size()) && pool.quota()) {
    pool.quota()->release(static_cast<std::uint64_t>(pool.chunk_size()));
  }
}

}  // namespace

// ------------------------------------------------------------------ Part

Part Part::upload(BufferPool pool, std::int64_t capacity, bool with_crc) {
  Part p;
  p.upload_context.emplace(UploadPartContext{
      {}, std::move(pool), 0, capacity, with_crc ? std::optional<std::uint64_t>(0) : std::nullopt});
  return p;
}

Part Part::copy(CopyPartContext context) {
  Part p;
  p.copy_context = std::move(context);
  return p;
}

Part& Part::operator=(Part&& o) noexcept {
  if (this != &o) {
    drop_buffers();
    copy_context = std::exchange(o.copy_context, std::nullopt);
    upload_context = std::exchange(o.upload_context, std::nullopt);
  }
  return *this;
}

Part::~Part() { drop_buffers(); }

void Part::drop_buffers() noexcept {
  if (!upload_context) return;
  for (const Chunk& c : upload_context->buffers) release_quota_of(c, upload_context->pool);
  upload_context->buffers.clear();
}

QelResult<std::int64_t> Part::size() const {
  if (copy_context) return copy_context->last - copy_context->first + 1;
  if (upload_context) return upload_context->size;
  return std::unexpected(new_qel_error("size is not supported since upload_part_context is empty"));
}

QelResult<bool> Part::is_full() const {
  if (copy_context) return true;
  if (upload_context) return upload_context->size >= upload_context->capacity;
  return std::unexpected(
      new_qel_error("is_full is not supported since upload_part_context is empty"));
}

asio::awaitable<QelResult<std::int64_t>> Part::fill(std::span<const std::uint8_t> data,
                                                    const AbortHook* hook) {
  if (!upload_context) {
    co_return std::unexpected(
        new_qel_error("fill is not supported since upload_part_context is empty"));
  }
  UploadPartContext& u = *upload_context;
  if (data.empty() || copy_context || u.size >= u.capacity) co_return std::int64_t{0};
  const std::size_t chunk = static_cast<std::size_t>(u.pool.chunk_size());
  if (u.buffers.empty() || u.buffers.back().size() >= chunk) {
    std::optional<Chunk> fresh = co_await u.pool.must_allocate(hook);
    if (!fresh) co_return std::unexpected(new_qel_error("allocate buffer is aborted"));
    u.buffers.push_back(std::move(*fresh));
  }
  co_return fill_last_buffer(data);
}

std::int64_t Part::room_in_last_buffer() const noexcept {
  if (!upload_context || upload_context->buffers.empty()) return 0;
  const auto chunk = static_cast<std::size_t>(upload_context->pool.chunk_size());
  const std::size_t used = upload_context->buffers.back().size();
  return used >= chunk ? 0 : static_cast<std::int64_t>(chunk - used);
}

std::int64_t Part::fill_last_buffer(std::span<const std::uint8_t> data) {
  UploadPartContext& u = *upload_context;
  Chunk& last = u.buffers.back();
  const std::size_t chunk = static_cast<std::size_t>(u.pool.chunk_size());
  const std::size_t n =
      std::min({data.size(), chunk - last.size(), static_cast<std::size_t>(u.capacity - u.size)});
  // The CRC-64 is folded over a block just before the block is copied, so that the copy reads
  // it from cache rather than from memory a second time.
  for (std::size_t done = 0; done < n;) {
    const auto block = data.subspan(done, std::min(n - done, kFillBlock));
    if (u.digest) *u.digest = qel_platform::crc64_update(*u.digest, block.data(), block.size());
    last.append(block);
    done += block.size();
  }
  u.size += static_cast<std::int64_t>(n);
  return static_cast<std::int64_t>(n);
}

asio::awaitable<void> Part::release() {
  if (!upload_context) co_return;
  auto buffers = std::exchange(upload_context->buffers, {});
  for (Chunk& c : buffers) co_await upload_context->pool.deallocate(std::move(c));
}

// ------------------------------------------------------------------ StoreItem

void drop_content_now(StoreItemContent& content) noexcept {
  if (auto* m = std::get_if<MemoryContent>(&content)) {
    for (const Chunk& c : m->buffers) release_quota_of(c, m->pool);
    m->buffers.clear();
  } else if (auto* f = std::get_if<FileContent>(&content)) {
    if (f->quota && f->reserved > 0) f->quota->release(f->reserved);
    f->reserved = 0;
    if (!f->path.empty()) {
      std::error_code ec;
      fs::remove(f->path, ec);
      f->path.clear();
    }
  }
}

StoreItem& StoreItem::operator=(StoreItem&& o) noexcept {
  if (this != &o) {
    if (content) drop_content_now(*content);
    part_number = o.part_number;
    offset = o.offset;
    end_offset = o.end_offset;
    content = std::exchange(o.content, std::nullopt);
  }
  return *this;
}

StoreItem::~StoreItem() {
  if (content) drop_content_now(*content);
}

asio::awaitable<void> StoreItem::release() {
  if (!content) co_return;
  StoreItemContent c = std::move(*content);
  content.reset();
  if (auto* m = std::get_if<MemoryContent>(&c)) {
    auto buffers = std::exchange(m->buffers, {});
    for (Chunk& b : buffers) co_await m->pool.deallocate(std::move(b));
  } else if (auto* f = std::get_if<FileContent>(&c)) {
    if (f->quota && f->reserved > 0) f->quota->release(f->reserved);
    f->reserved = 0;
    if (!f->path.empty()) {
      std::string path = std::exchange(f->path, {});
      auto op = run_blocking([path] { return remove_file(path); });
      auto failed = co_await std::move(op);
      if (failed) {
        if (auto* log = common_logger())
          log->error("[store] try to remove temp file {} failed, {}", path, *failed);
      }
    }
  }
}

// ------------------------------------------------------------------ Store

Store::Store(Private, std::optional<std::string> folder, std::shared_ptr<QuotaLimiter> quota,
             std::shared_ptr<MClient> metrics, std::int64_t part_size,
             std::int64_t first_part_number, std::int64_t first_offset, std::size_t capacity)
    : temp_file_folder_(std::move(folder)),
      temp_file_quota_(std::move(quota)),
      metrics_(std::move(metrics)),
      part_size_(part_size),
      next_part_number_(first_part_number),
      next_offset_(first_offset) {
  auto [tx, rx] = qel_platform::channel<StoreItem>(capacity);
  sender_ = std::move(tx);
  receiver_ = std::move(rx);
}

namespace {

// The folder below `temp_file_folder` that holds a store's files; the error text when it cannot
// be made.
std::optional<std::string> make_store_folder(const std::string& path) {
  if (auto made = qel_platform::make_private_folders(path); !made)
    return std::error_code(made.error(), std::system_category()).message();
  return std::nullopt;
}

}  // namespace

asio::awaitable<QelResult<std::shared_ptr<Store>>> Store::create(
    std::optional<std::string> temp_file_folder, std::shared_ptr<QuotaLimiter> temp_file_quota,
    std::shared_ptr<MClient> metrics, std::int64_t part_size, std::int64_t first_part_number,
    std::int64_t first_offset) {
  std::optional<std::string> folder;
  std::size_t capacity = part_queue_capacity(part_size);
  if (temp_file_folder) {
    std::string path = fmt::format("{}/write_stream", *temp_file_folder);
    auto op = run_blocking([path]() { return make_store_folder(path); });
    auto made = co_await std::move(op);
    if (made) co_return std::unexpected(new_qel_error_with_string(std::move(*made)));
    folder = std::move(path);
    capacity = kFileStoreCapacity;
  }
  co_return std::make_shared<Store>(Private{}, std::move(folder), std::move(temp_file_quota),
                                    std::move(metrics), part_size, first_part_number, first_offset,
                                    capacity);
}

QelResult<std::shared_ptr<Store>> Store::create_now(std::optional<std::string> temp_file_folder,
                                                    std::shared_ptr<QuotaLimiter> temp_file_quota,
                                                    std::shared_ptr<MClient> metrics,
                                                    std::int64_t part_size,
                                                    std::int64_t first_part_number,
                                                    std::int64_t first_offset) {
  std::optional<std::string> folder;
  std::size_t capacity = part_queue_capacity(part_size);
  if (temp_file_folder) {
    std::string path = fmt::format("{}/write_stream", *temp_file_folder);
    if (auto failed = make_store_folder(path))
      return std::unexpected(new_qel_error_with_string(std::move(*failed)));
    folder = std::move(path);
    capacity = kFileStoreCapacity;
  }
  return std::make_shared<Store>(Private{}, std::move(folder), std::move(temp_file_quota),
                                 std::move(metrics), part_size, first_part_number, first_offset,
                                 capacity);
}

asio::awaitable<std::expected<StoreItem, std::pair<Part, QelError>>> Store::new_store_item(
    Part part, const std::string& bucket, const std::string& key, const AbortHook* hook) {
  using Failed = std::pair<Part, QelError>;
  auto size = part.size();
  if (!size) co_return std::unexpected(Failed{std::move(part), std::move(size.error())});
  const std::int64_t number = next_part_number_.load();
  const std::int64_t start = next_offset_.load();
  const std::int64_t end = start + *size;
  if (part.copy_context) {
    co_return StoreItem(number, start, end, StoreItemContent(std::move(*part.copy_context)));
  }
  if (!temp_file_folder_) {
    UploadPartContext& u = *part.upload_context;
    MemoryContent m{std::exchange(u.buffers, {}), u.pool, u.size, u.digest};
    co_return StoreItem(number, start, end, StoreItemContent(std::move(m)));
  }

  auto dir = co_await get_base_path(*temp_file_folder_, bucket, key);
  if (!dir) co_return std::unexpected(Failed{std::move(part), std::move(dir.error())});
  std::string path = fmt::format("{}/{}_{}_{}.temp", *dir, number, start, qel_platform::uuid_v7());

  auto open_op = run_blocking([path] {
    // The name is fresh: a file (or link) already there is someone else's.
    auto f = qel_platform::open_private_file(path, O_WRONLY, qel_platform::FileCreation::New);
    return f ? *f : -f.error();
  });
  const int fd = co_await std::move(open_op);
  if (fd < 0) {
    co_await count_failure(metrics_, "qelclient.create.file.failed", bucket);
    co_return std::unexpected(Failed{std::move(part), new_qel_error_with_string(errno_text(-fd))});
  }

  // A part larger than the whole quota is admitted holding the whole quota.
  std::uint64_t reserved = 0;
  if (temp_file_quota_ && temp_file_quota_->capacity() != 0) {
    reserved =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(*size), temp_file_quota_->capacity());
    if (!co_await temp_file_quota_->must_reserve(reserved, hook)) {
      // The file is empty: it goes too.
      auto op = run_blocking([fd, path] {
        ::close(fd);
        return remove_file(path);
      });
      co_await std::move(op);
      co_return std::unexpected(
          Failed{std::move(part), new_qel_error("allocate write quota is aborted")});
    }
  }

  UploadPartContext& u = *part.upload_context;
  std::vector<Chunk> buffers = std::exchange(u.buffers, {});
  BufferPool pool = u.pool;
  const std::optional<std::uint64_t> crc = u.digest;
  part.upload_context.reset();

  struct Written {
    std::optional<std::string> write_error;
    std::optional<std::string> flush_error;
  };
  auto write_op = run_blocking([fd, &buffers]() -> Written {
    // The writes go straight to the file: there is no user-space buffer to flush.
    if (auto e = write_buffers(fd, buffers)) return Written{std::move(e), std::nullopt};
    return Written{};
  });
  const Written written = co_await std::move(write_op);
  for (Chunk& b : buffers) co_await pool.deallocate(std::move(b));
  buffers.clear();
  if (written.write_error) co_await count_failure(metrics_, "qelclient.write.file.failed", bucket);
  const std::optional<std::string> failure =
      written.write_error ? written.write_error : written.flush_error;
  auto close_op = run_blocking([fd] { return ::close(fd) == 0 ? 0 : errno; });
  const int closed = co_await std::move(close_op);
  if (failure || closed != 0) {
    if (temp_file_quota_ && reserved > 0) temp_file_quota_->release(reserved);
    auto remove_op = run_blocking([path] { return remove_file(path); });
    auto removal = co_await std::move(remove_op);
    if (removal) {
      co_await count_failure(metrics_, "qelclient.delete.file.failed", bucket);
      if (auto* log = common_logger()) {
        log->error("[store] try to remove file_path {} failed, bucket {}, key {}, error {}", path,
                   bucket, key, *removal);
      }
    }
    std::string text = failure ? *failure : errno_text(closed);
    co_return std::unexpected(Failed{Part{}, new_qel_error_with_string(std::move(text))});
  }
  co_return StoreItem(
      number, start, end,
      StoreItemContent(FileContent{std::move(path), *size, temp_file_quota_, reserved, crc}));
}

asio::awaitable<QelResult<void>> Store::push(Part part, std::string bucket, std::string key,
                                             const AbortHook* hook) {
  auto refused = [&](QelError why) -> QelResult<void> {
    if (auto* log = common_logger()) {
      log->error("[write_stream] push part to store failed, bucket {}, key {}, {}", bucket, key,
                 why);
    }
    return std::unexpected(std::move(why));
  };
  if (closed_.load()) {
    co_await part.release();
    co_return std::unexpected(new_qel_error("sending into a closed channel"));
  }
  auto size = part.size();
  if (!size) {
    co_await part.release();
    co_return refused(std::move(size.error()));
  }
  auto item = co_await new_store_item(std::move(part), bucket, key, hook);
  if (!item) {
    co_await item.error().first.release();
    co_return refused(std::move(item.error().second));
  }
  // The counters move before the item becomes visible, so that an upload task that sees its
  // item also sees how many parts were staged (only this task pushes).
  next_offset_.fetch_add(*size);
  next_part_number_.fetch_add(1);
  auto sent = co_await sender_.send(std::move(*item));
  if (!sent) {
    next_offset_.fetch_sub(*size);
    next_part_number_.fetch_sub(1);
    co_await sent.error().release();
    co_return refused(new_qel_error("sending into a closed channel"));
  }
  co_return QelResult<void>{};
}

asio::awaitable<std::optional<StoreItem>> Store::pull() {
  auto item = co_await receiver_.recv();
  co_return item;
}

std::optional<StoreItem> Store::try_pull() {
  auto item = receiver_.try_recv();
  if (!item) return std::nullopt;
  return std::move(*item);
}

void Store::close() {
  bool expected = false;
  if (closed_.compare_exchange_strong(expected, true)) sender_.close();
}

}  // namespace qelnativeclient_core
