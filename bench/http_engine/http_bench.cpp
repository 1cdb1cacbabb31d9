// Throughput of the HTTP engine against a local server.
//
//   http_engine_bench BASE_URL [small_requests] [small_concurrency] [large|small|CASE]
//
// The engine runs with the settings the clients use for object bodies (2 MiB
// chunks, each with its CRC-64; a driver thread per core, at most eight);
// OBJECT_SETTINGS=0 takes the engine's plain defaults instead (256 KiB
// chunks, no CRC-64, four driver threads). DRIVER_THREADS, BUFFER_SIZE,
// QUEUE_BYTES and CHUNK_BYTES override either, CONSUMER_THREADS the threads that take the parallel
// GETs' chunks (2); CA_DER names a DER certificate the client trusts next to
// the system's roots (for an https BASE_URL with a throw-away certificate).
// CONSUMERS=runtime runs the GETs as tasks of a qel_platform::Runtime with
// that many worker threads (the road the core client's async calls take:
// completions from the driver threads reach its workers through the
// runtime's queue); by default they run on a plain asio::io_context.
//
// BASE_URL serves /1g.bin, /256m.bin, /4k.bin and /64k.bin. CASE is one of
// 1x1GiB, 8x256MiB, small-4KiB, small-64KiB (the last only when named). Prints one line per case:
// name, requests, failed requests, bytes, seconds, the process's CPU seconds (user + system),
// context switches (all, and the voluntary ones: mostly futex waits) over the case and the mean
// chunk size, as key=value figures (bench/lib/rounds.py reads them). Never fails on time.
#include <sys/resource.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "qel_platform/http.hpp"
#include "qel_platform/runtime.hpp"

using namespace qel_platform;
using Clock = std::chrono::steady_clock;

namespace {

struct Totals {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> ok{0};
  std::atomic<uint64_t> failed{0};
  std::atomic<uint64_t> chunks{0};
};

asio::awaitable<void> get_one(std::shared_ptr<HttpClient> client, std::string url, Totals& totals) {
  auto resp = co_await client->send(HttpRequest{HttpMethod::Get, url});
  if (!resp || resp->status() != 200) {
    if (!resp) std::fprintf(stderr, "request failed: %s\n", resp.error().message.c_str());
    totals.failed++;
    co_return;
  }
  uint64_t n = 0;
  for (;;) {
    auto chunk = co_await resp->next_chunk();
    if (!chunk) {
      std::fprintf(stderr, "body failed: %s\n", chunk.error().message.c_str());
      totals.failed++;
      co_return;
    }
    if (!*chunk) break;
    n += (*chunk)->size();
    totals.chunks++;
  }
  totals.bytes += n;
  totals.ok++;
}

// Runs `count` GETs of `url`, at most `concurrency` at a time.
void run_case(const char* name, std::shared_ptr<HttpClient> client, const std::string& url,
              int count, int concurrency, int threads) {
  asio::io_context io;
  Totals totals;
  std::atomic<int> next{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = next++; i < count; i = next++) co_await get_one(client, url, totals);
  };
  const char* consumers = std::getenv("CONSUMERS");
  std::shared_ptr<Runtime> rt;
  if (consumers && std::string(consumers) == "runtime") {
    RuntimeOptions o;
    o.worker_threads = static_cast<size_t>(threads);
    auto made = Runtime::create(o);
    if (!made) {
      std::fprintf(stderr, "runtime: %s\n", made.error().message().c_str());
      std::exit(1);
    }
    rt = *made;
  }
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  auto start = Clock::now();
  if (rt) {
    std::vector<JoinHandle<void>> tasks;
    for (int w = 0; w < concurrency; ++w) tasks.push_back(rt->spawn(worker()));
    for (auto& t : tasks) (void)t.join_blocking();
  } else {
    for (int w = 0; w < concurrency; ++w) asio::co_spawn(io, worker(), asio::detached);
    std::vector<std::thread> pool;
    for (int t = 1; t < threads; ++t) pool.emplace_back([&] { io.run(); });
    io.run();
    for (auto& t : pool) t.join();
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  rusage ru1{};
  getrusage(RUSAGE_SELF, &ru1);
  auto cpu = [](const rusage& r) {
    return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  std::printf(
      "engine %-12s objects=%llu failed=%llu bytes=%llu seconds=%.4f cpu_s=%.3f ctxsw=%ld "
      "vcsw=%ld chunk_KiB=%.0f\n",
      name, (unsigned long long)totals.ok.load(), (unsigned long long)totals.failed.load(),
      (unsigned long long)totals.bytes.load(), secs, cpu(ru1) - cpu(ru0),
      (ru1.ru_nvcsw - ru0.ru_nvcsw) + (ru1.ru_nivcsw - ru0.ru_nivcsw), ru1.ru_nvcsw - ru0.ru_nvcsw,
      double(totals.bytes.load()) / 1024.0 / double(std::max<uint64_t>(totals.chunks.load(), 1)));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BASE_URL [small_requests] [small_concurrency] [large|small]\n",
                 argv[0]);
    return 2;
  }
  std::string base = argv[1];
  int small_requests = argc > 2 ? std::atoi(argv[2]) : 20000;
  int small_concurrency = argc > 3 ? std::atoi(argv[3]) : 64;

  // The settings the clients give their engine for object bodies (2 MiB chunks with their
  // CRC-64, driver threads by cores), unless OBJECT_SETTINGS=0: the engine's plain defaults
  // (256 KiB chunks, no CRC-64) with four driver threads.
  HttpSettings s;
  s.max_idle_connections = 256;
  s.response_queue_bytes = 8u << 20;
  s.driver_threads = 4;
  if (const char* o = std::getenv("OBJECT_SETTINGS"); !o || std::string(o) != "0")
    set_object_body_settings(s);
  if (const char* d = std::getenv("DRIVER_THREADS"))
    s.driver_threads = std::strtoul(d, nullptr, 10);
  if (const char* b = std::getenv("BUFFER_SIZE")) s.buffer_size = std::strtoul(b, nullptr, 10);
  if (const char* q = std::getenv("QUEUE_BYTES"))
    s.response_queue_bytes = std::strtoul(q, nullptr, 10);
  if (const char* c = std::getenv("CHUNK_BYTES"))
    s.response_chunk_bytes = std::strtoul(c, nullptr, 10);
  if (const char* ca = std::getenv("CA_DER"); ca && *ca) {
    std::ifstream in(ca, std::ios::binary);
    s.extra_root_der.assign(std::istreambuf_iterator<char>(in), {});
    if (s.extra_root_der.empty()) {
      std::fprintf(stderr, "cannot read %s\n", ca);
      return 1;
    }
  }
  std::printf(
      "# engine: %zu driver threads, 2-4 consumer threads, %d small requests %d at a time\n",
      s.driver_threads, small_requests, small_concurrency);
  auto client = HttpClient::create(s);
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message.c_str());
    return 1;
  }
  std::string only = argc > 4 ? argv[4] : "";
  int consumers = 2;  // consumer threads of the parallel GETs
  if (const char* c = std::getenv("CONSUMER_THREADS")) consumers = std::atoi(c);
  if (only.empty() || only == "large" || only == "1x1GiB")
    run_case("1x1GiB", *client, base + "/1g.bin", 1, 1, 1);
  if (only.empty() || only == "large" || only == "8x256MiB")
    run_case("8x256MiB", *client, base + "/256m.bin", 8, 8, consumers);
  if (only.empty() || only == "small" || only == "small-4KiB")
    run_case("small-4KiB", *client, base + "/4k.bin", small_requests, small_concurrency, 4);
  if (only == "small-64KiB")
    run_case("small-64KiB", *client, base + "/64k.bin", small_requests, small_concurrency, 4);
  return 0;
}
