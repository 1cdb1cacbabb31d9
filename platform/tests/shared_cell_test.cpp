#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <qel_platform/shared_cell.hpp>
#include <string>
#include <thread>
#include <vector>

using qel_platform::AtomicSharedPtr;

// Threads replace and read the value at once: every load sees one whole stored value, and the
// ThreadSanitizer build checks the cell's own synchronisation.
TEST(AtomicSharedPtr, LoadsRacingStoresSeeWholeValues) {
  AtomicSharedPtr<const std::string> cell(std::make_shared<const std::string>("value-0"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t)
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto v = cell.load();
        if (!v || v->rfind("value-", 0) != 0) bad.fetch_add(1);
      }
    });
  for (int i = 1; i <= 20000; ++i) {
    if (i % 2)
      cell.store(std::make_shared<const std::string>("value-" + std::to_string(i)));
    else
      (void)cell.exchange(std::make_shared<const std::string>("value-" + std::to_string(i)));
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(*cell.load(), "value-20000");
}

// compare_exchange_strong swaps only from the pointer it was given (an equal value elsewhere
// does not count) and hands back the current one when it fails.
TEST(AtomicSharedPtr, CompareExchangeSwapsOnlyFromTheSamePointer) {
  auto first = std::make_shared<const int>(1);
  AtomicSharedPtr<const int> cell(first);
  auto equal_elsewhere = std::make_shared<const int>(1);
  auto expected = equal_elsewhere;
  EXPECT_FALSE(cell.compare_exchange_strong(expected, std::make_shared<const int>(2)));
  EXPECT_EQ(expected, first);
  EXPECT_TRUE(cell.compare_exchange_strong(expected, std::make_shared<const int>(3)));
  EXPECT_EQ(*cell.load(), 3);
  AtomicSharedPtr<const int> empty;
  std::shared_ptr<const int> none;
  EXPECT_TRUE(empty.compare_exchange_strong(none, first));
  EXPECT_EQ(empty.load(), first);
}
