/*
 * Paces a byte stream with a token bucket, one token per byte. RateLimitedStream holds one chunk,
 * asks the limiter for as much of it as the bucket can ever hold, and sleeps and asks again while
 * refused.
 */
#include "orb_pav_sdk/rate_limiter.hpp"

#include <algorithm>
#include <limits>
#include <qel_platform/runtime.hpp>

namespace orb_pav_sdk {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Clamping to the maximum keeps a huge product from wrapping round to a small number.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}
}  // namespace

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate,
                         std::chrono::steady_clock::time_point start)
    : capacity_(0), rate_(rate < 0 ? 0 : static_cast<std::uint64_t>(rate)), last_refill_(start) {
  // The bucket holds at least one second of rate: capacity 10 with rate 100 becomes 100. Negative
  // arguments count as 0.
  capacity_ =
      std::max<std::uint64_t>(capacity < 0 ? 0 : static_cast<std::uint64_t>(capacity), rate_);
}

std::uint64_t RateLimiter::max_chunk_size() const {
  // A zero rate turns limiting off, so chunks pass unsplit.
  return capacity_ != 0 && rate_ != 0 ? capacity_ : kMax;
}

std::uint64_t RateLimiter::tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

std::optional<std::chrono::milliseconds> RateLimiter::acquire(std::uint64_t n) {
  return acquire_at(n, std::chrono::steady_clock::now());
}

std::optional<std::chrono::milliseconds> RateLimiter::acquire_at(
    std::uint64_t n, std::chrono::steady_clock::time_point now) {
  if (capacity_ == 0 || n == 0 || rate_ == 0) return std::nullopt;
  // A request above capacity could not ever be met, so it is charged as a full bucket.
  const std::uint64_t want = std::min(n, capacity_);
  std::lock_guard lk(mu_);
  const auto elapsed =
      now > last_refill_
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count())
          : 0;
  const std::uint64_t refill = sat_mul(elapsed, rate_) / 1000;
  // Refill rounds down: 5 ms at rate 100 gives 500 / 1000 = 0. The extra 1 lets such closely
  // spaced calls still gain.
  const std::uint64_t available = std::min(capacity_, sat_add(sat_add(tokens_, refill), 1));
  last_refill_ = now;
  if (available >= want) {
    tokens_ = available - want;
    return std::nullopt;
  }
  // The refill is stored even on refusal, since last_refill_ has already moved on.
  tokens_ = available;
  // Rounds up: 30 missing at rate 70 gives (30000 + 69) / 70 = 429 ms. The result is then held
  // between 10 ms and 2^62.
  const std::uint64_t wait_ms = sat_add(sat_mul(want - available, 1000), rate_ - 1) / rate_;
  return std::chrono::milliseconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(wait_ms, 10), 1ull << 62)));
}

asio::awaitable<ChunkItem> RateLimitedStream::next() {
  for (;;) {
    if (pending_) {
      if (!limiter_) {
        auto out = std::move(*pending_);
        pending_.reset();
        co_return out;
      }
      const std::uint64_t n = std::min<std::uint64_t>(limiter_->max_chunk_size(), pending_->size());
      if (auto wait = limiter_->acquire(n)) {
        co_await qel_platform::sleep(*wait);
        continue;
      }
      if (n < pending_->size()) co_return pending_->split_to(n);
      auto out = std::move(*pending_);
      pending_.reset();
      co_return out;
    }
    auto item = co_await inner_->next();
    if (!item || !*item) co_return item;
    // Empty chunks are dropped here, so the reader does not get one.
    if ((*item)->empty()) continue;
    pending_ = std::move(**item);
  }
}

}  // namespace orb_pav_sdk
