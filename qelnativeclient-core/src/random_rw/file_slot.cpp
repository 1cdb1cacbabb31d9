// Part-file handles, the file slots that hold them and the registry that bounds the open ones.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qel_platform/files.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "random_rw/random_rw.hpp"

namespace qelnativeclient_core::random_rw {

namespace {

// Source of the registry keys. An id is taken by fetch_add, so slots created at the same time on
// different threads still get different keys.
std::atomic<SlotKey> NEXT_SLOT_ID{1};

std::string errno_text(int e) { return std::system_category().message(e); }

}  // namespace

// Runs a blocking job on the runtime's blocking threads when there is a current runtime, else
// inline on the calling thread. The joined result has two layers: the outer one says whether the
// task finished at all, the inner one is the job's own result.
asio::awaitable<std::expected<void, std::string>> run_blocking_io(BlockingJob fn) {
  if (auto rt = qel_platform::Runtime::current()) {
    auto job = rt->spawn_blocking(std::move(fn));
    auto joined = co_await job.join();
    if (!joined) co_return std::unexpected(std::string("background task failed"));
    co_return std::move(*joined);
  }
  co_return fn();
}

// ---------------------------------------------------------------- registry

std::optional<std::weak_ptr<FileSlotCloser>> FileSlotRegistry::insert(
    SlotKey id, std::weak_ptr<FileSlotCloser> slot) {
  // The front of order_ is the most recently used slot and index_ points into that list, so both
  // change under one lock. Inserting a known id moves it to the front. With a capacity of 2 and
  // slots 1 and 2 present, inserting 3 returns slot 1. The evicted slot is handed back instead of
  // closed here, so that no file is closed while mu_ is held.
  std::lock_guard lk(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
  order_.emplace_front(id, std::move(slot));
  index_[id] = order_.begin();
  if (order_.size() <= capacity_) return std::nullopt;
  auto out = std::move(order_.back().second);
  index_.erase(order_.back().first);
  order_.pop_back();
  return out;
}

void FileSlotRegistry::remove(SlotKey id) {
  std::lock_guard lk(mu_);
  if (auto it = index_.find(id); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
}

bool FileSlotRegistry::contains(SlotKey id) const {
  std::lock_guard lk(mu_);
  return index_.contains(id);
}

std::size_t FileSlotRegistry::size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

// ---------------------------------------------------------------- part file handle

PartFileHandle::~PartFileHandle() {
  // Closes without flushing: bytes still in buffer_ are dropped, so a writer has to flush before
  // it lets the handle go.
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<std::expected<std::unique_ptr<PartFileHandle>, std::string>> PartFileHandle::open(
    std::string path, bool writer, bool create_new) {
  // Shared with the job, so the descriptor has a place to land that outlives either side.
  auto fd = std::make_shared<int>(-1);
  // Named first: g++ 12 destroys a capturing lambda written inside co_await twice.
  BlockingJob job = [path, writer, create_new, fd]() -> std::expected<void, std::string> {
    // A part file's name is fresh: one that exists already (a link included) is not ours.
    const auto creation = writer && create_new ? qel_platform::FileCreation::New
                                               : qel_platform::FileCreation::Existing;
    auto f = qel_platform::open_private_file(path, writer ? O_WRONLY : O_RDONLY, creation);
    if (!f) return std::unexpected(errno_text(f.error()));
    *fd = *f;
    return {};
  };
  auto opened = co_await run_blocking_io(std::move(job));
  if (!opened) {
    // The job may have opened the file although joining it failed; the descriptor then has no
    // other owner.
    if (*fd >= 0) ::close(*fd);
    co_return std::unexpected(std::move(opened.error()));
  }
  co_return std::make_unique<PartFileHandle>(*fd, writer ? kWriterBufferLimit : 65536);
}

namespace {

// Loops because write may accept fewer bytes than asked. An interrupted call is repeated, and a
// result of 0 is an error, since retrying it might never end.
std::expected<void, std::string> write_fully(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (w == 0) return std::unexpected(std::string("failed to write whole buffer"));
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> PartFileHandle::flush() {
  if (buffer_.empty()) co_return std::expected<void, std::string>{};
  // The job shares ownership of the bytes, so they stay valid even if this coroutine is dropped
  // while the write runs. buffer_ is emptied first, hence a failed flush does not keep its bytes
  // for another try.
  auto data = std::make_shared<std::vector<std::uint8_t>>(std::exchange(buffer_, {}));
  const int fd = fd_;
  BlockingJob job = [fd, data]() { return write_fully(fd, data->data(), data->size()); };
  co_return co_await run_blocking_io(std::move(job));
}

asio::awaitable<std::expected<void, std::string>> PartFileHandle::write_all(
    std::span<const std::uint8_t> data) {
  const std::size_t limit = limit_ > 0 ? limit_ : kWriterBufferLimit;
  while (!data.empty()) {
    // Fills the buffer up to the limit, then flushes. With a limit of 65536, 60000 bytes buffered
    // and 10000 new ones, 5536 are added and flushed and 4464 stay buffered, so success does not
    // mean that everything has reached the file.
    const std::size_t room = buffer_.size() < limit ? limit - buffer_.size() : 0;
    const std::size_t n = std::min(room, data.size());
    buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (buffer_.size() >= limit) {
      auto r = co_await flush();
      if (!r) co_return r;
    }
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> PartFileHandle::seek(std::int64_t offset) {
  // Buffered bytes belong at the old offset and must be written before the descriptor moves.
  auto flushed = co_await flush();
  if (!flushed) co_return flushed;
  const int fd = fd_;
  BlockingJob job = [fd, offset]() -> std::expected<void, std::string> {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(errno_text(errno));
    return {};
  };
  co_return co_await run_blocking_io(std::move(job));
}

// ---------------------------------------------------------------- file slot

FileSlot::FileSlot(Private, std::string path_, std::shared_ptr<FileSlotRegistry> file_slots_,
                   SlotKey id_, std::unique_ptr<PartFileHandle> file, bool read_only_)
    : path(std::move(path_)), file_slots(std::move(file_slots_)), id(id_), read_only(read_only_) {
  state_.file = std::move(file);
  state_.position = 0;
}

FileSlot::~FileSlot() {
  // Drops the registry entry with the slot, so dead slots do not take up capacity.
  if (file_slots) file_slots->remove(id);
}

std::shared_ptr<FileSlot> FileSlot::new_writer(std::string path,
                                               std::shared_ptr<FileSlotRegistry> file_slots,
                                               std::unique_ptr<PartFileHandle> file) {
  return std::make_shared<FileSlot>(Private{}, std::move(path), std::move(file_slots),
                                    NEXT_SLOT_ID.fetch_add(1), std::move(file), false);
}

asio::awaitable<qel_platform::MutexGuard> FileSlot::lock_state() {
  co_return co_await state_lock_.lock();
}

// The caller holds the state lock. A slot whose handle was evicted is reopened by path; the file
// has to exist already, as creation is not requested. The new descriptor starts at offset 0, and
// position is set to match.
asio::awaitable<QelResult<void>> FileSlot::ensure_open(FileSlotState& state) {
  if (state.file) co_return QelResult<void>{};
  auto opened = co_await PartFileHandle::open(path, !read_only, false);
  if (!opened) {
    if (auto* l = common_logger())
      l->error("[file_slot] reopen file failed, path={}, err={}", path, opened.error());
    co_return std::unexpected(new_qel_error(opened.error()));
  }
  state.file = std::move(*opened);
  state.position = 0;
  if (!read_only) state.file->set_buffer_limit(PartFileHandle::kWriterBufferLimit);
  co_return QelResult<void>{};
}

asio::awaitable<QelResult<void>> FileSlot::seek_if_needed(FileSlotState& state,
                                                          std::int64_t offset) {
  // position mirrors the descriptor's offset, so sequential writes skip the system call. The value
  // -1 means unknown and differs from any valid offset, which forces a seek.
  if (state.position == offset) co_return QelResult<void>{};
  if (!state.file)
    co_return std::unexpected(
        new_qel_error(fmt::format("file slot is not opened before seek, path={}", path)));
  seeks.fetch_add(1);
  auto r = co_await state.file->seek(offset);
  if (!r) {
    if (auto* l = common_logger())
      l->error("[file_slot] seek failed, path={}, target={}, err={}", path, offset, r.error());
    state.position = -1;
    co_return std::unexpected(new_qel_error(r.error()));
  }
  state.position = offset;
  co_return QelResult<void>{};
}

// Marks this slot as most recently used and tries to close the one pushed out, if it still exists.
// The result of try_evict is ignored: a busy slot keeps its handle and enters the registry again
// at its next touch.
void FileSlot::touch_lru() {
  if (!file_slots) return;
  std::weak_ptr<FileSlotCloser> self = std::static_pointer_cast<FileSlotCloser>(shared_from_this());
  auto evicted = file_slots->insert(id, std::move(self));
  if (evicted) {
    if (auto other = evicted->lock()) other->try_evict();
  }
}

bool FileSlot::try_evict() {
  // Must not wait: the caller may hold its own slot's lock, and two slots evicting each other
  // would deadlock. InnerData::write flushes before it gives up this lock, so a successful write
  // leaves no buffered bytes for the close to lose.
  auto guard = state_lock_.try_lock();
  if (!guard) return false;
  state_.file.reset();
  state_.position = -1;
  return true;
}

// ---------------------------------------------------------------- read pool

DiskReadPool::DiskReadPool(std::string path_, std::shared_ptr<FileSlotRegistry> file_slots_)
    : path(std::move(path_)), file_slots(std::move(file_slots_)) {
  state.idle_slots.reserve(2);
}

void DiskReadPool::close() {
  std::vector<std::shared_ptr<FileSlot>> dropped;
  {
    std::lock_guard lk(lock);
    dropped.swap(state.idle_slots);
    // After the swap dropped has the old capacity, so the emptied list gets the same room again.
    state.idle_slots.reserve(dropped.capacity());
    state.open_count = 0;
  }
  // The slots (and their handles) go here, outside the lock.
}

}  // namespace qelnativeclient_core::random_rw
