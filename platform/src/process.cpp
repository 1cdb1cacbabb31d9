// Exit and fork handling for everything of ours that owns threads.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <utility>

#include "http_alloc.hpp"
#include "process_internal.hpp"

namespace qel_platform {

namespace detail {
namespace {

std::atomic<std::uint64_t> g_generation{0};
std::atomic<bool> g_shut_down{false};

struct Registry {
  std::mutex mu;
  std::vector<std::pair<ProcessMember::Rank, std::weak_ptr<ProcessMember>>> members;
  std::vector<void*> kept;  // inherited from a parent process, never freed
  std::shared_ptr<BlockingPool> lookup;
  std::uint64_t lookup_generation = 0;
};

// Never destroyed: members may unregister during static destruction.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

// Members held across the fork under way (forking thread only; the fork
// handlers of one fork() run on one thread).
std::vector<std::shared_ptr<ProcessMember>>* g_held = nullptr;

void before_fork() {
  global_runtime_mutex().lock();
  auto& r = registry();
  r.mu.lock();
  g_held = new std::vector<std::shared_ptr<ProcessMember>>;
  for (auto& [rank, w] : r.members)
    if (auto m = w.lock()) g_held->push_back(std::move(m));
  for (auto& m : *g_held) m->hold_for_fork();
}

void after_fork_in_parent() {
  auto* held = std::exchange(g_held, nullptr);
  for (auto& m : *held) m->release_after_fork();
  registry().mu.unlock();
  global_runtime_mutex().unlock();
  // The last reference to a member may go here: never under our locks.
  delete held;
}

void after_fork_in_child() {
  g_generation.fetch_add(1);
  // The held members are the parent's: kept, never released or destroyed.
  g_held = nullptr;
  registry().mu.unlock();
  global_runtime_mutex().unlock();
  runtime_after_fork_in_child();
}

void exit_handler() { shutdown_process(); }

}  // namespace

std::mutex& global_runtime_mutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

void install_process_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL (through libcurl) registers its exit handler here; ours,
    // registered after it, runs before it. libcurl's large receive buffers
    // come from kept blocks (http_alloc.hpp).
    http_internal::init_curl_with_buffer_blocks(CURL_GLOBAL_DEFAULT);
    OPENSSL_init_ssl(0, nullptr);
    (void)registry();
    (void)global_runtime_mutex();
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    std::atexit(&exit_handler);
  });
}

bool register_member(ProcessMember::Rank rank, const std::shared_ptr<ProcessMember>& member) {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (g_shut_down.load()) return false;
  std::erase_if(r.members, [](auto& m) { return m.second.expired(); });
  r.members.emplace_back(rank, member);
  return true;
}

void keep_forever(void* p) {
  if (!p) return;
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.kept.push_back(p);
}

std::shared_ptr<BlockingPool> lookup_pool() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  if (g_shut_down.load()) return nullptr;
  if (r.lookup && r.lookup_generation != fork_generation()) {
    // The parent's pool: its threads are gone in this process.
    r.kept.push_back(new std::shared_ptr<BlockingPool>(std::move(r.lookup)));
    r.lookup.reset();
  }
  if (!r.lookup) {
    r.lookup = std::make_shared<BlockingPool>(4, "qel-dns");
    r.lookup_generation = fork_generation();
  }
  return r.lookup;
}

}  // namespace detail

std::uint64_t fork_generation() noexcept {
  return detail::g_generation.load(std::memory_order_relaxed);
}

bool process_shut_down() { return detail::g_shut_down.load(); }

void shutdown_process() {
  auto& r = detail::registry();
  std::vector<std::pair<detail::ProcessMember::Rank, std::shared_ptr<detail::ProcessMember>>> live;
  std::shared_ptr<detail::BlockingPool> lookup;
  {
    std::lock_guard lk(r.mu);
    detail::g_shut_down.store(true);
    for (auto& [rank, w] : r.members)
      if (auto m = w.lock()) live.emplace_back(rank, std::move(m));
    r.members.clear();
    if (r.lookup_generation == fork_generation()) lookup = std::move(r.lookup);
    r.lookup.reset();
  }
  std::stable_sort(live.begin(), live.end(), [](auto& a, auto& b) { return a.first < b.first; });
  for (auto& [rank, m] : live) m->process_shutdown();
  live.clear();
  if (lookup) {
    // A lookup stuck in the resolver is left behind after a short wait.
    lookup->stop();
    lookup->wait_exit(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  }
}

namespace {
// The CPU quota of the calling process's cgroup v2 group and of the groups above it, in whole
// CPUs (rounded up, at least 1); 0 when there is none (no v2 hierarchy, "max" all the way up).
std::size_t cgroup_cpu_quota() {
  std::ifstream self("/proc/self/cgroup");
  std::string line, path;
  while (std::getline(self, line))
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  if (path.empty() || path[0] != '/') return 0;
  std::size_t least = 0;
  for (;;) {
    std::ifstream f("/sys/fs/cgroup" + path + "/cpu.max");
    std::string quota;
    unsigned long long period = 0;
    if (f >> quota >> period && quota != "max" && period > 0) {
      try {
        const unsigned long long q = std::stoull(quota);
        const auto cpus = static_cast<std::size_t>(std::max(1ULL, (q + period - 1) / period));
        least = least == 0 ? cpus : std::min(least, cpus);
      } catch (const std::exception&) {
      }
    }
    if (path == "/") break;
    const auto slash = path.find_last_of('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return least;
}
}  // namespace

std::size_t available_parallelism() noexcept {
  std::size_t n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<std::size_t>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  if (n == 0) return 0;
  try {
    if (const std::size_t quota = cgroup_cpu_quota(); quota != 0) n = std::min(n, quota);
  } catch (...) {  // out of memory reading the files: the mask's count stands
  }
  return n;
}

}  // namespace qel_platform
