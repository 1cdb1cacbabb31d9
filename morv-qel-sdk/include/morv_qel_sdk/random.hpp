// Random draws and the monotonic clock of the internal SDK's discovery, both replaceable so that
// tests can fix the draws and move time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace morv_qel_sdk {

// A monotonic clock; empty means std::chrono::steady_clock.
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
inline std::chrono::steady_clock::time_point mono_now(const MonoClock& clock) {
  return clock ? clock() : std::chrono::steady_clock::now();
}

// A source of uniform random draws.
class Random {
 public:
  virtual ~Random() = default;
  // A uniform 64-bit word.
  virtual std::uint64_t next_u64() = 0;
  // A uniform number in [0, n) for n > 0 (0 for n == 0), without bias.
  virtual std::uint64_t below(std::uint64_t n);
  // A uniform 32-bit word (the high half of a 64-bit one).
  virtual std::uint32_t next_u32() { return static_cast<std::uint32_t>(next_u64() >> 32); }
  // A uniform double in [0, 1) (53 random bits).
  virtual double unit_f64();
};

// Draws from a generator of the calling thread (seeded from the system once per thread); one
// shared object for the whole process.
std::shared_ptr<Random> thread_random();

// `r` when given, else thread_random().
inline Random& random_or_thread(const std::shared_ptr<Random>& r) {
  return r ? *r : *thread_random();
}

}  // namespace morv_qel_sdk
