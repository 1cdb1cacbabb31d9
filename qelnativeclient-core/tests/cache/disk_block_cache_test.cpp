// The disk block cache on its own: the block file byte for byte, the path hash, header checks,
// expiry under an injected clock, the LRU index and quota eviction, lookup repair of damaged files,
// the store through a temporary file, and loads of one block de-duplicated.
#include "cache/disk_block_cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backends/backend_fixture.hpp"
#include "file_modes.hpp"
#include "qel_platform/crc64.hpp"
#include "qel_platform/digest.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core::cache {
namespace {

namespace fs = std::filesystem;
using testing::RecordingMClient;
using testing::shared_test_runtime;

constexpr std::int64_t MiB = 1048576;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
std::string unhex(std::string_view h) { return *qel_platform::hex_decode(h); }
Bytes bytes_of(std::string_view s) { return Bytes::copy_from(s); }

template <class T>
T run(asio::awaitable<T> a) {
  auto r = shared_test_runtime()->block_on(std::move(a));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

CacheTime at(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0,
             unsigned s = 0, std::uint32_t ns = 0) {
  return *CacheTime::from_civil(y, mo, d, h, mi, s, ns);
}

// A cache in a fresh folder below the system's temporary folder, with an adjustable clock.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() /
           ("qel_cache_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    fs::create_directories(base);
    folder = (base / "read_stream").string();
    metrics = std::make_shared<RecordingMClient>();
  }
  void TearDown() override { fs::remove_all(base); }

  std::shared_ptr<DiskBlockCache> make(std::int64_t block, std::int64_t expire,
                                       std::int64_t quota) {
    return std::make_shared<DiskBlockCache>(folder, block, expire, quota, metrics,
                                            [this] { return clock; });
  }
  std::size_t count(std::string_view line) {
    auto lines = metrics->lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string(line)));
  }
  std::vector<std::string> temp_files() {
    std::vector<std::string> out;
    if (!fs::exists(folder)) return out;
    for (auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".temp") out.push_back(e.path().string());
    return out;
  }

  fs::path base;
  std::string folder;
  std::shared_ptr<RecordingMClient> metrics;
  CacheTime clock = at(2024, 6, 1);
};

const CacheKey kKey = CacheKey::make("bkt", "dir/obj.bin", "\"abc123\"", CacheTime::no_time());

TEST(CacheTime, FormatsEveryYearAndEncodesInHeaders) {
  EXPECT_EQ(CacheTime::no_time().format(), "-262143-01-01T00:00:00Z");
  EXPECT_EQ(CacheTime::max().format(), "+262142-12-31T23:59:59Z");
  EXPECT_EQ(at(10000, 1, 1).format(), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(at(9999, 12, 31, 23, 59, 59, 999999999).format(), "9999-12-31T23:59:59Z");
  EXPECT_EQ(at(5, 3, 4, 5, 6, 7).format(), "0005-03-04T05:06:07Z");
  EXPECT_EQ(at(-4, 2, 29).format(), "-0004-02-29T00:00:00Z");
  EXPECT_EQ(at(0, 2, 29).format(), "0000-02-29T00:00:00Z");
  EXPECT_FALSE(CacheTime::from_civil(-1, 2, 29));
  EXPECT_EQ(at(1969, 12, 31, 23, 59, 59, 500).format(), "1969-12-31T23:59:59Z");
  EXPECT_FALSE(CacheTime::from_civil(-262144, 12, 31));
  EXPECT_FALSE(CacheTime::from_civil(2023, 2, 29));
  EXPECT_FALSE(CacheTime::max().plus_seconds(1));
  EXPECT_FALSE(CacheTime::now().plus_seconds(INT64_MAX));

  EXPECT_EQ(encode_header_time(CacheTime::no_time()), 0);
  EXPECT_EQ(encode_header_time(at(1970, 1, 1, 0, 0, 1, 5)), 1000000005);
  EXPECT_EQ(encode_header_time(at(1969, 12, 31, 23, 59, 59)), -1000000000);
  EXPECT_EQ(encode_header_time(at(2262, 4, 11, 23, 47, 16, 854775807)), INT64_MAX);
  EXPECT_EQ(encode_header_time(at(2262, 4, 11, 23, 47, 16, 854775808)), 0);  // beyond the count
  EXPECT_EQ(encode_header_time(at(1677, 9, 21, 0, 12, 43, 145224191)), 0);
  EXPECT_TRUE(decode_header_time(0).is_no_time());
  EXPECT_EQ(decode_header_time(1704164645123456789ull), at(2024, 1, 2, 3, 4, 5, 123456789));
}

// Known answers computed apart from this code (SHA-256, zlib CRC-32, big-endian packing).
TEST_F(CacheTest, BlockFileKnownAnswers) {
  struct Case {
    CacheKey key;
    std::int64_t index;
    std::int64_t expire;
    const char* hash;
    const char* file_head;  // the 8-byte prefix and the 60-byte header
    std::uint32_t header_crc;
  };
  const Case cases[] = {
      {kKey, 3, 0, "4a0cda6df816f49714ca0872696dedca76ea3b9d1c7e4b1b037b23ef9206fc8a",
       "000000000000003c000000000000000300000000003000006573c115a6b04606266dd4310000000000000000000"
       "00000000000"
       "00000000000000000bb42697e4e911c340",
       0xe911c340},
      {CacheKey::make("bkt", "dir/obj.bin", "\"abc123\"", at(2024, 1, 2, 3, 4, 5, 123456789)), 0,
       3600, "cd644c45d52a757e10baf378c5de905dfe6cf43afec283a10ca62e7e368b5e98",
       "000000000000003c000000000000000000000000000000006573c115a6b04606266dd43117a668b7375cff1517d"
       "4bb93790"
       "5a000000000000000000bb42697e4583f4ef5",
       0x583f4ef5},
  };
  for (const auto& c : cases) {
    auto cache = make(MiB, c.expire, 0);
    const std::string path = cache->get_path(c.key, c.index);
    EXPECT_EQ(path, folder + "/" + std::string(c.hash).substr(0, 2) + "/" +
                        std::string(c.hash).substr(2) + "/" + std::to_string(c.index));
    auto put = run(cache->put_block(c.key, bytes_of("hello block"), c.index, c.index * MiB));
    ASSERT_TRUE(put && *put) << (put ? "" : put.error().error());
    EXPECT_EQ((*put)->header_crc32, c.header_crc);
    EXPECT_EQ(read_file(path), unhex(c.file_head) + "hello block");
    EXPECT_TRUE(temp_files().empty());
  }
  // The block index is not hashed: every block of a version shares one folder; another ETag
  // gives another folder.
  auto cache = make(MiB, 0, 0);
  EXPECT_EQ(fs::path(cache->get_path(kKey, 0)).parent_path(),
            fs::path(cache->get_path(kKey, 7)).parent_path());
  CacheKey other = kKey;
  other.etag = "\"abc124\"";
  EXPECT_NE(fs::path(cache->get_path(kKey, 0)).parent_path(),
            fs::path(cache->get_path(other, 0)).parent_path());
}

TEST(BlockHeader, ParsesAndChecksInOrder) {
  const CacheTime now = at(2024, 6, 1);
  const std::string data = "some block data";
  const std::uint32_t dcrc = qel_platform::crc32(data);
  BlockHeader h = BlockHeader::make(2, 2 * MiB, "bkt", "k", "e", CacheTime::no_time(), dcrc, 10,
                                    data.size(), now);
  EXPECT_EQ(h.expire_at, at(2024, 6, 1, 0, 0, 10));
  const auto bytes = h.serialize();

  auto short_parse = BlockHeader::deserialize(std::span(bytes.data(), 59));
  ASSERT_FALSE(short_parse);
  EXPECT_EQ(short_parse.error().message(), "invalid input");
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.end());
  longer.push_back(0xff);
  auto parsed = BlockHeader::deserialize(longer);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->header.key.empty());
  EXPECT_EQ(parsed->header.data_len, data.size());

  auto check = [&](std::uint64_t index, std::uint64_t start, std::string_view bucket,
                   std::string_view key, std::string_view etag, CacheTime lm, std::string_view d,
                   CacheTime when, const ParsedHeader& p) -> std::string {
    auto r = validate_checksum_and_expire_at(
        p, index, start, bucket, key, etag, lm,
        std::span(reinterpret_cast<const std::uint8_t*>(d.data()), d.size()), when);
    if (r) {
      EXPECT_EQ(*r, qel_platform::crc32(d));
      return "ok";
    }
    return r.error().message();
  };
  const CacheTime nt = CacheTime::no_time();
  const CacheTime expiry = at(2024, 6, 1, 0, 0, 10);
  const CacheTime later = *CacheTime::from_civil(2024, 6, 1, 0, 0, 10, 1);
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", nt, data, now, *parsed), "ok");
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", nt, data, expiry, *parsed),
            "ok");  // equal is not expired
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", nt, data, later, *parsed), "cache expired");
  EXPECT_EQ(check(3, 2 * MiB, "bkt", "k", "e", nt, data, now, *parsed), "field mismatch");
  EXPECT_EQ(check(2, 2 * MiB + 1, "bkt", "k", "e", nt, data, now, *parsed), "field mismatch");
  // The bucket is not in the header checksum, only in its own stored CRC.
  EXPECT_EQ(check(2, 2 * MiB, "bkx", "k", "e", nt, data, now, *parsed), "field mismatch");
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k2", "e", nt, data, now, *parsed), "field mismatch");
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", at(1970, 1, 1), data, now, *parsed),
            "field mismatch");
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", nt, data + "x", later, *parsed), "cache expired");
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", nt, data + "x", now, *parsed), "data len mismatch");
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", nt, "some block dat!", now, *parsed),
            "checksum mismatch");
  ParsedHeader tampered = *parsed;
  tampered.header.header_crc32 ^= 1;
  EXPECT_EQ(check(2, 2 * MiB, "bkt", "k", "e", nt, data, later, tampered), "checksum mismatch");

  // Expiry 0 or below never expires; one the header cannot hold never expires either (it would
  // be written as "no time" and fail its own checksum).
  for (std::int64_t e : std::vector<std::int64_t>{0, -5, 300LL * 365 * 86400, INT64_MAX}) {
    BlockHeader n = BlockHeader::make(0, 0, "b", "k", "e", nt, 0, e, 0, now);
    EXPECT_TRUE(n.expire_at.is_no_time()) << e;
    auto p = BlockHeader::deserialize(n.serialize());
    EXPECT_EQ(check(0, 0, "b", "k", "e", nt, "", CacheTime::max(), *p), "ok") << e;
  }
}

TEST_F(CacheTest, ConstructionClampsBlockSizeAndQuota) {
  const std::pair<std::int64_t, std::int64_t> blocks[] = {
      {0, MiB}, {MiB, MiB}, {MiB + 1, MiB + 1}, {20 * MiB, 10 * MiB}, {-3, MiB}};
  for (auto [given, kept] : blocks) EXPECT_EQ(make(given, 0, 0)->block_size(), kept) << given;
  EXPECT_EQ(make(MiB, 0, 0)->quota(), INT64_MAX);
  EXPECT_EQ(make(MiB, 0, -5)->quota(), INT64_MAX);
  EXPECT_EQ(make(MiB, 7, 5)->quota(), 5);
  EXPECT_FALSE(fs::exists(folder));  // nothing touched before the first store
}

TEST(DiskBlockCacheMeta, InsertDeletePromoteAndTakeOverQuota) {
  DiskBlockCacheMeta m;
  m.insert("a", 10);
  m.insert("b", 20);
  m.insert("a", 5);  // replaced, now most recently used
  EXPECT_EQ(m.size(), 25);
  m.remove("zz");
  EXPECT_EQ(m.size(), 25);
  m.insert("c", 30);
  m.promote("b");
  m.promote("zz");
  using E = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(m.entries(), (E{{"a", 5}, {"c", 30}, {"b", 20}}));
  EXPECT_TRUE(m.take_over_quota(55).empty());  // equal to the quota evicts nothing
  EXPECT_EQ(m.take_over_quota(54), (E{{"a", 5}}));
  EXPECT_EQ(m.take_over_quota(0), (E{{"c", 30}, {"b", 20}}));
  EXPECT_EQ(m.size(), 0);
}

TEST_F(CacheTest, LookupAndStoreCountEveryOutcome) {
  auto cache = make(MiB, 0, 0);
  auto miss = run(cache->get_block(kKey, 0, 0));
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().message(), "path not found");
  EXPECT_EQ(metrics->lines(),
            (std::vector<std::string>{
                "counter qelclient.open.file.failed 1 bucket=bkt;",
                "counter qelclient.cache.request.count 1 bucket=bkt;result=miss;"}));
  metrics->clear();

  auto bad_start = run(cache->get_block(kKey, 1, MiB + 1));
  ASSERT_FALSE(bad_start);
  EXPECT_EQ(bad_start.error().message(), "invalid block start");
  EXPECT_EQ(metrics->lines(),
            (std::vector<std::string>{
                "counter qelclient.cache.request.count 1 bucket=bkt;result=error;"}));
  EXPECT_EQ(run(cache->put_block(kKey, bytes_of("x"), 1, MiB + 1)).error().message(),
            "invalid block start");

  const std::string full(MiB, 'f');
  EXPECT_EQ(run(cache->put_block(kKey, bytes_of(full + "!"), 0, 0)).error().message(),
            "invalid block content");
  auto put = run(cache->put_block(kKey, bytes_of(full), 0, 0));
  ASSERT_TRUE(put && *put);
  EXPECT_EQ(cache->meta().size(), MiB);
  metrics->clear();
  auto hit = run(cache->get_block(kKey, 0, 0));
  ASSERT_TRUE(hit) << hit.error().error();
  EXPECT_EQ(hit->data.view(), full);
  EXPECT_EQ(hit->header.bucket, "bkt");
  EXPECT_EQ(hit->header.key, "dir/obj.bin");
  EXPECT_EQ(
      metrics->lines(),
      (std::vector<std::string>{"counter qelclient.cache.request.count 1 bucket=bkt;result=hit;"}));

  // A second store of the block replaces the file and the index entry's length.
  ASSERT_TRUE(run(cache->put_block(kKey, bytes_of("short"), 0, 0)));
  EXPECT_EQ(cache->meta().size(), 5);
  EXPECT_EQ(run(cache->get_block(kKey, 0, 0))->data.view(), "short");

  // A folder at the block path.
  fs::create_directories(cache->get_path(kKey, 4));
  auto dir = run(cache->put_block(kKey, bytes_of("x"), 4, 4 * MiB));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "[" + cache->get_path(kKey, 4) + "] is a directory");

  ASSERT_TRUE(run(cache->clean_cache()));
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(CacheTest, ExpiredBlocksAreRemovedAndCountedInvalid) {
  auto cache = make(MiB, 10, 0);
  ASSERT_TRUE(run(cache->put_block(kKey, bytes_of("data"), 2, 2 * MiB)));
  const std::string path = cache->get_path(kKey, 2);
  clock = *CacheTime::from_civil(2024, 6, 1, 0, 0, 10);
  EXPECT_TRUE(run(cache->get_block(kKey, 2, 2 * MiB)));
  clock = *CacheTime::from_civil(2024, 6, 1, 0, 0, 10, 1);
  metrics->clear();
  auto expired = run(cache->get_block(kKey, 2, 2 * MiB));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message(), "cache expired");
  EXPECT_EQ(metrics->lines(),
            (std::vector<std::string>{
                "counter qelclient.cache.request.count 1 bucket=bkt;result=invalid;"}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(cache->meta().size(), 0);
  // The block is stored again and lives for another 10 seconds from now.
  ASSERT_TRUE(run(cache->put_block(kKey, bytes_of("data"), 2, 2 * MiB)));
  EXPECT_TRUE(run(cache->get_block(kKey, 2, 2 * MiB)));
}

// Every kind of damaged file is removed, forgotten by the index and counted as an error, and no
// damaged length makes the lookup reserve more than a block.
TEST_F(CacheTest, DamagedFilesAreRemovedBeforeAnythingLargeIsReserved) {
  auto cache = make(MiB, 0, 0);
  const std::string data = "0123456789abcdef";
  ASSERT_TRUE(run(cache->put_block(kKey, bytes_of(data), 1, MiB)));
  const std::string path = cache->get_path(kKey, 1);
  const std::string good = read_file(path);
  auto be64 = [](std::uint64_t v) {
    std::string s(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v);
    return s;
  };
  // A valid header of a block longer than the block size, with its data.
  const std::string big(MiB + 1, 'b');
  const BlockHeader big_header =
      BlockHeader::make(1, MiB, "bkt", kKey.key, kKey.etag, CacheTime::no_time(),
                        qel_platform::crc32(big), 0, big.size(), CacheTime::now());
  const auto big_bytes = big_header.serialize();
  const std::string big_file = be64(60) + std::string(big_bytes.begin(), big_bytes.end()) + big;
  // The key's file stored at another key's path.
  CacheKey other = kKey;
  other.bucket = "other";
  ASSERT_TRUE(run(cache->put_block(other, bytes_of(data), 1, MiB)));
  const std::string foreign = read_file(cache->get_path(other, 1));

  struct Case {
    const char* name;
    std::string file;
    const char* message;
    bool read_failure;
  };
  std::string flipped = good;
  flipped.back() ^= 1;
  std::string bad_crc = good;
  bad_crc[8 + 57] ^= 1;
  std::string huge_len = good;
  huge_len.replace(8 + 44, 8, be64(std::uint64_t{1} << 60));
  const Case cases[] = {
      {"shorter than the prefix", good.substr(0, 5), "failed to fill whole buffer", true},
      {"prefix 59", be64(59) + good.substr(8, 59), "invalid input", false},
      {"prefix beyond the file", be64(std::uint64_t{1} << 62) + good.substr(8),
       "failed to fill whole buffer", true},
      {"one byte after the data", good + "x", "data len mismatch", false},
      {"data cut short", good.substr(0, good.size() - 1), "data len mismatch", false},
      {"huge data length", huge_len, "data len mismatch", false},
      {"data longer than a block", big_file, "invalid block content", false},
      {"data flipped", flipped, "checksum mismatch", false},
      {"header checksum flipped", bad_crc, "checksum mismatch", false},
      {"another bucket's block", foreign, "field mismatch", false},
  };
  for (const auto& c : cases) {
    write_file(path, c.file);
    cache->meta().insert(path, 16);
    metrics->clear();
    auto r = run(cache->get_block(kKey, 1, MiB));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
    for (auto& [p, len] : cache->meta().entries()) EXPECT_NE(p, path) << c.name;
    EXPECT_EQ(count("counter qelclient.read.file.failed 1 bucket=bkt;"), c.read_failure ? 1u : 0u)
        << c.name;
    EXPECT_EQ(count("counter qelclient.cache.request.count 1 bucket=bkt;result=error;"), 1u)
        << c.name;
  }
  // A longer header length prefix still parses when its first 60 bytes are valid.
  write_file(path, be64(61) + good.substr(8, 60) + "?" + data);
  auto longer = run(cache->get_block(kKey, 1, MiB));
  ASSERT_TRUE(longer) << longer.error().error();
  EXPECT_EQ(longer->data.view(), data);
}

TEST_F(CacheTest, EvictionKeepsTheQuotaInLeastRecentlyUsedOrder) {
  const std::string block(MiB, 'a');
  {
    // Quota 1 byte: every store first evicts all that is indexed.
    auto cache = make(MiB, 0, 1);
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(run(cache->put_block(kKey, bytes_of(block), i, i * MiB)));
    EXPECT_EQ(cache->meta().entries().size(), 1u);
    EXPECT_EQ(cache->meta().entries()[0].first, cache->get_path(kKey, 2));
    EXPECT_FALSE(fs::exists(cache->get_path(kKey, 0)));
    EXPECT_FALSE(fs::exists(cache->get_path(kKey, 1)));
  }
  ASSERT_TRUE(run(make(MiB, 0, 0)->clean_cache()));
  auto cache = make(MiB, 0, 2 * MiB);
  ASSERT_TRUE(run(cache->put_block(kKey, bytes_of(block), 0, 0)));
  ASSERT_TRUE(run(cache->put_block(kKey, bytes_of(block), 1, MiB)));
  ASSERT_TRUE(run(cache->get_block(kKey, 0, 0)));  // block 0 is now the newest
  ASSERT_TRUE(
      run(cache->put_block(kKey, bytes_of(block), 2, 2 * MiB)));  // total equal to the quota
  EXPECT_TRUE(fs::exists(cache->get_path(kKey, 1)));
  ASSERT_TRUE(run(cache->put_block(kKey, bytes_of(block), 3, 3 * MiB)));
  EXPECT_FALSE(fs::exists(cache->get_path(kKey, 1)));
  EXPECT_TRUE(fs::exists(cache->get_path(kKey, 0)));
  EXPECT_EQ(run(cache->get_size()), 3 * MiB);
}

TEST_F(CacheTest, FailedEvictionKeepsTheRestAndFailsTheStore) {
  auto cache = make(MiB, 0, 1);
  fs::create_directories(folder + "/x");
  for (int i = 1; i <= 3; ++i) {
    write_file(folder + "/x/" + std::to_string(i), "y");
    cache->meta().insert(folder + "/x/" + std::to_string(i), i);
  }
  fs::remove(folder + "/x/2");
  auto r = run(cache->put_block(kKey, bytes_of("new"), 0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "try to remove cache path failed: No such file or directory");
  EXPECT_FALSE(fs::exists(folder + "/x/1"));
  EXPECT_TRUE(fs::exists(folder + "/x/3"));
  using E = std::vector<std::pair<std::string, std::int64_t>>;
  EXPECT_EQ(cache->meta().entries(), (E{{folder + "/x/3", 3}, {folder + "/x/2", 2}}));
  EXPECT_EQ(cache->meta().size(), 5);
  EXPECT_EQ(count("counter qelclient.delete.file.failed 1 bucket=bkt;"), 1u);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_FALSE(fs::exists(cache->get_path(kKey, 0)));
}

// While a store of a block is in progress, a second store of it writes nothing and a lookup waits
// for it and then finds the block.
TEST_F(CacheTest, LoadsOfOneBlockAreDeduplicated) {
  auto cache = make(MiB, 0, 0);
  const std::string path = cache->get_path(kKey, 5);
  DedupItem& shard = cache->dedup_map().choose(path);
  auto rt = shared_test_runtime();
  // Holding the shard's lock keeps the first store from moving its file into place.
  auto hold = rt->block_on(shard.lock.write());
  ASSERT_TRUE(hold);
  auto first = rt->spawn(cache->put_block(kKey, bytes_of("first"), 5, 5 * MiB));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!shard.check(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(shard.check(path));

  auto second = run(cache->put_block(kKey, bytes_of("second"), 5, 5 * MiB));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  // The lookup misses the file and takes hold of the store's wake-up (one more owner of it): from
  // then on it waits for the store or opens the file again, so the store may finish. Its miss
  // counter alone comes before it looks for the store, which may be gone by then.
  const auto loading = shard.check(path);
  ASSERT_TRUE(loading);
  const long owners = loading.use_count();
  auto lookup = rt->spawn(cache->get_block(kKey, 5, 5 * MiB));
  while (loading.use_count() == owners && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_GT(loading.use_count(), owners) << "the lookup never waited for the store";
  EXPECT_EQ(count("counter qelclient.open.file.failed 1 bucket=bkt;"), 1u);
  hold->unlock();
  auto stored = first.join_blocking();
  ASSERT_TRUE(stored && *stored && **stored);
  auto found = lookup.join_blocking();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->data.view(), "first");
  EXPECT_EQ(count("counter qelclient.cache.request.count 1 bucket=bkt;result=hit;"), 1u);
  EXPECT_FALSE(shard.check(path));
  EXPECT_TRUE(temp_files().empty());
}

// A store whose rename fails removes its temporary file, counts the failure and leaves the index
// as it was.
TEST_F(CacheTest, FailedRenameLeavesNoTemporaryFile) {
  auto cache = make(MiB, 0, 0);
  const std::string path = cache->get_path(kKey, 6);
  DedupItem& shard = cache->dedup_map().choose(path);
  auto rt = shared_test_runtime();
  auto hold = rt->block_on(shard.lock.write());
  ASSERT_TRUE(hold);
  auto put = rt->spawn(cache->put_block(kKey, bytes_of("block"), 6, 6 * MiB));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!shard.check(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(shard.check(path));
  // A folder that is not empty appears at the block path meanwhile.
  fs::create_directories(path + "/inside");
  hold->unlock();
  auto r = put.join_blocking();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "Is a directory");
  EXPECT_EQ(count("counter qelclient.rename.file.failed 1 bucket=bkt;"), 1u);
  EXPECT_TRUE(temp_files().empty());
  EXPECT_EQ(cache->meta().size(), 0);
  EXPECT_FALSE(shard.check(path));
}

// What the cache makes is its owner's alone whatever the umask: the cache folder and the two
// folders of an object get 0700, block files (their temporary files renamed) 0600; the folder
// above, the caller's, keeps its mode.
TEST_F(CacheTest, FoldersAndBlockFilesItMakesAreTheOwnersAlone) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(folder);
    fs::permissions(base, fs::perms(0755));
    testing::UmaskScope umask(mask);
    auto cache = make(MiB, 0, 0);
    ASSERT_TRUE(run(cache->put_block(kKey, bytes_of("block"), 0, 0)));
    const fs::path block = cache->get_path(kKey, 0);
    const struct {
      fs::path path;
      int mode;
    } expected[] = {{base, 0755},
                    {folder, 0700},
                    {block.parent_path().parent_path(), 0700},
                    {block.parent_path(), 0700},
                    {block, 0600}};
    for (const auto& e : expected) EXPECT_EQ(testing::mode_of(e.path), e.mode) << e.path;
  }
}

// A link planted at an object's folder fails the store as a full disk would (counted, no
// temporary file left) and nothing reaches its target; one planted at a block file's name is
// replaced by the block, its target untouched.
TEST_F(CacheTest, PlantedLinksSendNothingToTheirTargets) {
  auto cache = make(MiB, 0, 0);
  const fs::path block = cache->get_path(kKey, 0);
  const fs::path target = base / "target";
  const struct {
    const char* what;
    fs::path link;
  } cases[] = {{"object folder", block.parent_path()},
               {"first folder", block.parent_path().parent_path()},
               {"block file", block}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder);
    fs::remove_all(target);
    fs::create_directories(target);
    fs::create_directories(c.link.parent_path());
    const bool at_file = c.link == block;
    if (at_file) {
      write_file((target / "file").string(), "theirs");
      fs::create_symlink(target / "file", c.link);
    } else {
      fs::create_directory_symlink(target, c.link);
    }
    metrics->clear();
    auto put = run(cache->put_block(kKey, bytes_of("block"), 0, 0));
    EXPECT_TRUE(temp_files().empty());
    if (at_file) {
      ASSERT_TRUE(put && *put);
      EXPECT_EQ(read_file((target / "file").string()), "theirs");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(block)));
      EXPECT_EQ(run(cache->get_block(kKey, 0, 0))->data.view(), "block");
      continue;
    }
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), std::system_category().message(ELOOP));
    EXPECT_EQ(count("counter qelclient.create.file.failed 1 bucket=bkt;"), 1u);
    EXPECT_TRUE(testing::is_empty_folder(target));
    EXPECT_EQ(cache->meta().size(), 0);
  }
}

}  // namespace
}  // namespace qelnativeclient_core::cache
