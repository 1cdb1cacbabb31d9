// The disk block cache object: its index, its shards, block lookup and block store.
#include "cache/disk_block_cache.hpp"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>
#include <variant>

#include "qel_platform/crc64.hpp"
#include "qel_platform/files.hpp"
#include "qel_platform/runtime.hpp"
#include "qel_platform/uuid.hpp"
#include "qelnativeclient_core/error.hpp"
#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core::cache {
namespace {

// Reads and writes block files through awaitable calls that push file work onto a blocking pool. A
// lookup opens the block's path, waits for a store of it that is under way, validates header and
// data under the shard's shared lock, then either moves the block to the recent end of the index
// or deletes the file. A store prepares the folders, registers itself in the shard, creates a
// temporary file, evicts over-quota blocks, writes, renames under the exclusive lock and only then
// enters the block in the index. Failures come back as error results, many of them also counted as
// metrics.
constexpr std::size_t kWriteSlice = 262144;

std::string os_error_text(int err) { return std::system_category().message(err); }

QelError background_failed() { return new_qel_error("background task failed"); }

// Starts `fn` on the blocking pool of the calling worker's runtime (the process-wide one off the
// runtime). The job is started outside any co_await expression: g++ 12 destroys a lambda
// temporary written inside one twice.
template <class F, class R = std::invoke_result_t<F&>>
qel_platform::JoinHandle<R> start_blocking(F fn) {
  // A default-constructed handle stands in when no runtime exists, so callers handle that case in
  // the same branch as a failed job, after join().
  auto rt = qel_platform::Runtime::current();
  if (!rt) rt = qel_platform::Runtime::global();
  if (!rt) return {};  // joins as a failure of the pool
  return rt->spawn_blocking(std::move(fn));
}

// A file descriptor closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  // The source is left at -1, so its destructor closes nothing and the descriptor has one owner at
  // a time.
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      // The descriptor held so far is closed before the new one is taken over, otherwise it would
      // leak.
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// An opened file, or the errno of the failed open.
using Opened = std::expected<UniqueFd, int>;

// Block and temporary files are opened never through a symbolic link; a new one gets mode 0600.
Opened open_file(const std::string& path, int flags, qel_platform::FileCreation creation) {
  auto fd = qel_platform::open_private_file(path, flags, creation);
  if (!fd) return std::unexpected(fd.error());
  return UniqueFd(*fd);
}

// Reads exactly n bytes; 0 on success, else the errno (-1: the file ended first).
int read_exact(int fd, std::uint8_t* p, std::size_t n) {
  // read() may deliver fewer bytes than asked for, so the loop advances until n reaches 0. An
  // interrupted call is repeated. With n = 0 it succeeds without reading.
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return -1;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return 0;
}

// -1 is read_exact's own code for an early end of file and has no system text, so it is translated
// here before the errno lookup.
std::string read_error_text(int err) {
  return err == -1 ? "failed to fill whole buffer" : os_error_text(err);
}

int write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    // One call is given at most 262144 bytes, so a block of 1048576 bytes takes at least four
    // calls. A short write just moves p and n on by what was accepted.
    const ssize_t put = ::write(fd, p, std::min(n, kWriteSlice));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return 0;
}

// What reading a block file gave; `read_failed` marks a failed read of the file itself.
struct ReadOutcome {
  // Starts as an error because a default-constructed result would count as a success holding an
  // empty block. It is overwritten before it is returned.
  QelResult<Block> result = std::unexpected(new_qel_error(""));
  bool read_failed = false;
};

// Expects fd at offset 0 and leaves closing it to the caller. The checks run from cheap to costly:
// lengths, header fields, data size, and last the checksum over the data. Defects in the content
// leave read_failed false, while failed or short reads of the prefix and header set it.
ReadOutcome read_block_file(int fd, const CacheKey& key, std::uint64_t index, std::uint64_t start,
                            std::int64_t block_size, CacheTime now) {
  ReadOutcome out;
  // Both helpers return std::move(out) because out is captured by reference, and a plain return
  // would copy the outcome.
  auto read_fail = [&](int err) {
    out.result = std::unexpected(new_qel_error_with_string(read_error_text(err)));
    out.read_failed = true;
    return std::move(out);
  };
  auto defect = [&](std::string_view msg) {
    out.result = std::unexpected(new_qel_error(msg));
    return std::move(out);
  };
  std::uint8_t prefix[kLenPrefix];
  if (int err = read_exact(fd, prefix, kLenPrefix)) return read_fail(err);
  std::uint64_t header_len = 0;
  // Big-endian decoding: the bytes 0 0 0 0 0 0 0 60 give 60, since each step shifts the earlier
  // bytes up by eight bits.
  for (std::uint8_t b : prefix) header_len = (header_len << 8) | b;
  struct stat st{};
  if (::fstat(fd, &st) != 0) return read_fail(errno);
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The guard keeps the unsigned subtraction from wrapping to a huge number if the file has shrunk
  // below 8 bytes since the prefix was read.
  const std::uint64_t after_prefix = file_size >= kLenPrefix ? file_size - kLenPrefix : 0;
  // A header length beyond the file (a damaged or foreign file) fails like the short read it
  // would be, without reserving that much.
  if (header_len > after_prefix) return read_fail(-1);
  std::array<std::uint8_t, kHeaderLen> header{};
  // A length below 60 is read as it stands and then refused by deserialize, which needs 60 bytes.
  // A longer one fills the array and no more.
  const std::size_t take =
      static_cast<std::size_t>(std::min<std::uint64_t>(header_len, kHeaderLen));
  if (int err = read_exact(fd, header.data(), take)) return read_fail(err);
  if (header_len > kHeaderLen) {
    // Header bytes after the first 60 are not read.
    if (::lseek(fd, static_cast<off_t>(kLenPrefix + header_len), SEEK_SET) < 0)
      return read_fail(errno);
  }
  auto parsed = BlockHeader::deserialize(std::span<const std::uint8_t>(header.data(), take));
  if (!parsed) {
    out.result = std::unexpected(std::move(parsed.error()));
    return out;
  }
  // The stored header must match the block asked for, not merely be intact. Expiry is judged here
  // too, before any data is read.
  if (auto ok = validate_header(*parsed, index, start, key.bucket, key.key, key.etag,
                                key.last_modified, now);
      !ok) {
    out.result = std::unexpected(std::move(ok.error()));
    return out;
  }
  const std::uint64_t data_len = parsed->header.data_len;
  // The rest of the file is the data; its length is known before anything is reserved.
  if (after_prefix - header_len != data_len) return defect("data len mismatch");
  // Bounds the reservation below by this cache's own block size, whatever size the block was
  // stored with.
  if (data_len > static_cast<std::uint64_t>(block_size)) return defect("invalid block content");
  qel_platform::BytesMut buf =
      qel_platform::BytesMut::with_capacity(static_cast<std::size_t>(data_len));
  buf.resize(static_cast<std::size_t>(data_len));
  if (int err = read_exact(fd, buf.data(), buf.size())) {
    // The file shrank after it was measured: fewer bytes than the header says.
    if (err == -1) return defect("data len mismatch");
    return read_fail(err);
  }
  std::uint8_t extra = 0;
  // One byte more is asked for to notice a file that grew after fstat. The end of the file, 0, is
  // the expected answer.
  const ssize_t more = ::read(fd, &extra, 1);
  if (more < 0) return read_fail(errno);
  if (more > 0) return defect("data len mismatch");
  const std::uint32_t crc = qel_platform::crc32_update(0, buf.data(), buf.size());
  if (crc != parsed->header.data_crc32) return defect("checksum mismatch");
  Block block;
  block.header = std::move(parsed->header);
  // The file holds only checksums of these texts, so the parsed header has them empty. They are
  // filled in from the key it was validated against.
  block.header.bucket = key.bucket;
  block.header.key = key.key;
  block.header.etag = key.etag;
  block.data = std::move(buf).freeze();
  out.result = std::move(block);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- index

void DiskBlockCacheMeta::insert(const std::string& path, std::int64_t len) {
  // Storing a path again replaces its entry: the old length leaves the total first, so a block of
  // 500 bytes replaced by one of 700 adds 200. The new entry goes to the recently used end.
  std::lock_guard lk(mu_);
  if (auto it = index_.find(path); it != index_.end()) {
    total_size_ -= it->second->second;
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.emplace_back(path, len);
  index_[path] = std::prev(lru_.end());
  total_size_ += len;
}

void DiskBlockCacheMeta::remove(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = index_.find(path);
  if (it == index_.end()) return;
  // The length is read through the list node, so this must come before the node is erased.
  total_size_ -= it->second->second;
  lru_.erase(it->second);
  index_.erase(it);
}

void DiskBlockCacheMeta::promote(const std::string& path) {
  std::lock_guard lk(mu_);
  auto it = index_.find(path);
  if (it == index_.end()) return;
  // splice relinks the node without copying it, so the iterator kept in index_ stays valid.
  lru_.splice(lru_.end(), lru_, it->second);
}

std::int64_t DiskBlockCacheMeta::size() const {
  std::lock_guard lk(mu_);
  return total_size_;
}

std::vector<std::pair<std::string, std::int64_t>> DiskBlockCacheMeta::entries() const {
  std::lock_guard lk(mu_);
  return {lru_.begin(), lru_.end()};
}

// Only the index changes here, and the files stay on disk. The caller has to delete them or hand
// the entries back through restore_lru. With lengths 40, 30, 50 and a quota of 90, the first entry
// goes and the total falls from 120 to 80.
std::vector<std::pair<std::string, std::int64_t>> DiskBlockCacheMeta::take_over_quota(
    std::int64_t quota) {
  std::vector<std::pair<std::string, std::int64_t>> evicted;
  std::lock_guard lk(mu_);
  while (total_size_ > quota && !lru_.empty()) {
    auto& front = lru_.front();
    total_size_ -= front.second;
    // The index entry is erased while front still holds its path, because the move on the next
    // line takes the string away.
    index_.erase(front.first);
    evicted.push_back(std::move(front));
    lru_.pop_front();
  }
  return evicted;
}

void DiskBlockCacheMeta::restore_lru(
    const std::vector<std::pair<std::string, std::int64_t>>& kept) {
  std::lock_guard lk(mu_);
  for (const auto& [path, len] : kept) {
    // A path may have been inserted again since it was taken out. Its present entry is dropped
    // first so that its length is not counted twice.
    if (auto it = index_.find(path); it != index_.end()) {
      total_size_ -= it->second->second;
      lru_.erase(it->second);
    }
    // Each entry goes in front of the one before, so kept entries A, B lead the list as B, A and
    // are the next candidates for eviction.
    lru_.emplace_front(path, len);
    index_[path] = lru_.begin();
    total_size_ += len;
  }
}

// ---------------------------------------------------------------- shards

std::shared_ptr<qel_platform::Notify> DedupItem::check(const std::string& path) {
  // The shared pointer handed out keeps the wake-up object alive even if the store ends and erases
  // its entry right afterwards.
  std::lock_guard lk(loading_mu);
  auto it = loading.find(path);
  return it == loading.end() ? nullptr : it->second;
}

DedupItem& DedupMap::choose(std::string_view path) {
  // The same path maps to the same shard, which is what lets stores, lookups and evictions of a
  // block meet on one lock. Different paths may share a shard and then wait for each other.
  return items_[qel_platform::crc32(path) % kCount];
}

// ---------------------------------------------------------------- the cache

DiskBlockCache::DiskBlockCache(std::string cache_folder, std::int64_t block_size,
                               std::int64_t expire_seconds, std::int64_t quota,
                               std::shared_ptr<MClient> metrics, Clock clock)
    : cache_folder_(std::move(cache_folder)),
      metrics_(metrics ? std::move(metrics) : std::make_shared<MockMClient>()),
      block_size_(std::clamp(block_size, kMinBlockSize, kMaxBlockSize)),
      expire_seconds_(expire_seconds),
      quota_(quota <= 0 ? std::numeric_limits<std::int64_t>::max() : quota),
      clock_(std::move(clock)) {}

std::shared_ptr<ReadCache> new_disk_block_cache(DiskBlockCacheArgs args) {
  return std::make_shared<DiskBlockCache>(std::move(args.folder), args.block_size,
                                          args.block_expire_seconds, args.cache_quota_size,
                                          std::move(args.metrics_client));
}

asio::awaitable<std::int64_t> DiskBlockCache::get_size() { co_return meta_.size(); }

asio::awaitable<void> DiskBlockCache::count(std::string_view name, const std::string& bucket) {
  // The tag array lives in this coroutine's frame, so it is still valid while the awaited call
  // uses it.
  const MetricTag tags[] = {{"bucket", bucket}};
  co_await metrics_->emit_counter(name, 1, tags);
}

asio::awaitable<QelResult<Block>> DiskBlockCache::get_block(const CacheKey& key, std::int64_t index,
                                                            std::int64_t start) {
  // The real work is in lookup, and this wrapper counts each request once, whichever way it ended.
  QelResult<Block> result = co_await lookup(key, index, start);
  std::string_view outcome = "hit";
  if (!result) {
    const std::string& msg = result.error().message();
    // The outcome is told from the message text, so rewording "path not found" or "cache expired"
    // where they are created would turn those requests into "error" here.
    outcome = msg == "path not found" ? "miss" : msg == "cache expired" ? "invalid" : "error";
  }
  const MetricTag tags[] = {{"bucket", key.bucket}, {"result", outcome}};
  co_await metrics_->emit_counter("qelclient.cache.request.count", 1, tags);
  co_return result;
}

asio::awaitable<QelResult<Block>> DiskBlockCache::lookup(const CacheKey& key, std::int64_t index,
                                                         std::int64_t start) {
  // With a block size of 1048576, index 3 is accepted only with start 3145728. This ties the
  // offset to the index before a path is built from the index alone.
  if (index < 0 || start != index * block_size_)
    co_return std::unexpected(new_qel_error("invalid block start"));
  const std::string path = get_path(key, index);
  DedupItem& shard = dedup_map_.choose(path);

  UniqueFd fd;
  bool looked_again = false;
  for (;;) {
    auto opened_job = start_blocking(
        [path] { return open_file(path, O_RDONLY, qel_platform::FileCreation::Existing); });
    auto opened = co_await opened_job.join();
    // Two layers are tested: whether the job itself ran, then whether the open succeeded. Either
    // failure is treated as a missing file.
    if (opened && *opened) {
      fd = std::move(**opened);
      break;
    }
    // The second look of one miss is not a miss of its own.
    const bool second_look = std::exchange(looked_again, false);
    if (!second_look) co_await count("qelclient.open.file.failed", key.bucket);
    // A store of this block in progress is waited for, then the file is opened again.
    auto signal = shard.check(path);
    if (!signal) {
      // A store that ended between the open and the check has put the file in place: it is
      // looked for once more before the block is fetched again.
      if (!second_look) {
        looked_again = true;
        continue;
      }
      // The index may still list a file that has gone from the disk. Forgetting it keeps the total
      // in step.
      meta_.remove(path);
      co_return std::unexpected(new_qel_error("path not found"));
    }
    // The waiter is registered before the second check. If the store is still listed then, its
    // wake-up comes later and reaches this waiter. If it has ended, the wait is skipped, since no
    // further wake-up would come.
    auto waiter = signal->register_waiter();
    if (shard.check(path)) co_await waiter.wait();
  }

  ReadOutcome outcome;
  {
    // Shared with other readers of the shard, while a rename or removal has to wait. The scope
    // ends before the repair below, which takes the same lock exclusively and would otherwise
    // block on this guard.
    auto guard = co_await shard.lock.read();
    const CacheTime now_time = now();
    auto done_job = start_blocking(
        [fd = std::move(fd), key, index, start, bs = block_size_, now_time]() mutable {
          ReadOutcome o = read_block_file(fd.get(), key, static_cast<std::uint64_t>(index),
                                          static_cast<std::uint64_t>(start), bs, now_time);
          // Closed inside the job, so the close also runs on the pool and not on the awaiting
          // thread.
          fd.reset();
          return o;
        });
    auto done = co_await done_job.join();
    if (done) {
      outcome = std::move(*done);
    } else {
      outcome.result = std::unexpected(background_failed());
      outcome.read_failed = true;
    }
  }
  if (outcome.result) {
    meta_.promote(path);
    co_return std::move(outcome.result);
  }
  if (outcome.read_failed) co_await count("qelclient.read.file.failed", key.bucket);

  // Repair: the defective, expired or unreadable file goes, and the index forgets it.
  std::optional<int> removal_error;
  {
    auto guard = co_await shard.lock.write();
    auto removed_job =
        start_blocking([path]() -> int { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
    auto removed = co_await removed_job.join();
    if (!removed)
      removal_error = -2;
    else if (*removed != 0)
      removal_error = *removed;
  }
  if (removal_error) {
    co_await count("qelclient.delete.file.failed", key.bucket);
    log_error("[cache] try to remove path {} failed, bucket {}, key {}, {}", path, key.bucket,
              key.key,
              *removal_error == -2 ? std::string("background task failed")
                                   : os_error_text(*removal_error));
  }
  meta_.remove(path);
  // The caller gets the reason the read failed. A failed removal is only counted and logged.
  co_return std::move(outcome.result);
}

asio::awaitable<QelResult<void>> DiskBlockCache::try_evict(std::int64_t quota,
                                                           const std::string& bucket) {
  // Entries leave the index before their files are deleted, so two evictions running at once do
  // not pick the same entry.
  const auto evicted = meta_.take_over_quota(quota);
  if (evicted.empty()) co_return QelResult<void>{};
  std::vector<std::pair<std::string, std::int64_t>> kept;
  std::optional<QelError> failure;
  for (const auto& entry : evicted) {
    DedupItem& shard = dedup_map_.choose(entry.first);
    auto guard = co_await shard.lock.write();
    // After the first failure nothing more is deleted. If the second of four entries fails, the
    // first is gone and the other three return to the index.
    if (failure) {
      kept.push_back(entry);
      continue;
    }
    auto removed_job = start_blocking(
        [path = entry.first]() -> int { return ::unlink(path.c_str()) == 0 ? 0 : errno; });
    auto removed = co_await removed_job.join();
    // Released before the metric and log calls, so readers of the shard do not wait for them.
    guard.unlock();
    if (removed && *removed == 0) continue;
    const std::string why =
        removed ? os_error_text(*removed) : std::string("background task failed");
    co_await count("qelclient.delete.file.failed", bucket);
    log_error("[cache] try to remove path {} failed, {}", entry.first, why);
    failure = new_qel_error_with_string(fmt::format("try to remove cache path failed: {}", why));
    kept.push_back(entry);
  }
  if (!kept.empty()) meta_.restore_lru(kept);
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return QelResult<void>{};
}

asio::awaitable<QelResult<std::optional<BlockHeader>>> DiskBlockCache::put_block(
    const CacheKey& key, Bytes data, std::int64_t index, std::int64_t start) {
  if (index < 0 || start != index * block_size_)
    co_return std::unexpected(new_qel_error("invalid block start"));
  // Only the upper bound is checked, so a block shorter than the block size is accepted.
  if (static_cast<std::int64_t>(data.size()) > block_size_) {
    co_return std::unexpected(new_qel_error("invalid block content"));
  }
  const std::string path = get_path(key, index);
  // "{h[0:2]}/{h[2:]}", the block's folders below the cache folder.
  std::string below = path.substr(cache_folder_.size() + 1);
  // For "{folder}/ab/cdef/3" the text below the folder is "ab/cdef/3", and cutting at the last
  // slash leaves "ab/cdef", the folders to make.
  below.resize(below.rfind('/'));

  // 0: ready; -1: the path is a folder; anything else: errno of the folder creation. The block's
  // folders are made or checked even when its file exists: one that is a link is refused, so that
  // no block lands where it points.
  auto prepared_job = start_blocking([folder = cache_folder_, below, path]() -> int {
    if (auto made = qel_platform::make_private_folders(folder, below); !made) return made.error();
    // lstat looks at the path itself without following a link. A path that does not exist yet
    // fails the call and counts as ready.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return -1;
    return 0;
  });
  auto prepared = co_await prepared_job.join();
  if (!prepared) {
    co_await count("qelclient.create.file.failed", key.bucket);
    co_return std::unexpected(background_failed());
  }
  if (*prepared == -1)
    co_return std::unexpected(new_qel_error_with_string(fmt::format("[{}] is a directory", path)));
  if (*prepared != 0) {
    co_await count("qelclient.create.file.failed", key.bucket);
    co_return std::unexpected(new_qel_error_with_string(os_error_text(*prepared)));
  }

  DedupItem& shard = dedup_map_.choose(path);
  std::shared_ptr<qel_platform::Notify> signal;
  {
    std::lock_guard lk(shard.loading_mu);
    // Check and registration happen under one hold of the lock, so of two simultaneous stores of a
    // block only one goes on. The other returns success with an empty optional.
    if (shard.loading.contains(path)) co_return std::optional<BlockHeader>();
    signal = std::make_shared<qel_platform::Notify>();
    shard.loading.emplace(path, signal);
  }
  // However the store ends, its entry goes and every lookup waiting for it wakes.
  struct Unregister {
    DedupItem& shard;
    const std::string& path;
    std::shared_ptr<qel_platform::Notify> signal;
    ~Unregister() {
      {
        std::lock_guard lk(shard.loading_mu);
        shard.loading.erase(path);
      }
      signal->notify_waiters();
    }
  } unregister{shard, path, signal};

  auto stored = co_await store(key, data, index, start, path, shard);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::optional<BlockHeader>(std::move(*stored));
}

// Returns no error because callers are already reporting a failure of their own, and a leftover
// temporary file must not replace that reason.
asio::awaitable<void> DiskBlockCache::remove_temp(const std::string& temp_path,
                                                  const CacheKey& key) {
  auto removed_job =
      start_blocking([temp_path]() -> int { return ::unlink(temp_path.c_str()) == 0 ? 0 : errno; });
  auto removed = co_await removed_job.join();
  if (removed && *removed == 0) co_return;
  co_await count("qelclient.delete.file.failed", key.bucket);
  log_error("[cache] try to remove temp_path {} failed, bucket {}, key {}, {}", temp_path,
            key.bucket, key.key,
            removed ? os_error_text(*removed) : std::string("background task failed"));
}

asio::awaitable<QelResult<BlockHeader>> DiskBlockCache::store(const CacheKey& key,
                                                              const Bytes& data, std::int64_t index,
                                                              std::int64_t start,
                                                              const std::string& path,
                                                              DedupItem& shard) {
  // The unique name keeps concurrent stores apart, and lookups do not see the file because they
  // open only block paths.
  const std::string temp_path = fmt::format("{}/{}.temp", cache_folder_, qel_platform::uuid_v7());
  // The name is fresh: a file (or link) already there is someone else's.
  auto created_job = start_blocking(
      [temp_path] { return open_file(temp_path, O_WRONLY, qel_platform::FileCreation::New); });
  auto created = co_await created_job.join();
  if (!created || !*created) {
    co_await count("qelclient.create.file.failed", key.bucket);
    co_return std::unexpected(created ? new_qel_error_with_string(os_error_text(created->error()))
                                      : background_failed());
  }
  UniqueFd fd = std::move(**created);

  // The incoming block is not yet part of the total: with a quota of 100 and 100 stored, nothing
  // is evicted now, and the next store brings the total back down.
  if (auto evicted = co_await try_evict(quota_, key.bucket); !evicted) {
    fd.reset();
    co_await remove_temp(temp_path, key);
    co_return std::unexpected(std::move(evicted.error()));
  }

  BlockHeader header = BlockHeader::make(
      static_cast<std::uint64_t>(index), static_cast<std::uint64_t>(start), key.bucket, key.key,
      key.etag, key.last_modified, qel_platform::crc32_update(0, data.data(), data.size()),
      expire_seconds_, data.size(), now());
  const auto header_bytes = header.serialize();
  // The job owns what it writes: a store given up meanwhile leaves it nothing dangling.
  auto written_job = start_blocking([fd = std::move(fd), header_bytes, data]() mutable -> int {
    std::uint8_t prefix[kLenPrefix];
    std::uint64_t v = kHeaderLen;
    // Filled from the last byte backwards, lowest bits first: 60 becomes seven zero bytes followed
    // by 60, the order read_block_file decodes.
    for (int i = 7; i >= 0; --i) {
      prefix[i] = static_cast<std::uint8_t>(v);
      v >>= 8;
    }
    int err = write_all(fd.get(), prefix, kLenPrefix);
    if (err == 0) err = write_all(fd.get(), header_bytes.data(), header_bytes.size());
    if (err == 0) err = write_all(fd.get(), data.data(), data.size());
    fd.reset();
    return err;
  });
  auto written = co_await written_job.join();
  if (!written || *written != 0) {
    co_await count("qelclient.write.file.failed", key.bucket);
    co_await remove_temp(temp_path, key);
    co_return std::unexpected(written ? new_qel_error_with_string(os_error_text(*written))
                                      : background_failed());
  }

  std::optional<int> renamed;
  {
    // The exclusive lock covers only the rename, so readers of the shard are not held up while the
    // data is written. A lookup opens either the earlier file or the complete new one.
    auto guard = co_await shard.lock.write();
    auto r_job = start_blocking([temp_path, path]() -> int {
      return ::rename(temp_path.c_str(), path.c_str()) == 0 ? 0 : errno;
    });
    auto r = co_await r_job.join();
    renamed = r ? *r : -2;
  }
  if (*renamed == 0) {
    // Entered only after the rename, so a failed store does not add to the total. The length
    // leaves out the 68 bytes of prefix and header.
    meta_.insert(path, static_cast<std::int64_t>(data.size()));
    co_return header;
  }
  const std::string why =
      *renamed == -2 ? std::string("background task failed") : os_error_text(*renamed);
  co_await count("qelclient.rename.file.failed", key.bucket);
  co_await remove_temp(temp_path, key);
  log_error("[cache] try to rename temp_path {} to path {} failed, bucket {}, key {}, error {}",
            temp_path, path, key.bucket, key.key, why);
  co_return std::unexpected(new_qel_error_with_string(why));
}

asio::awaitable<QelResult<void>> DiskBlockCache::clean_cache() {
  auto removed_job = start_blocking([folder = cache_folder_]() -> std::error_code {
    std::error_code ec;
    // The error_code overload reports failures without throwing. A folder that does not exist is
    // no error, so cleaning twice succeeds.
    std::filesystem::remove_all(folder, ec);
    return ec;
  });
  auto removed = co_await removed_job.join();
  if (!removed) co_return std::unexpected(background_failed());
  if (*removed) co_return std::unexpected(new_qel_error_with_string(removed->message()));
  co_return QelResult<void>{};
}

}  // namespace qelnativeclient_core::cache
