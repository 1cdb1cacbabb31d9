// What C++ tests of every component share: the test binary's runtime, a blocking run of an
// awaitable on it, and reproducible pseudo-random bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <qel_platform/runtime.hpp>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace qel_test {

// The runtime of the test binary (two workers, four blocking threads), made on first use and
// never destroyed: process-wide HTTP clients may still complete waits on it while statics are
// destroyed at exit.
inline std::shared_ptr<qel_platform::Runtime> test_runtime() {
  static auto* rt = new std::shared_ptr<qel_platform::Runtime>([] {
    qel_platform::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 4;
    return *qel_platform::Runtime::create(o);
  }());
  return *rt;
}

// Runs `task` on test_runtime() and gives its value; throws when the runtime could not run it.
template <class T>
T run(asio::awaitable<T> task) {
  auto r = test_runtime()->block_on(std::move(task));
  if (!r) throw std::runtime_error("task failed: " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// `n` pseudo-random bytes (xorshift64), the same for the same seed.
inline std::string make_data(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace qel_test
