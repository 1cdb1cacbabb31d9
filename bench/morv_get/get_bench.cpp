// Internal SDK get_object benchmark: whole-object GETs through a client of one bucket on a fixed
// endpoint (path-form URLs "http://HOST:PORT/bucket/key", CRC-64 off) against any HTTP server
// that serves the objects as files (bench/morv_get/run.sh starts nginx for it).
//
//   morv_get_bench HOST:PORT BUCKET big KEY
//       one get_object of KEY, its body read to the end
//   morv_get_bench HOST:PORT BUCKET small PREFIX COUNT CONCURRENCY
//       get_object of PREFIX1 .. PREFIX<COUNT>, from CONCURRENCY tasks
//
// Prints one line: case, requests, failures, bytes, seconds, GiB/s, requests/s and the
// process's context switches over the case (voluntary ones are mostly futex waits). Never
// fails on time; exits 1 when a request failed.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <string>
#include <vector>

#include "morv_qel_sdk/qel.hpp"

using namespace morv_qel_sdk;
using Clock = std::chrono::steady_clock;

namespace {

class NoSleep final : public qel::AsyncRuntime {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds) override { co_return; }
};

struct Totals {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> failed{0};
};

// One get_object with its body read to the end.
asio::awaitable<void> get_one(std::shared_ptr<qel::QelClientImpl> c, std::string key,
                              Totals& totals) {
  object::GetObjectInput in;
  in.key = key;
  auto out = co_await c->get_object(in);
  if (!out) {
    if (totals.failed.fetch_add(1) == 0)
      std::fprintf(stderr, "get_object %s: %s\n", key.c_str(), out.error().to_string().c_str());
    co_return;
  }
  std::uint64_t n = 0;
  for (;;) {
    auto ch = co_await out->next();
    if (!ch) {
      if (totals.failed.fetch_add(1) == 0) std::fprintf(stderr, "body of %s failed\n", key.c_str());
      co_return;
    }
    if (!*ch) break;
    n += (*ch)->size();
  }
  totals.bytes += n;
  totals.ok++;
}

asio::awaitable<void> get_loop(std::shared_ptr<qel::QelClientImpl> c, std::string prefix,
                               long count, std::shared_ptr<std::atomic<long>> next,
                               Totals& totals) {
  for (long i; (i = next->fetch_add(1)) < count;)
    co_await get_one(c, prefix + std::to_string(i + 1), totals);
}

}  // namespace

int main(int argc, char** argv) {
  const bool big = argc == 5 && std::string(argv[3]) == "big";
  const bool small = argc == 7 && std::string(argv[3]) == "small";
  if (!big && !small) {
    std::fprintf(
        stderr,
        "usage: %s HOST:PORT BUCKET big KEY | HOST:PORT BUCKET small PREFIX COUNT CONCURRENCY\n",
        argv[0]);
    return 2;
  }
  const long count = small ? std::atol(argv[5]) : 1;
  const int concurrency = small ? std::atoi(argv[6]) : 1;

  qel_platform::RuntimeOptions o;
  o.worker_threads = 4;
  o.blocking_threads = 2;
  auto rt = qel_platform::Runtime::create(o);
  if (!rt) return 1;
  qel_platform::HttpSettings hs;
  hs.max_idle_connections = 256;
  auto http = qel_platform::HttpClient::create(hs);
  if (!http) return std::fprintf(stderr, "http client failed\n"), 1;
  qel::QelClientBuilder b;
  b.bucket(argv[2]);
  b.config.endpoint = argv[1];
  b.config.enable_crc = false;
  b.config.request_timeout = std::chrono::minutes(5);
  b.runtime = std::make_shared<NoSleep>();
  auto client = b.build(*http);

  Totals totals;
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = Clock::now();
  if (big) {
    (void)(*rt)->block_on(get_one(client, argv[4], totals));
  } else {
    auto next = std::make_shared<std::atomic<long>>(0);
    std::vector<qel_platform::JoinHandle<void>> hs2;
    for (int i = 0; i < concurrency; ++i)
      hs2.push_back((*rt)->spawn(get_loop(client, argv[4], count, next, totals)));
    for (auto& h : hs2) (void)h.join_blocking();
  }
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  const auto bytes = totals.bytes.load();
  std::printf(
      "sdk %s requests=%ld failed=%llu bytes=%llu seconds=%.3f GiB/s=%.3f requests/s=%.0f vcsw=%ld "
      "ivcsw=%ld\n",
      big ? "1x1GiB" : "small", count, static_cast<unsigned long long>(totals.failed.load()),
      static_cast<unsigned long long>(bytes), s, static_cast<double>(bytes) / (1u << 30) / s,
      static_cast<double>(totals.ok.load()) / s, r1.ru_nvcsw - r0.ru_nvcsw,
      r1.ru_nivcsw - r0.ru_nivcsw);
  return totals.failed.load() == 0 ? 0 : 1;
}
