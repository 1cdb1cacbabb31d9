// Process-wide registry of what owns threads (runtimes, HTTP connection
// drivers, the DNS lookup pool), the fork handlers and the exit handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qel_platform/process.hpp"

namespace qel_platform::detail {

// Something of ours that owns threads and must stop before the process
// exits. Members are shut down by rank: engines first (their exchanges end
// and wake the tasks waiting on them), then runtimes, then pools.
class ProcessMember {
 public:
  enum class Rank { Engine = 0, Runtime = 1 };
  virtual ~ProcessMember() = default;
  // Stops and joins the member's threads (idempotent).
  virtual void process_shutdown() = 0;
  // Around fork(), from the forking thread: a member may hold its threads at
  // a point where they own no lock (of ours, of libcurl and OpenSSL, of the
  // allocator), so that the child never inherits one held; released in the
  // parent after the fork. Bounded: a thread that does not get there in time
  // is left running.
  virtual void hold_for_fork() {}
  virtual void release_after_fork() {}
};

// Installs the fork and exit handlers once. libcurl and OpenSSL are
// initialised first, so that the exit handler runs before theirs.
void install_process_hooks();
// Registers a member of the current process; false once the process has
// been shut down (the caller then refuses to start).
bool register_member(ProcessMember::Rank rank, const std::shared_ptr<ProcessMember>& member);
// Keeps `p` reachable and never frees it: used for what a forked child
// inherited from its parent and must not tear down.
void keep_forever(void* p);
// True when something made under `generation` is used in a forked child.
inline bool made_before_fork(std::uint64_t generation) noexcept {
  return generation != fork_generation();
}

// Lock held while the process-wide runtime is built; also held across
// fork() so that a child never inherits it locked.
std::mutex& global_runtime_mutex();
// Called in the child after fork (single-threaded), from the fork handler.
void runtime_after_fork_in_child();

// Threads started on demand up to `max`; each takes jobs in FIFO order.
// stop() drops the queued jobs; wait_exit() joins the threads that have
// stopped and leaves behind those still stuck in a job at the deadline.
class BlockingPool : public std::enable_shared_from_this<BlockingPool> {
 public:
  BlockingPool(std::size_t max, std::string name) : max_(max), name_(std::move(name)) {}
  ~BlockingPool();
  bool submit(std::move_only_function<void()> job);
  void stop();
  bool wait_exit(std::chrono::steady_clock::time_point deadline);
  std::size_t max() const { return max_; }

 private:
  void run(std::size_t index);

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exit_cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::map<std::size_t, std::thread> handles_;  // started threads not yet joined
  std::vector<std::size_t> exited_;             // indexes whose loop has ended
  std::size_t threads_ = 0;
  std::size_t started_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  const std::size_t max_;
  const std::string name_;
};

// The pool that runs getaddrinfo, rebuilt in a forked child; null once the
// process has been shut down.
std::shared_ptr<BlockingPool> lookup_pool();

}  // namespace qel_platform::detail
