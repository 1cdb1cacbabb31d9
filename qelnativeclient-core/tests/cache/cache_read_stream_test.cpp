// Read streams of a client with a disk block cache against the object-storage emulator: cold
// reads fetched block-aligned and written back, rereads served from the cache alone (even after
// the object is gone), broken bodies that never leave a short block, and concurrent readers of
// one block sharing one request.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "backends/qel/qel_fixture.hpp"
#include "cache/disk_block_cache.hpp"
#include "qel_platform/crc64.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "test_runtime.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core::testing {
namespace {

namespace fs = std::filesystem;
constexpr std::int64_t MiB = 1048576;

using qel_test::make_data;

struct Request {
  std::string op;
  std::string range;
};

std::vector<Request> object_requests(const std::string& journal) {
  static const std::regex op_re(R"re("op": "(\w+)")re");
  static const std::regex range_re(R"re(\["[Rr]ange", "([^"]*)"\])re");
  std::vector<Request> out;
  std::size_t at = journal.find("\"seq\"");
  while (at != std::string::npos) {
    std::size_t next = journal.find("\"seq\"", at + 5);
    std::string entry =
        journal.substr(at, next == std::string::npos ? std::string::npos : next - at);
    std::smatch m;
    Request r;
    if (std::regex_search(entry, m, op_re)) r.op = m[1];
    if (std::regex_search(entry, m, range_re)) r.range = m[1];
    if (r.op == "GetObject" || r.op == "HeadObject") out.push_back(std::move(r));
    at = next;
  }
  return out;
}

// The ranges of the gets, sorted (tasks of a stream may overlap).
std::vector<std::string> get_ranges(const std::vector<Request>& reqs) {
  std::vector<std::string> out;
  for (const auto& r : reqs)
    if (r.op == "GetObject") out.push_back(r.range);
  std::sort(out.begin(), out.end());
  return out;
}

class CacheReadStream : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(qel_fixture().start()) << "emulator did not start";
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    base = fs::temp_directory_path() /
           ("qel_cache_rs_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    ClientConfig config = qel_fixture().config();
    config.cache_file_config = CacheFileConfig{base.string(), MiB, 0, 0};
    metrics = std::make_shared<RecordingMClient>();
    InnerOptions inner;
    inner.metrics_sink = metrics;
    inner.metrics_report_period = std::chrono::hours(1);
    auto c = shared_test_runtime()->block_on(
        QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    ASSERT_TRUE(c && *c);
    client = std::move(**c);
    disk = std::dynamic_pointer_cast<cache::DiskBlockCache>(client->disk_block_cache);
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->block_size(), MiB);
  }
  void TearDown() override {
    qel_fixture().control(qel_platform::HttpMethod::Delete, "/__emulator__/faults");
    if (client) {
      const std::string folder = disk ? disk->folder() : "";
      client->close(true);
      if (!folder.empty()) {
        EXPECT_FALSE(fs::exists(folder));
      }
    }
    fs::remove_all(base);
  }

  // Stores the object and gives its ETag.
  std::string put(const std::string& key, const std::string& data) {
    auto r = client->put_object_from_buffer(
        qel_fixture().bucket(), key,
        make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(data)}),
        static_cast<std::int64_t>(data.size()), WriteParameters{}, std::nullopt);
    EXPECT_TRUE(r);
    auto head = client->head_object(qel_fixture().bucket(), key, std::nullopt);
    EXPECT_TRUE(head);
    qel_fixture().reset_journal();
    return head ? head->first.etag : "";
  }
  ReadStreamPtr open(const std::string& key, std::optional<std::string> etag = std::nullopt,
                     std::optional<std::int64_t> size = std::nullopt) {
    auto s = client->get_object(qel_fixture().bucket(), key, std::move(etag), size, std::nullopt,
                                false, false, false, std::nullopt, std::nullopt);
    EXPECT_TRUE(s && *s);
    return s ? std::move(*s) : nullptr;
  }
  static QelResult<std::string> read_all(ReadStreamApi& s, std::int64_t step) {
    std::string out;
    for (;;) {
      auto r = s.read(static_cast<std::int64_t>(out.size()), step, false);
      if (!r) return std::unexpected(r.error());
      if (!*r) return out;
      out.append((*r)->view());
    }
  }
  std::vector<Request> take_requests() {
    auto r = object_requests(qel_fixture().journal());
    qel_fixture().reset_journal();
    return r;
  }
  cache::CacheKey key_of(const std::string& key, const std::string& etag) {
    return cache::CacheKey::make(qel_fixture().bucket(), key, etag, cache::CacheTime::no_time());
  }
  std::size_t counted(const std::string& line) {
    auto lines = metrics->lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }

  fs::path base;
  std::shared_ptr<RecordingMClient> metrics;
  QelClient::Ptr client;
  std::shared_ptr<cache::DiskBlockCache> disk;
};

TEST_F(CacheReadStream, ReadsFillTheCacheAndRereadsNeedNoRequest) {
  const std::string data = make_data(10 * MiB + 12345, 1);
  const std::string etag = put("obj", data);
  auto s = open("obj");
  auto all = read_all(*s, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  EXPECT_EQ(s->crc64(), qel_platform::crc64(data));
  auto reqs = take_requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].op, "HeadObject");
  // Every ranged get covers whole blocks (not cut at the object's end); together they fetch each
  // of the 11 blocks once.
  std::vector<std::pair<std::int64_t, std::int64_t>> spans;
  for (const auto& r : get_ranges(reqs)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r, m, std::regex(R"(bytes=(\d+)-(\d+))"))) << r;
    const std::int64_t a = std::stoll(m[1]), b = std::stoll(m[2]);
    EXPECT_EQ(a % MiB, 0) << r;
    EXPECT_EQ((b + 1) % MiB, 0) << r;
    spans.emplace_back(a / MiB, (b + 1) / MiB);
  }
  std::sort(spans.begin(), spans.end());
  std::int64_t next = 0;
  for (auto [first, end] : spans) {
    EXPECT_EQ(first, next);
    next = end;
  }
  EXPECT_EQ(next, 11);
  EXPECT_EQ(shared_test_runtime()->block_on(disk->get_size()).value(),
            static_cast<std::int64_t>(data.size()));

  // A new stream reads every block from the cache: only its head request reaches the service.
  auto t = open("obj");
  auto again = read_all(*t, 300000);
  ASSERT_TRUE(again) << again.error().error();
  EXPECT_TRUE(*again == data);
  reqs = take_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].op, "HeadObject");
  EXPECT_GE(counted("counter qelclient.cache.request.count 1 bucket=cbkt;result=hit;"), 11u);

  // Once the object is gone, a stream that knows its identity still reads it, from the cache.
  ASSERT_TRUE(client->delete_object(qel_fixture().bucket(), "obj", false));
  qel_fixture().reset_journal();
  auto u = open("obj", etag, static_cast<std::int64_t>(data.size()));
  auto cached = read_all(*u, 3 * MiB);
  ASSERT_TRUE(cached) << cached.error().error();
  EXPECT_TRUE(*cached == data);
  EXPECT_TRUE(take_requests().empty());
}

TEST_F(CacheReadStream, FromTheFirstMissingBlockOnTheRangeComesFromTheService) {
  const std::string data = make_data(3 * MiB + 100, 2);
  const std::string etag = put("gap", data);
  auto s = open("gap", etag, static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(read_all(*s, MiB));
  // Tasks [0, 1 MiB) and [1 MiB, end): blocks 0, then 1 to 3.
  EXPECT_EQ(get_ranges(take_requests()),
            (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-4194303"}));
  ASSERT_TRUE(fs::remove(disk->get_path(key_of("gap", etag), 2)));
  auto t = open("gap", etag, static_cast<std::int64_t>(data.size()));
  auto all = read_all(*t, 700000);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  // Block 1 from the cache, then one get from block 2 to the task's last block.
  EXPECT_EQ(get_ranges(take_requests()), (std::vector<std::string>{"bytes=2097152-4194303"}));
  auto u = open("gap", etag, static_cast<std::int64_t>(data.size()));
  ASSERT_TRUE(read_all(*u, MiB));
  EXPECT_TRUE(take_requests().empty());
}

// A range that starts and ends inside blocks: its blocks are fetched whole and only the range's
// bytes are delivered, cold and from the cache.
TEST_F(CacheReadStream, UnalignedRangesDeliverOnlyTheirBytes) {
  const std::string data = make_data(3 * MiB, 5);
  const std::string etag = put("mid", data);
  const std::int64_t at = 1572864;
  for (int round = 0; round < 2; ++round) {
    auto s = open("mid", etag, static_cast<std::int64_t>(data.size()));
    auto r = s->read(at, MiB, false);
    ASSERT_TRUE(r && *r) << round;
    EXPECT_TRUE((*r)->view() == std::string_view(data).substr(at, MiB)) << round;
    // The first round fetches blocks 1 and 2 in one get; the second finds them cached.
    EXPECT_EQ(get_ranges(take_requests()), round == 0
                                               ? std::vector<std::string>{"bytes=1048576-3145727"}
                                               : std::vector<std::string>{})
        << round;
  }
}

// Small and empty objects, and a cached block shorter than the object's block (fetched again
// and replaced).
TEST_F(CacheReadStream, ShortObjectsAndShortCachedBlocks) {
  const std::string small = make_data(1000, 6);
  put("small", small);
  auto s = open("small");
  auto all = read_all(*s, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == small);
  EXPECT_EQ(get_ranges(take_requests()), (std::vector<std::string>{"bytes=0-1048575"}));

  put("empty", "");
  auto e = open("empty");
  auto none = read_all(*e, MiB);
  ASSERT_TRUE(none) << none.error().error();
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(get_ranges(take_requests()).empty());

  const std::string data = make_data(2 * MiB, 7);
  const std::string etag = put("cut", data);
  auto stored = shared_test_runtime()->block_on(disk->put_block(
      key_of("cut", etag), qel_platform::Bytes::copy_from(std::string_view(data).substr(0, 1000)),
      0, 0));
  ASSERT_TRUE(stored && *stored);
  auto c = open("cut", etag, static_cast<std::int64_t>(data.size()));
  all = read_all(*c, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  EXPECT_EQ(get_ranges(take_requests()),
            (std::vector<std::string>{"bytes=0-1048575", "bytes=1048576-2097151"}));
  auto block = shared_test_runtime()->block_on(disk->get_block(key_of("cut", etag), 0, 0));
  ASSERT_TRUE(block && *block);
  EXPECT_EQ((*block)->data.size(), static_cast<std::size_t>(MiB));
}

TEST_F(CacheReadStream, BrokenBodiesFailTheReadAndLeaveNoShortBlock) {
  const std::string data = make_data(MiB, 3);
  const std::string etag = put("body", data);
  for (const char* f : {R"({"op": "GetObject", "action": "drop_during_body", "cut": 300000})",
                        R"({"op": "GetObject", "action": "short_body", "cut": 300000})"}) {
    qel_fixture().add_fault(f);
    auto s = open("body", etag, MiB);
    auto r = read_all(*s, MiB);
    ASSERT_FALSE(r) << f;
    EXPECT_EQ(r.error().message().rfind("read object [body] failed, ", 0), 0u)
        << r.error().message();
    auto block = shared_test_runtime()->block_on(disk->get_block(key_of("body", etag), 0, 0));
    ASSERT_TRUE(block);
    ASSERT_FALSE(*block) << f;
    EXPECT_EQ(block->error().message(), "path not found") << f;
  }
  // A body failing before its first byte is asked again, up to three times.
  qel_fixture().add_fault(
      R"({"op": "GetObject", "action": "drop_during_body", "cut": 0, "times": 3})");
  take_requests();
  auto s = open("body", etag, MiB);
  auto all = read_all(*s, MiB);
  ASSERT_TRUE(all) << all.error().error();
  EXPECT_TRUE(*all == data);
  EXPECT_EQ(get_ranges(take_requests()), std::vector<std::string>(4, "bytes=0-1048575"));
  qel_fixture().add_fault(
      R"({"op": "GetObject", "action": "drop_during_body", "cut": 0, "times": 4})");
  ASSERT_TRUE(fs::remove(disk->get_path(key_of("body", etag), 0)));
  auto t = open("body", etag, MiB);
  auto failed = read_all(*t, MiB);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("read object [body] failed, ", 0), 0u)
      << failed.error().message();
}

// Behind a server that ignores If-Match, blocks fetched after the object changed come from its new
// version: the answer's other ETag fails the read as the failed condition does, and no block of
// the new version is cached under the old version's key.
TEST_F(CacheReadStream, AnswersOfAnotherVersionFailTheReadAndAreNotCached) {
  const std::string v1 = make_data(3 * MiB, 5);
  const std::string etag = put("changing", v1);
  auto s = open("changing");
  auto first = s->read(0, MiB, false);
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().error());
  EXPECT_TRUE((*first)->view() == std::string_view(v1).substr(0, MiB));
  EXPECT_NE(put("changing", make_data(3 * MiB, 6)), etag);
  qel_fixture().add_fault(
      R"({"op": "GetObject", "action": "ignore_if_match", "key": "changing", "times": null})");
  auto rest = s->read(MiB, 2 * MiB, false);
  ASSERT_FALSE(rest) << "read on without error";
  const auto* server = rest.error().as_server_error();
  ASSERT_NE(server, nullptr) << rest.error().error();
  EXPECT_EQ(server->status_code, 412) << rest.error().error();
  EXPECT_EQ(s->etag(), etag);
  for (std::int64_t block : {1, 2}) {
    auto cached =
        shared_test_runtime()->block_on(disk->get_block(key_of("changing", etag), block, 0));
    ASSERT_TRUE(cached);
    EXPECT_FALSE(*cached) << "block " << block << " of the new version cached as the old one";
  }
}

// While one reader's store of a block is in progress, another reader of that block waits for it
// and takes it from the cache: one request for both.
TEST_F(CacheReadStream, ConcurrentReadersOfOneBlockMakeOneRequest) {
  const std::string data = make_data(MiB, 4);
  const std::string etag = put("shared", data);
  const std::string path = disk->get_path(key_of("shared", etag), 0);
  cache::DedupItem& shard = disk->dedup_map().choose(path);
  auto hold = shared_test_runtime()->block_on(shard.lock.write());
  ASSERT_TRUE(hold);

  QelResult<std::string> first = std::unexpected(new_qel_error("not run"));
  QelResult<std::string> second = std::unexpected(new_qel_error("not run"));
  auto a = open("shared", etag, MiB);
  std::thread ta([&] { first = read_all(*a, MiB); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!shard.check(path) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_TRUE(shard.check(path));
  auto b = open("shared", etag, MiB);
  std::thread tb([&] { second = read_all(*b, MiB); });
  // Both lookups missed the file; the second one now waits for the first reader's store.
  const std::string missed = "counter qelclient.open.file.failed 1 bucket=cbkt;";
  while (counted(missed) < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(counted(missed), 2u);
  hold->unlock();
  ta.join();
  tb.join();
  ASSERT_TRUE(first) << first.error().error();
  ASSERT_TRUE(second) << second.error().error();
  EXPECT_TRUE(*first == data);
  EXPECT_TRUE(*second == data);
  EXPECT_EQ(get_ranges(take_requests()), (std::vector<std::string>{"bytes=0-1048575"}));
}

}  // namespace
}  // namespace qelnativeclient_core::testing
