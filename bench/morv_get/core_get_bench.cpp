// Concurrent whole-object reads through the core client of the internal back end (cloud type 2,
// fixed endpoint, path-form URLs "http://HOST:PORT/bucket/key") against any HTTP server that
// serves the object as a file (bench/morv_get/run.sh starts nginx for it).
//
//   morv_core_get_bench HOST:PORT BUCKET KEY CONCURRENCY
//
// Prints one line: readers, failures, bytes, seconds, GiB/s and the peak resident set. Never
// fails on time; exits 1 when a read failed.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qel_platform/runtime.hpp"
#include "qelnativeclient_core/qel_client.hpp"

namespace core = qelnativeclient_core;
using Clock = std::chrono::steady_clock;

namespace {

struct Totals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> failed{0};
};

asio::awaitable<void> read_one(core::QelClient::Ptr client, std::string bucket, std::string key,
                               Totals& totals) {
  auto out = co_await client->async_get_object_directly(bucket, key, std::nullopt, std::nullopt,
                                                        std::nullopt, std::nullopt);
  if (!out) {
    if (totals.failed.fetch_add(1) == 0)
      std::fprintf(stderr, "get_object %s: %s\n", key.c_str(), out.error().to_string().c_str());
    co_return;
  }
  std::uint64_t n = 0;
  for (;;) {
    auto chunk = co_await out->body->next();
    if (!chunk) {
      if (totals.failed.fetch_add(1) == 0) std::fprintf(stderr, "body of %s failed\n", key.c_str());
      co_return;
    }
    if (!*chunk) break;
    n += (*chunk)->size();
  }
  totals.bytes += n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST:PORT BUCKET KEY CONCURRENCY\n", argv[0]);
    return 2;
  }
  const int concurrency = std::atoi(argv[4]);
  qel_platform::RuntimeOptions o;
  o.worker_threads = 4;
  auto rt = qel_platform::Runtime::create(o);
  if (!rt) return 1;
  core::ClientConfig c;
  c.cloud_type = core::kCloudTypeMorvQel;
  c.auth_type = core::KeyPair{"ak", "sk", std::nullopt};
  c.service_domain_type = core::Endpoint{"r", std::string("http://") + argv[1]};
  c.enable_crc = false;
  c.timeouts = core::Timeouts{10000, 300000, 64};
  c.runtime = *rt;
  auto client = core::QelClient::with_cloud_type(c);
  if (!client) return std::fprintf(stderr, "client: %s\n", client.error().to_string().c_str()), 1;

  Totals totals;
  const auto t0 = Clock::now();
  std::vector<qel_platform::JoinHandle<void>> readers;
  for (int i = 0; i < concurrency; ++i)
    readers.push_back((*rt)->spawn(read_one(*client, argv[2], argv[3], totals)));
  for (auto& r : readers) (void)r.join_blocking();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto bytes = totals.bytes.load();
  std::printf("core readers=%d failed=%llu bytes=%llu seconds=%.3f GiB/s=%.3f peak_rss_mib=%ld\n",
              concurrency, static_cast<unsigned long long>(totals.failed.load()),
              static_cast<unsigned long long>(bytes), s,
              static_cast<double>(bytes) / (1u << 30) / s, ru.ru_maxrss / 1024);
  return totals.failed.load() == 0 ? 0 : 1;
}
