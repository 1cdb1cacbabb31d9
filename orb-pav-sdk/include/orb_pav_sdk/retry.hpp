// Retry settings of a file-service client and the back-off between attempts.
#pragma once

#include <chrono>
#include <cstdint>

namespace orb_pav_sdk {

struct RetryConfig {
  std::chrono::nanoseconds base_delay = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max_delay = std::chrono::seconds(30);
  std::uint32_t max_retries = 3;

  // min(base_delay x 2^n, max_delay); 2^n saturates at 2^32 - 1 and the
  // product at the largest duration.
  std::chrono::nanoseconds delay_for_attempt(std::uint32_t n) const;
};

}  // namespace orb_pav_sdk
