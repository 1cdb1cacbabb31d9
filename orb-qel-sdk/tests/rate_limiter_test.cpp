#include "orb_qel_sdk/rate_limiter.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

using orb_qel_sdk::common::DataTransferStatus;
using orb_qel_sdk::common::DataTransferType;
using orb_qel_sdk::common::RateLimiter;
using namespace std::chrono;

namespace {

struct ManualClock {
  std::shared_ptr<system_clock::time_point> now =
      std::make_shared<system_clock::time_point>(sys_days{2024y / 1 / 2} + 3h);
  RateLimiter::Clock fn() const {
    auto p = now;
    return [p] { return *p; };
  }
  void advance(milliseconds d) { *now += d; }
};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

}  // namespace

TEST(RateLimiter, CapacityIsAtLeastTheRate) {
  EXPECT_EQ(RateLimiter(0, 1000).capacity(), 1000);
  EXPECT_EQ(RateLimiter(5000, 1000).capacity(), 5000);
}

TEST(RateLimiter, KnownWaits) {
  ManualClock clk;
  RateLimiter rl(1000, 1000, clk.fn());
  EXPECT_FALSE(rl.acquire(1).has_value());  // the one-token increment
  auto w = rl.acquire(500);                 // 499 missing at 1000/s
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, milliseconds(500));
  EXPECT_EQ(rl.tokens(), 1);
  clk.advance(milliseconds(500));  // 500 refilled + 1 + 1 held
  EXPECT_FALSE(rl.acquire(500).has_value());
  EXPECT_EQ(rl.tokens(), 2);
}

TEST(RateLimiter, ShortWaitsAreAtLeastTenMilliseconds) {
  ManualClock clk;
  RateLimiter rl(1000000, 1000000, clk.fn());
  auto w = rl.acquire(2);  // one token missing
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, milliseconds(10));
}

TEST(RateLimiter, RefillIsCappedAtCapacity) {
  ManualClock clk;
  RateLimiter rl(1000, 1000, clk.fn());
  clk.advance(hours(1));
  EXPECT_FALSE(rl.acquire(1000).has_value());
  EXPECT_EQ(rl.tokens(), 0);
  EXPECT_TRUE(rl.acquire(1001).has_value());  // more than capacity never passes
}

TEST(RateLimiter, ZeroRequestsAndZeroCapacityNeverWait) {
  ManualClock clk;
  RateLimiter rl(1000, 1000, clk.fn());
  EXPECT_FALSE(rl.acquire(0).has_value());
  EXPECT_FALSE(rl.acquire(-5).has_value());
  EXPECT_EQ(rl.tokens(), 0);
  RateLimiter none(0, 0, clk.fn());
  EXPECT_FALSE(none.acquire(1 << 30).has_value());
  EXPECT_EQ(none.tokens(), 0);
}

TEST(RateLimiter, ClockGoingBackDrainsWithoutFailing) {
  ManualClock clk;
  RateLimiter rl(1000, 1000, clk.fn());
  clk.advance(seconds(1));
  EXPECT_FALSE(rl.acquire(1).has_value());  // 1000 + 1 capped to 1000, 999 left
  clk.advance(-seconds(2));
  auto w = rl.acquire(10);  // 999 - 2000 + 1 = -1000 available
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(*w, milliseconds(1011));
}

TEST(RateLimiter, HugeValuesSaturate) {
  // Elapsed time times a huge rate, and a huge missing amount, would overflow
  // 64-bit arithmetic; they must saturate instead.
  ManualClock clk;
  RateLimiter rl(kMax, kMax, clk.fn());
  clk.advance(hours(24 * 365 * 100));
  EXPECT_FALSE(rl.acquire(kMax / 2).has_value());
  EXPECT_GE(rl.tokens(), kMax / 2 - 1);

  RateLimiter slow(kMax, 1, clk.fn());
  auto w = slow.acquire(kMax);
  ASSERT_TRUE(w.has_value());
  EXPECT_GT(*w, hours(24 * 365));
  // The wait still fits a nanosecond clock once added to now.
  EXPECT_LT(duration_cast<nanoseconds>(*w).count(), std::numeric_limits<std::int64_t>::max() / 2);
}

TEST(RateLimiter, NonPositiveRateDoesNotCrash) {
  ManualClock clk;
  RateLimiter rl(100, -5, clk.fn());
  EXPECT_EQ(rl.capacity(), 100);
  clk.advance(seconds(10));
  auto w = rl.acquire(50);
  ASSERT_TRUE(w.has_value());
  EXPECT_GE(*w, milliseconds(10));
  EXPECT_EQ(rl.tokens(), 1);
}

TEST(RateLimiter, ConcurrentAcquireNeverOverspends) {
  ManualClock clk;  // time stands still: only the per-call token arrives
  auto rl = RateLimiter::create(1000, 1000, clk.fn());
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (!rl->acquire(2).has_value()) passed++;
    });
  for (auto& th : threads) th.join();
  // 4000 calls add 4000 tokens; each pass spends 2 of them.
  EXPECT_EQ(passed.load() * 2 + rl->tokens(), 4000);
}

TEST(DataTransferStatus, NewSetsDefaults) {
  DataTransferStatus s(DataTransferType::Progress, 2);
  EXPECT_EQ(s.operation, "");
  EXPECT_EQ(s.bucket, "");
  EXPECT_EQ(s.key, "");
  EXPECT_EQ(s.consumed_bytes, -1);
  EXPECT_EQ(s.total_bytes, -1);
  EXPECT_EQ(s.chunk_bytes, -1);
  EXPECT_EQ(s.retry_count, 2);
  EXPECT_EQ(static_cast<int>(s.transfer_type), 1);
  EXPECT_EQ(static_cast<int>(DataTransferType::Failed), 3);
}
