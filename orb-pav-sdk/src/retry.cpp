/*
 * Computes a retry delay that doubles with each attempt, up to max_delay.
 */
#include "orb_pav_sdk/retry.hpp"

#include <algorithm>
#include <limits>

namespace orb_pav_sdk {

std::chrono::nanoseconds RetryConfig::delay_for_attempt(std::uint32_t n) const {
  // Base 100 ms at attempt 3 gives 800 ms; from 32 on the factor stays fixed.
  const std::uint64_t factor = n >= 32 ? 0xFFFFFFFFull : (1ull << n);
  std::int64_t product = 0;
  const std::int64_t base = std::max<std::int64_t>(base_delay.count(), 0);
  if (__builtin_mul_overflow(base, static_cast<std::int64_t>(factor), &product))
    product = std::numeric_limits<std::int64_t>::max();
  return std::min(std::chrono::nanoseconds(product), max_delay);
}

}  // namespace orb_pav_sdk
