/*
 * Throttles transfers with a token bucket and passes transfer progress through a bounded channel;
 * the two parts share no state. The limiter does not sleep: acquire either takes the tokens or
 * returns how long to wait, and the caller then has to ask again. Its token count and refill time
 * change only under the mutex.
 */
#include "orb_qel_sdk/rate_limiter.hpp"

#include <algorithm>
#include <limits>

namespace orb_qel_sdk::common {
namespace {

using i128 = __int128;
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Narrows a 128-bit result to 64 bits. In acquire the value is already capped by capacity_, so
// only the lower bound can take effect there.
std::int64_t saturate(i128 v) {
  if (v > kI64Max) return kI64Max;
  if (v < kI64Min) return kI64Min;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// last_refill_ calls clock_, so clock_ has to be declared before it in the class. Capacity is
// raised to at least one second of refill: capacity 10 with rate 100 gives 100.
RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate, Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      last_refill_(clock_()),
      capacity_(std::max(capacity, rate)),
      rate_(rate) {}

std::optional<std::chrono::milliseconds> RateLimiter::acquire(std::int64_t n) {
  if (n <= 0 || capacity_ <= 0) return std::nullopt;
  std::lock_guard lock(mu_);
  const auto now = clock_();
  const std::int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last_refill_).count();
  // A limiter without a positive rate never refills; only the one token
  // added per call reaches it.
  const i128 refill = rate_ > 0 ? static_cast<i128>(elapsed) * rate_ / 1000 : 0;
  const std::int64_t available =
      saturate(std::min<i128>(static_cast<i128>(tokens_) + refill + 1, capacity_));
  last_refill_ = now;
  if (available >= n) {
    tokens_ = available - n;
    return std::nullopt;
  }
  // On a shortage nothing is deducted; the refilled amount is kept for the next call.
  tokens_ = available;
  const i128 rate = rate_ > 0 ? rate_ : 1;
  // With rate 1000, n 50 and 11 available, 39 are missing and the wait is 39 * 1000 / 1000 + 1 =
  // 40 ms.
  const i128 wait = (static_cast<i128>(n) - available) * 1000 / rate + 1;
  // Capped so that now + wait still fits a nanosecond clock.
  const i128 longest =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max() / 4)
          .count();
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<i128>(wait, 10, longest)));
}

std::pair<std::shared_ptr<AsyncDataTransferSender>, qel_platform::Receiver<DataTransferStatus>>
AsyncDataTransferSender::channel(std::size_t capacity) {
  auto [tx, rx] = qel_platform::channel<DataTransferStatus>(capacity);
  return {std::make_shared<AsyncDataTransferSender>(std::move(tx)), std::move(rx)};
}

asio::awaitable<bool> AsyncDataTransferSender::send(DataTransferStatus status) const {
  // The copy lives in the coroutine frame, so the suspended send does not depend on the member
  // sender_.
  auto clone = sender_;
  auto r = co_await clone.send(std::move(status));
  co_return r.has_value();
}

}  // namespace orb_qel_sdk::common
