#include <gtest/gtest.h>

#include <qel_platform/bytes.hpp>
#include <qel_platform/crc64.hpp>
#include <thread>
#include <vector>

using qel_platform::Bytes;
using qel_platform::BytesMut;

namespace {

TEST(Bytes, FreezeSliceAndSplitShareStorageWithoutCopying) {
  auto m = BytesMut::with_capacity(64);
  m.append(std::string_view("hello, world"));
  const std::uint8_t* base = m.data();
  Bytes b = std::move(m).freeze();
  EXPECT_EQ(b.data(), base);
  EXPECT_EQ(b.view(), "hello, world");

  Bytes s = b.slice(7, 100);  // end clamped
  EXPECT_EQ(s.view(), "world");
  EXPECT_EQ(s.data(), base + 7);

  Bytes rest = b;
  Bytes head = rest.split_to(5);
  EXPECT_EQ(head.view(), "hello");
  EXPECT_EQ(rest.view(), ", world");
  EXPECT_EQ(rest.data(), base + 5);
  Bytes tail = rest.split_off(2);
  EXPECT_EQ(rest.view(), ", ");
  EXPECT_EQ(tail.view(), "world");
  EXPECT_EQ(head.split_to(99).view(), "hello");  // whole view
  EXPECT_TRUE(head.empty());
  EXPECT_EQ(b.view(), "hello, world") << "splitting a copy changed the original";
  EXPECT_EQ(b.use_count(), 5);
}

TEST(Bytes, StorageIsReclaimedOnlyByTheLastHolder) {
  auto m = BytesMut::with_capacity(4096);
  m.resize(100);
  const std::uint8_t* base = m.data();
  Bytes b = std::move(m).freeze();
  Bytes half = b.split_to(50);
  EXPECT_FALSE(b.try_reclaim().has_value());
  EXPECT_EQ(b.size(), 50u) << "a failed reclaim must leave the view unchanged";
  half = Bytes();
  auto back = b.try_reclaim();
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(back->size(), 0u);
  EXPECT_EQ(back->capacity(), 4096u);
  EXPECT_EQ(back->data(), base);
}

// Copies dropped on other threads: exactly one holder ends up reclaiming.
TEST(Bytes, ConcurrentDropsLeaveOneOwner) {
  for (int round = 0; round < 50; ++round) {
    Bytes b = BytesMut::copy_from(std::string_view("abcdefgh")).freeze();
    std::vector<Bytes> copies;
    for (int i = 0; i < 4; ++i) copies.push_back(b.slice(i, i + 2));
    std::vector<std::thread> ts;
    for (auto& c : copies)
      ts.emplace_back([c = std::move(c)]() mutable { EXPECT_EQ(c.size(), 2u); });
    for (auto& t : ts) t.join();
    EXPECT_TRUE(b.try_reclaim().has_value());
  }
}

// Recycled storage goes back, emptied with its capacity kept, when the last
// holder (a slice here) lets go; never while a holder remains.
TEST(Bytes, RecycledStorageReturnsWhenTheLastHolderDrops) {
  std::vector<std::vector<std::uint8_t>> returned;
  auto recycle = std::make_shared<std::function<void(std::vector<std::uint8_t>)>>(
      [&](std::vector<std::uint8_t> v) { returned.push_back(std::move(v)); });
  auto m = BytesMut::with_capacity(1024);
  m.append(std::string_view("hello world"));
  const auto* base = m.data();
  Bytes b = std::move(m).freeze_recycled(recycle);
  EXPECT_EQ(b.view(), "hello world");
  Bytes tail = b.slice(6, 11);
  b = Bytes();
  EXPECT_TRUE(returned.empty());
  EXPECT_EQ(tail.view(), "world");
  tail = Bytes();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_TRUE(returned[0].empty());
  EXPECT_EQ(returned[0].capacity(), 1024u);
  EXPECT_EQ(returned[0].data(), base);
}

// A CRC-64 recorded with a frozen buffer belongs to exactly its bytes: a
// slice, a buffer frozen without one and a plain buffer have none.
TEST(Bytes, RecordedCrc64BelongsToTheWholeBuffer) {
  auto recycle = std::make_shared<std::function<void(std::vector<std::uint8_t>)>>(
      [](std::vector<std::uint8_t>) {});
  auto m = BytesMut::with_capacity(64);
  m.append(std::string_view("123456789"));
  Bytes b = std::move(m).freeze_recycled(recycle, qel_platform::crc64("123456789"));
  EXPECT_EQ(b.crc64(), 0x995dc9bbdf1939faull);
  EXPECT_EQ(b.slice(0, b.size()).crc64(), b.crc64());
  EXPECT_EQ(b.slice(0, 4).crc64(), std::nullopt);
  EXPECT_EQ(b.slice(1, 9).crc64(), std::nullopt);
  Bytes rest = b;
  EXPECT_EQ(rest.split_to(3).crc64(), std::nullopt);
  EXPECT_EQ(rest.crc64(), std::nullopt);

  auto none = BytesMut::copy_from(std::string_view("abc"));
  EXPECT_EQ(std::move(none).freeze_recycled(recycle).crc64(), std::nullopt);
  EXPECT_EQ(Bytes::copy_from(std::string_view("abc")).crc64(), std::nullopt);
  EXPECT_EQ(Bytes().crc64(), std::nullopt);
  // Without a recycling hook the storage is freed as usual.
  auto alone = BytesMut::copy_from(std::string_view("xyz"));
  EXPECT_EQ(std::move(alone).freeze_recycled(nullptr, 7).crc64(), 7u);
}

}  // namespace
