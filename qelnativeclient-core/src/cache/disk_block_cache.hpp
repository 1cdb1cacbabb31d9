// The disk block cache: fixed-size blocks of objects kept in local files, one file per block.
//
// A block file is the 8-byte big-endian header length (60), the 60-byte big-endian header and the
// block's data. The header carries the block's index and start, CRC-32s of the bucket, key and
// ETag texts, the object's last-modified time and the block's expiry (nanoseconds since the epoch,
// 0 for "none"), the data length, the data's CRC-32 and a CRC-32 of the header's text form. Blocks
// of one object version lie in the folder named by the SHA-256 of bucket, key, ETag and
// last-modified text ("{folder}/{h[0..2]}/{h[2..]}/{index}"); temporary files lie directly in the
// cache folder as "{uuid v7}.temp" and are renamed onto their block path once complete.
//
// DiskBlockCache keeps an LRU index of the block files it stored (data bytes only) and evicts the
// least recently used ones when a store finds the total above the quota. Sixteen shards, chosen by
// the CRC-32 of a block path, each hold a read-write lock (readers of block files share it; a
// rename or removal takes it exclusively) and the set of stores in progress, on which a lookup that
// misses waits instead of reporting the miss. The index lock, a shard's loading lock and a shard's
// read-write lock are never held together; file work runs on the runtime's blocking pool.
#pragma once

#include <array>
#include <asio/awaitable.hpp>
#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qel_platform/bytes.hpp"
#include "qel_platform/sync.hpp"
#include "qelnativeclient_core/client_factories.hpp"
#include "qelnativeclient_core/metrics.hpp"

namespace qelnativeclient_core::cache {

using qel_platform::Bytes;

// A UTC date-time with nanosecond precision over the years -262143 to 262142 (wider than
// std::chrono's calendar types and the platform's date type can format). The minimum,
// -262143-01-01T00:00:00Z, is the "no time" value: a last-modified time that is not part of a
// key, or an expiry that never comes.
struct CacheTime {
  std::int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  std::uint32_t nanos = 0;   // 0..999'999'999

  static CacheTime no_time();
  static CacheTime max();
  static CacheTime now();
  // A civil UTC date-time; nothing outside the range or for an impossible date.
  static std::optional<CacheTime> from_civil(std::int64_t year, unsigned month, unsigned day,
                                             unsigned hour = 0, unsigned minute = 0,
                                             unsigned second = 0, std::uint32_t nanos = 0);
  static CacheTime from_unix_nanos(std::int64_t ns);

  bool is_no_time() const { return *this == no_time(); }
  // This time plus `s` seconds; nothing when the result leaves the range.
  std::optional<CacheTime> plus_seconds(std::int64_t s) const;
  // Signed nanoseconds since the epoch; nothing outside 1677-09-21T00:12:43.145224192Z ..
  // 2262-04-11T23:47:16.854775807Z.
  std::optional<std::int64_t> unix_nanos() const;
  // "%Y-%m-%dT%H:%M:%SZ": at least four year digits, and a sign for years outside 0..9999
  // ("-262143-01-01T00:00:00Z", "+10000-01-01T00:00:00Z"); no fraction.
  std::string format() const;

  friend auto operator<=>(const CacheTime&, const CacheTime&) = default;
};

// The time of a header field: 0 for "no time" and for a time outside the nanosecond count's range.
std::int64_t encode_header_time(const CacheTime& t);
// A header field read back: 0 is "no time"; anything else an unsigned count of nanoseconds.
CacheTime decode_header_time(std::uint64_t v);

// The object version a block belongs to.
struct CacheKey {
  std::string bucket;
  std::string key;
  std::string etag;
  CacheTime last_modified;

  static CacheKey make(std::string_view bucket, std::string_view key, std::string etag,
                       CacheTime last_modified) {
    return CacheKey{std::string(bucket), std::string(key), std::move(etag), last_modified};
  }
};

inline constexpr std::uint64_t kHeaderLen = 60;
inline constexpr std::size_t kLenPrefix = 8;

struct ParsedHeader;

// The header of one block. A header parsed from a file has empty texts.
struct BlockHeader {
  std::string bucket;
  std::string key;
  std::string etag;
  std::uint64_t block_index = 0;
  std::uint64_t block_start = 0;
  std::uint64_t data_len = 0;
  CacheTime last_modified = CacheTime::no_time();
  CacheTime expire_at = CacheTime::no_time();
  std::uint32_t data_crc32 = 0;
  std::uint32_t header_crc32 = 0;

  // expire_at: "no time" for an expiry of 0 or less, else `now` plus that many seconds (also "no
  // time" when that sum cannot be written in the header, since the block would fail every check).
  static BlockHeader make(std::uint64_t block_index, std::uint64_t block_start, std::string bucket,
                          std::string key, std::string etag, CacheTime last_modified,
                          std::uint32_t data_crc32, std::int64_t expire_seconds,
                          std::uint64_t data_len, CacheTime now);
  std::array<std::uint8_t, kHeaderLen> serialize() const;
  // At least 60 bytes ("invalid input" otherwise); bytes after the first 60 are ignored.
  static QelResult<ParsedHeader> deserialize(std::span<const std::uint8_t> bytes);
  // CRC-32 of the header's text form; a given key or ETag replaces the header's own.
  std::uint32_t calc_header_crc32(std::optional<std::string_view> key = std::nullopt,
                                  std::optional<std::string_view> etag = std::nullopt) const;
};

struct ParsedHeader {
  BlockHeader header;
  std::uint32_t bucket_crc32 = 0;
  std::uint32_t key_crc32 = 0;
  std::uint32_t etag_crc32 = 0;
};

// The checks of a parsed header that need no data: "field mismatch", "checksum mismatch",
// "cache expired", in this order.
QelResult<void> validate_header(const ParsedHeader& parsed, std::uint64_t index,
                                std::uint64_t start, std::string_view bucket, std::string_view key,
                                std::string_view etag, const CacheTime& last_modified,
                                const CacheTime& now);
// Every check of a block: the header's, then "data len mismatch" and the data's "checksum
// mismatch". The data's CRC-32 on success.
QelResult<std::uint32_t> validate_checksum_and_expire_at(
    const ParsedHeader& parsed, std::uint64_t index, std::uint64_t start, std::string_view bucket,
    std::string_view key, std::string_view etag, const CacheTime& last_modified,
    std::span<const std::uint8_t> data, const CacheTime& now);

// A block found in the cache.
struct Block {
  BlockHeader header;
  Bytes data;
};

// Which block files exist, their data lengths in least-recently-used order, and their total.
class DiskBlockCacheMeta {
 public:
  void insert(const std::string& path, std::int64_t len);
  void remove(const std::string& path);
  void promote(const std::string& path);
  std::int64_t size() const;
  // Paths from least to most recently used (tests and eviction).
  std::vector<std::pair<std::string, std::int64_t>> entries() const;
  // Takes least recently used entries out until the total is at or below `quota`.
  std::vector<std::pair<std::string, std::int64_t>> take_over_quota(std::int64_t quota);
  // Puts entries back at the least-recently-used end, the last one first in line.
  void restore_lru(const std::vector<std::pair<std::string, std::int64_t>>& kept);

 private:
  using List = std::list<std::pair<std::string, std::int64_t>>;
  mutable std::mutex mu_;
  List lru_;  // front: least recently used
  std::unordered_map<std::string, List::iterator> index_;
  std::int64_t total_size_ = 0;
};

// One of the sixteen shards.
struct DedupItem {
  qel_platform::RwLock lock;
  std::mutex loading_mu;
  std::unordered_map<std::string, std::shared_ptr<qel_platform::Notify>>
      loading;  // under loading_mu

  // The wake-up of a store of `path` in progress, or nothing.
  std::shared_ptr<qel_platform::Notify> check(const std::string& path);
};

class DedupMap {
 public:
  static constexpr std::size_t kCount = 16;
  DedupItem& choose(std::string_view path);

 private:
  std::array<DedupItem, kCount> items_;
};

class DiskBlockCache final : public ReadCache {
 public:
  static constexpr std::int64_t kMinBlockSize = 1048576;
  static constexpr std::int64_t kMaxBlockSize = 10485760;
  using Clock = std::function<CacheTime()>;

  // Block size clamped to 1 MiB..10 MiB; a quota of 0 or less is no limit. Touches no file.
  // `clock` (the UTC wall clock when empty) dates stores and judges expiry.
  DiskBlockCache(std::string cache_folder, std::int64_t block_size, std::int64_t expire_seconds,
                 std::int64_t quota, std::shared_ptr<MClient> metrics, Clock clock = {});

  const std::string& folder() const override { return cache_folder_; }
  asio::awaitable<std::int64_t> get_size() override;

  std::int64_t block_size() const { return block_size_; }
  std::int64_t expire_seconds() const { return expire_seconds_; }
  std::int64_t quota() const { return quota_; }
  DiskBlockCacheMeta& meta() { return meta_; }
  DedupMap& dedup_map() { return dedup_map_; }

  // "{folder}/{h[0..2]}/{h[2..]}/{index}", h the hex SHA-256 of bucket, key, ETag and
  // last-modified.
  std::string get_path(const CacheKey& key, std::int64_t index) const;
  // The block, or an error whose message tells a miss ("path not found"), an expiry ("cache
  // expired") and defects apart; defective and expired files are removed.
  asio::awaitable<QelResult<Block>> get_block(const CacheKey& key, std::int64_t index,
                                              std::int64_t start);
  // Stores one block through a temporary file and a rename. Nothing (and nothing written) when a
  // store of the same block is in progress.
  asio::awaitable<QelResult<std::optional<BlockHeader>>> put_block(const CacheKey& key, Bytes data,
                                                                   std::int64_t index,
                                                                   std::int64_t start);
  // Evicts least recently used blocks until the total is at or below `quota`.
  asio::awaitable<QelResult<void>> try_evict(std::int64_t quota, const std::string& bucket);
  // Removes the cache folder and everything below it.
  asio::awaitable<QelResult<void>> clean_cache();

 private:
  asio::awaitable<void> count(std::string_view name, const std::string& bucket);
  asio::awaitable<QelResult<Block>> lookup(const CacheKey& key, std::int64_t index,
                                           std::int64_t start);
  asio::awaitable<QelResult<BlockHeader>> store(const CacheKey& key, const Bytes& data,
                                                std::int64_t index, std::int64_t start,
                                                const std::string& path, DedupItem& shard);
  asio::awaitable<void> remove_temp(const std::string& temp_path, const CacheKey& key);
  CacheTime now() const { return clock_ ? clock_() : CacheTime::now(); }

  std::string cache_folder_;
  DedupMap dedup_map_;
  std::shared_ptr<MClient> metrics_;
  std::int64_t block_size_;
  std::int64_t expire_seconds_;
  std::int64_t quota_;
  DiskBlockCacheMeta meta_;
  Clock clock_;
};

// The client's constructor of its disk block cache.
std::shared_ptr<ReadCache> new_disk_block_cache(DiskBlockCacheArgs args);

}  // namespace qelnativeclient_core::cache
