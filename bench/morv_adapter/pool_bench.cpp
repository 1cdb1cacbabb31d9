// First use of many buckets through the internal back end's client pools: how long building one
// SDK client per bucket takes, and the threads and resident memory the pools hold afterwards.
// Fixed endpoint (nothing is sent while building). Prints figures; never fails on time.
//
//   bench/morv_adapter/run.sh [build_dir]      BUCKETS=1000 by default
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "backends/morv/uni_client_morv_qel.hpp"
#include "qel_platform/runtime.hpp"

namespace core = qelnativeclient_core;

namespace {

long status_field(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

}  // namespace

int main() {
  const int buckets = std::getenv("BUCKETS") ? std::atoi(std::getenv("BUCKETS")) : 1000;
  qel_platform::RuntimeOptions o;
  o.worker_threads = 4;
  auto rt = *qel_platform::Runtime::create(o);
  core::MorvPoolSettings s;
  s.access_key = "ak";
  s.secret_key = "sk";
  s.service_domain = core::Endpoint{"r", std::string("http://127.0.0.1:9")};
  auto adapter = std::make_shared<core::MorvQelClient>(s);
  const long threads0 = status_field("Threads");
  const long rss0 = status_field("VmRSS");
  for (auto* pool : {&adapter->read_pool, &adapter->write_pool}) {
    const auto start = std::chrono::steady_clock::now();
    auto built = rt->block_on([](core::BucketClients* pool, int n) -> asio::awaitable<int> {
      int ok = 0;
      for (int i = 0; i < n; ++i) {
        auto c = co_await pool->get_client("bench-bucket-" + std::to_string(i));
        ok += c ? 1 : 0;
      }
      co_return ok;
    }(pool, buckets));
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s pool: %d of %d clients built in %.1f ms (%.1f us each)\n",
                pool == &adapter->read_pool ? "read" : "write", built ? *built : -1, buckets, ms,
                ms * 1000.0 / buckets);
  }
  std::printf("threads: %ld before, %ld after both pools\n", threads0, status_field("Threads"));
  std::printf("RSS: %ld KiB before, %ld KiB after (%.1f KiB per client)\n", rss0,
              status_field("VmRSS"), double(status_field("VmRSS") - rss0) / (2.0 * buckets));
  return 0;
}
