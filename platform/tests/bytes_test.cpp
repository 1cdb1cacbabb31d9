#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <qel_platform/bytes.hpp>
#include <qel_platform/crc64.hpp>
#include <thread>
#include <vector>

using qel_platform::Bytes;
using qel_platform::BytesFiller;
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
  Bytes ahead = b;
  ahead.advance(7);
  EXPECT_EQ(ahead.view(), "world");
  EXPECT_EQ(ahead.data(), base + 7);
  ahead.advance(99);  // clamped
  EXPECT_TRUE(ahead.empty());
  EXPECT_EQ(b.view(), "hello, world") << "splitting a copy changed the original";
  EXPECT_EQ(b.use_count(), 6);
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
  Bytes moved = b;
  moved.advance(0);
  EXPECT_EQ(moved.crc64(), b.crc64()) << "advancing by nothing keeps the whole buffer";
  moved.advance(1);
  EXPECT_EQ(moved.crc64(), std::nullopt);

  auto none = BytesMut::copy_from(std::string_view("abc"));
  EXPECT_EQ(std::move(none).freeze_recycled(recycle).crc64(), std::nullopt);
  EXPECT_EQ(Bytes::copy_from(std::string_view("abc")).crc64(), std::nullopt);
  EXPECT_EQ(Bytes().crc64(), std::nullopt);
  // Without a recycling hook the storage is freed as usual.
  auto alone = BytesMut::copy_from(std::string_view("xyz"));
  EXPECT_EQ(std::move(alone).freeze_recycled(nullptr, 7).crc64(), 7u);
}

// Views join only when the second starts in the same storage exactly where
// the first ends; a CRC-64 both carry is combined, one either lacks is gone.
TEST(Bytes, JoinsOnlyViewsThatFollowEachOtherInOneStorage) {
  using qel_platform::crc64;
  BytesFiller f(BytesMut::with_capacity(64), nullptr);
  f.append("0123");
  Bytes a = f.hand_out(crc64("0123"));
  f.append("4567");
  Bytes b = f.hand_out(crc64("4567"));
  f.append("89");
  Bytes c = f.hand_out();
  Bytes other = Bytes::copy_from(std::string_view("4567"));
  struct Case {
    const char* what;
    Bytes first, second;
    bool joins;
    std::string_view view;
    std::optional<std::uint64_t> crc;
  };
  for (const auto& [what, first, second, joins, view, crc] : std::vector<Case>{
           {"slices in order", a, b, true, "01234567", crc64("01234567")},
           {"a slice without a CRC", b, c, true, "456789", std::nullopt},
           {"slices in the wrong order", b, a, false, "4567", crc64("4567")},
           {"a gap between them", a, c, false, "0123", crc64("0123")},
           {"overlapping", a, a.slice(2, 4), false, "0123", crc64("0123")},
           {"the same bytes in other storage", a, other, false, "0123", crc64("0123")},
           {"an empty second", a, Bytes(), true, "0123", crc64("0123")},
           {"an empty first", Bytes(), b, true, "4567", crc64("4567")},
       }) {
    SCOPED_TRACE(what);
    Bytes joined = first;
    EXPECT_EQ(joined.try_join(second), joins);
    EXPECT_EQ(joined.view(), view);
    EXPECT_EQ(joined.crc64(), crc);
  }
  // The halves of a split join back into the same view.
  Bytes whole = a;
  Bytes tail = whole.split_off(1);
  EXPECT_TRUE(whole.try_join(tail));
  EXPECT_EQ(whole.data(), a.data());
  EXPECT_EQ(whole.view(), "0123");
}

// A filler hands out what was written since the last slice; writing on never
// moves or changes the slices, never goes past the capacity, and the storage
// goes back once the filler and every slice have let it go.
TEST(Bytes, FillerHandsOutSlicesOfOneStorage) {
  std::vector<std::vector<std::uint8_t>> returned;
  auto recycle = std::make_shared<std::function<void(std::vector<std::uint8_t>)>>(
      [&](std::vector<std::uint8_t> v) { returned.push_back(std::move(v)); });
  auto storage = BytesMut::with_capacity(10);
  storage.append(std::string_view("stale"));
  BytesFiller f(std::move(storage), recycle);
  EXPECT_EQ(f.filled(), 0u);  // emptied first
  EXPECT_TRUE(f.hand_out().empty());
  f.append("abcd");
  const std::uint8_t* base = f.pending_data();
  Bytes first = f.hand_out();
  f.append("efghijklmn");  // cut at the capacity
  EXPECT_EQ(f.room(), 0u);
  EXPECT_EQ(f.pending(), 6u);
  Bytes second = f.hand_out();
  EXPECT_EQ(first.view(), "abcd");
  EXPECT_EQ(first.data(), base);
  EXPECT_EQ(second.view(), "efghij");
  EXPECT_EQ(second.data(), base + 4);
  f.reset();
  first = Bytes();
  EXPECT_TRUE(returned.empty());
  second = Bytes();
  ASSERT_EQ(returned.size(), 1u);
  EXPECT_EQ(returned[0].capacity(), 10u);
  EXPECT_TRUE(returned[0].empty());
}

// Lent memory is filled in place and handed out in slices like any storage;
// its owner may take it back from a view that covers all of it and holds it
// alone, never into a pool, and hears of the end exactly once, when the last
// holder lets go.
TEST(Bytes, LentStorageGoesBackToItsOwnerFromTheLastHolder) {
  struct Owned : qel_platform::LentStorage {
    Owned(std::uint8_t* p, std::size_t n, int& ended) : ended(ended) {
      data = p;
      capacity = n;
    }
    ~Owned() override { ++ended; }
    int& ended;
  };
  std::uint8_t memory[8] = {};
  int ended = 0;
  auto lend = [&] { return std::make_unique<Owned>(memory, sizeof memory, ended); };

  BytesFiller f(lend());
  EXPECT_EQ(f.capacity(), 8u);
  f.append("abc");
  Bytes first = f.hand_out();
  f.append("defghijk");  // cut at the capacity
  EXPECT_EQ(f.room(), 0u);
  Bytes second = f.hand_out();
  EXPECT_EQ(first.view(), "abc");
  EXPECT_EQ(first.data(), memory);  // written where it was lent
  EXPECT_EQ(second.view(), "defgh");
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(memory), 8), "abcdefgh");
  EXPECT_EQ(first.lent_whole(), nullptr);  // a part of it, and the filler still holds it
  ASSERT_TRUE(first.try_join(second));
  EXPECT_EQ(first.lent_whole(), nullptr);  // all of it, but not alone
  f.reset();
  EXPECT_EQ(first.lent_whole(), nullptr);  // alone but for `second`
  second = Bytes();
  qel_platform::LentStorage* whole = first.lent_whole();
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->data, memory);
  EXPECT_FALSE(first.try_reclaim());  // never into a pool
  EXPECT_EQ(first.view(), "abcdefgh");
  Bytes head = first.split_to(2);
  EXPECT_EQ(head.lent_whole(), nullptr);
  EXPECT_EQ(ended, 0);
  first = Bytes();
  EXPECT_EQ(ended, 0);
  head = Bytes();
  EXPECT_EQ(ended, 1);

  // Dropped by another thread than the writer's, without a slice ever handed out.
  {
    BytesFiller g(lend());
    g.append("xy");
    std::thread([g = std::move(g)]() mutable { g.reset(); }).join();
  }
  EXPECT_EQ(ended, 2);
  // A pool's storage is never taken for lent memory.
  BytesFiller own(BytesMut::with_capacity(4), nullptr);
  own.append("wxyz");
  Bytes all = own.hand_out();
  own.reset();
  EXPECT_EQ(all.lent_whole(), nullptr);
  EXPECT_TRUE(all.try_reclaim());
}

// Slices read on another thread while the writer goes on filling the same
// storage see exactly their bytes (run under ThreadSanitizer too).
TEST(Bytes, SlicesReadWhileTheWriterFillsOn) {
  constexpr std::size_t kSlice = 1000, kSlices = 200;
  BytesFiller f(BytesMut::with_capacity(kSlice * kSlices), nullptr);
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> queue;
  bool done = false;
  std::thread reader([&] {
    std::size_t n = 0;
    for (;;) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return done || !queue.empty(); });
      if (queue.empty()) break;
      Bytes b = std::move(queue.front());
      queue.pop_front();
      lk.unlock();
      EXPECT_EQ(b.view(), std::string(kSlice, static_cast<char>('a' + n % 26)));
      ++n;
    }
    EXPECT_EQ(n, kSlices);
  });
  for (std::size_t i = 0; i < kSlices; ++i) {
    f.append(std::string(kSlice, static_cast<char>('a' + i % 26)));
    Bytes b = f.hand_out();
    {
      std::lock_guard lk(mu);
      queue.push_back(std::move(b));
    }
    cv.notify_one();
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_one();
  reader.join();
}

}  // namespace
