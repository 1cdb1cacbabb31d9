#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/common.hpp"

namespace qelnativeclient_core {
namespace {

struct Opened {
  std::string bucket, key;
  std::optional<std::string> etag;
  std::optional<std::int64_t> size;
  std::optional<std::uint64_t> crc64;
  bool preload, fixed, sliding;
  std::optional<std::int64_t> part;
};

// Read stream stand-in: keeps the permit its first fetch task received.
struct FakeStream {
  std::string key;
  std::shared_ptr<std::vector<OwnedPermit>> held;
  asio::awaitable<void> trigger_first_fetch_task(FirstFetchPermit p) {
    EXPECT_TRUE(p.has_value());
    EXPECT_EQ(p->first, nullptr);
    EXPECT_TRUE(p->second.has_value());
    held->push_back(std::move(*p->second));
    co_return;
  }
};

struct FakeClient {
  std::vector<Opened> opened;
  std::shared_ptr<std::vector<OwnedPermit>> held = std::make_shared<std::vector<OwnedPermit>>();
  asio::awaitable<std::unique_ptr<FakeStream>> async_get_object(
      std::string bucket, std::string key, std::optional<std::string> etag,
      std::optional<std::int64_t> size, std::optional<std::uint64_t> crc64, bool preload,
      bool fixed, bool sliding, std::optional<std::int64_t> part, std::optional<SSEType>) {
    opened.push_back({bucket, key, etag, size, crc64, preload, fixed, sliding, part});
    co_return std::make_unique<FakeStream>(FakeStream{key, held});
  }
};

QelObject obj(std::string key, std::int64_t size) {
  return QelObject::create("listed", key, size, size >= 0 ? "e-" + key : "", size >= 0 ? 77 : 0,
                           std::nullopt, "", kStorageClassNone);
}

class ListingPrefetch : public ::testing::Test {
 protected:
  void SetUp() override {
    rt = qel_platform::Runtime::create(qel_platform::RuntimeOptions{.worker_threads = 2}).value();
  }
  std::shared_ptr<qel_platform::Runtime> rt;
};

TEST_F(ListingPrefetch, BatchLimitedByFreePermits) {
  auto sem = TokenAcquirer::create(2);
  auto client = std::make_shared<FakeClient>();
  auto first = sem->try_acquire();
  ASSERT_TRUE(first);
  std::deque<QelObject> objects{obj("a", 5), obj("b", -1), obj("c", 0), obj("d", 1), obj("e", 2)};
  auto result = rt->block_on(split_objects(std::move(*first), sem, objects, client, std::nullopt,
                                           std::optional<std::int64_t>(1024), true, false))
                    .value()
                    .value();
  ASSERT_EQ(result.first.size(), 2u);  // one free permit besides the first one
  EXPECT_EQ(result.first[0].key, "a");
  EXPECT_EQ(result.first[1].key, "b");
  EXPECT_EQ(result.second.size(), 2u);
  EXPECT_EQ(objects.size(), 3u);
  EXPECT_EQ(objects.front().key, "c");
  ASSERT_EQ(client->opened.size(), 2u);
  const Opened& a = client->opened[0];
  EXPECT_EQ(a.bucket, "listed");
  EXPECT_EQ(a.etag, std::optional<std::string>("e-a"));
  EXPECT_EQ(a.size, std::optional<std::int64_t>(5));
  EXPECT_EQ(a.crc64, std::optional<std::uint64_t>(77));
  EXPECT_FALSE(a.preload);
  EXPECT_TRUE(a.fixed);
  EXPECT_FALSE(a.sliding);
  EXPECT_EQ(a.part, std::optional<std::int64_t>(1024));
  // Listed without a size: the stream finds etag, size and CRC-64 itself.
  const Opened& b = client->opened[1];
  EXPECT_FALSE(b.etag || b.size || b.crc64);
  // The first fetch tasks hold both permits; none is free.
  EXPECT_EQ(client->held->size(), 2u);
  EXPECT_EQ(sem->available_permits(), 0u);
  client->held->clear();
  EXPECT_EQ(sem->available_permits(), 2u);
}

TEST_F(ListingPrefetch, SizeZeroKeepsEtagAndCrcAndBucketOverride) {
  auto sem = TokenAcquirer::create(4);
  auto client = std::make_shared<FakeClient>();
  std::deque<QelObject> objects{obj("z", 0)};
  auto result =
      rt->block_on(split_objects(std::move(*sem->try_acquire()), sem, objects, client,
                                 std::optional<std::string>("other"), std::nullopt, false, true))
          .value()
          .value();
  ASSERT_EQ(client->opened.size(), 1u);
  EXPECT_EQ(client->opened[0].bucket, "other");
  EXPECT_EQ(client->opened[0].size, std::optional<std::int64_t>(0));
  EXPECT_EQ(client->opened[0].etag, std::optional<std::string>("e-z"));
  EXPECT_EQ(client->opened[0].crc64, std::optional<std::uint64_t>(77));
  EXPECT_TRUE(objects.empty());
  EXPECT_EQ(sem->available_permits(), 3u);  // only the stream's permit is held
}

TEST_F(ListingPrefetch, EmptyPageReleasesTheFirstPermit) {
  auto sem = TokenAcquirer::create(1);
  auto client = std::make_shared<FakeClient>();
  std::deque<QelObject> objects;
  auto result = rt->block_on(split_objects(std::move(*sem->try_acquire()), sem, objects, client,
                                           std::nullopt, std::nullopt, false, false))
                    .value()
                    .value();
  EXPECT_TRUE(result.first.empty());
  EXPECT_TRUE(result.second.empty());
  EXPECT_EQ(sem->available_permits(), 1u);
}

}  // namespace
}  // namespace qelnativeclient_core
