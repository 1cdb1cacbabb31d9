#include "morv_qel_sdk/random.hpp"

#include <unistd.h>

#include <random>

namespace morv_qel_sdk {

std::uint64_t Random::below(std::uint64_t n) {
  if (n == 0) return 0;
  // Widening multiply with rejection of the biased zone (Lemire).
  unsigned __int128 m = static_cast<unsigned __int128>(next_u64()) * n;
  auto low = static_cast<std::uint64_t>(m);
  if (low < n) {
    const std::uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(next_u64()) * n;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

double Random::unit_f64() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }

namespace {
class ThreadRandom final : public Random {
 public:
  std::uint64_t next_u64() override {
    // Reseeded in a forked child, whose threads would otherwise repeat the parent's draws.
    thread_local pid_t seeded_for = -1;
    thread_local std::mt19937_64 gen;
    if (const pid_t pid = ::getpid(); pid != seeded_for) {
      std::random_device rd;
      std::seed_seq seq{rd(), rd(), rd(), rd()};
      gen.seed(seq);
      seeded_for = pid;
    }
    return gen();
  }
};
}  // namespace

std::shared_ptr<Random> thread_random() {
  static auto* r = new std::shared_ptr<Random>(std::make_shared<ThreadRandom>());
  return *r;
}

}  // namespace morv_qel_sdk
