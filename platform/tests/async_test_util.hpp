// Helpers for the runtime and primitive tests: every wait is bounded so that
// a lost wake-up or a deadlock fails the test instead of hanging it.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <qel_platform/race.hpp>
#include <qel_platform/runtime.hpp>
#include <thread>

// ASSERT_* for coroutine bodies (gtest's ASSERT_* uses a plain return).
#define CO_ASSERT_TRUE(cond)                       \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

namespace qel_test {

using namespace std::chrono_literals;

inline std::shared_ptr<qel_platform::Runtime> make_runtime(std::size_t workers = 4) {
  qel_platform::RuntimeOptions o;
  o.worker_threads = workers;
  auto rt = qel_platform::Runtime::create(o);
  EXPECT_TRUE(rt.has_value());
  return *rt;
}

// Runs `task` on `rt` from the test thread, failing after `limit`.
template <class T>
std::expected<T, std::error_code> run(qel_platform::Runtime& rt, asio::awaitable<T> task,
                                      std::chrono::milliseconds limit = 20s) {
  auto h = rt.spawn(std::move(task));
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!h.is_finished()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task did not finish in time (deadlock or lost wake-up)";
      h.abort();
      auto give_up = std::chrono::steady_clock::now() + 2s;
      while (!h.is_finished() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(1ms);
      if (!h.is_finished())
        return std::unexpected(make_error_code(qel_platform::AsyncErrc::shut_down));
      break;
    }
    std::this_thread::sleep_for(200us);
  }
  return h.join_blocking();
}

// True when `aw` finishes within `d`; otherwise it is cancelled and false.
template <class T>
asio::awaitable<bool> finishes_within(asio::awaitable<T> aw,
                                      std::chrono::steady_clock::duration d) {
  auto r = co_await qel_platform::race(std::move(aw), qel_platform::sleep(d));
  co_return r.index() == 0;
}

// The undefined-behaviour sanitizer checks dynamic types here: it opens a pipe to look at a type
// it has not met yet, and reports one it cannot look at as a bad object. A test that leaves the
// process no descriptor (OutOfDescriptors) cannot run then.
inline bool type_checks_need_descriptors() {
  return ::dlsym(RTLD_DEFAULT, "__ubsan_handle_dynamic_type_cache_miss") != nullptr;
}

// While it lives, the process can make no new descriptor (the soft limit is lowered to the
// lowest free number); those open stay usable.
class OutOfDescriptors {
 public:
  OutOfDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest, 0);
    ::close(lowest);
    rlimit none = saved_;
    none.rlim_cur = static_cast<rlim_t>(lowest);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    EXPECT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
  }
  ~OutOfDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

 private:
  rlimit saved_{};
};

}  // namespace qel_test
