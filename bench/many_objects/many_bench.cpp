// Many small objects through the core client: THREADS threads (64 by default) each take the next
// key, make a stream with a default get_object(bucket, key) (neither etag nor size given), read
// it to its end and close it (or as many tasks on the client's runtime, with "async"); against any
// HTTP server that serves the objects at <endpoint>/<key> with the bucket as a virtual host
// (bench/python/run_many.sh starts nginx).
//
//   many_objects_bench <endpoint> <bucket> <prefix> <count> <object_size> [threads] [async]
//       keys <prefix>00000 .. <prefix><count-1>, each <object_size> bytes; with "async", as many
//       tasks on the client's runtime instead of threads, each with the async_ forms (the road
//       the Python asyncio client takes into the core), so no thread sleeps per object
//
// Prints one line: objects, bytes, seconds, and the CPU seconds and context switches of the reads
// (every thread, client set-up left out), the peak RSS, and the split of the reads' CPU time and
// context switches per object over the threads (caller: the reader threads, or the main thread
// waiting for the tasks; runtime: the runtime's workers; engine: the HTTP drivers and the threads
// the workers started), as bench/python/many_objects.py prints it. Never fails on time; exits 1
// when an object could not be read in full.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../lib/usage.hpp"
#include "qelnativeclient_core/qel_client.hpp"

using namespace qelnativeclient_core;

int main(int argc, char** argv) {
  if (argc < 6 || argc > 8 || (argc == 8 && std::string(argv[7]) != "async")) {
    std::fprintf(stderr, "usage: %s endpoint bucket prefix count object_size [threads] [async]\n",
                 argv[0]);
    return 2;
  }
  const std::string endpoint = argv[1], bucket = argv[2], prefix = argv[3];
  const int count = std::atoi(argv[4]);
  const std::int64_t object_size = std::atoll(argv[5]);
  const int threads_n = argc >= 7 ? std::atoi(argv[6]) : 64;
  const bool async = argc == 8;
  constexpr std::int64_t kReadLength = 1 << 20;

  ClientConfig c;  // the defaults a user gets (CRC-64 checks on)
  c.cloud_type = kCloudTypeQel;
  c.auth_type = KeyPair{"AK", "SK", std::nullopt};
  c.service_domain_type = Endpoint{"local-1", endpoint};
  auto client = QelClient::with_cloud_type(c);
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().error().c_str());
    return 1;
  }
  std::atomic<int> next{0};
  std::atomic<std::int64_t> bytes{0};
  std::atomic<int> failed{0};
  auto fail = [&](const std::string& key, const std::string& what) {
    if (failed.fetch_add(1) == 0) std::fprintf(stderr, "%s: %s\n", key.c_str(), what.c_str());
  };
  // The next key to read, or nothing once every key is taken.
  auto next_key = [&]() -> std::optional<std::string> {
    const int i = next.fetch_add(1);
    if (i >= count) return std::nullopt;
    char name[32];
    std::snprintf(name, sizeof name, "%05d", i);
    return prefix + name;
  };
  // Whether get_object gave a stream for `key` (a failure is counted).
  auto opened = [&](const std::string& key, const auto& s) {
    if (s && *s) return true;
    fail(key, s ? "no stream" : s.error().error());
    return false;
  };
  // Takes a read's outcome: true when it gave bytes (added to `off`), false at the end of the
  // object or on a failure (counted).
  auto took = [&](const std::string& key, const auto& r, std::int64_t& off) {
    if (!r) {
      fail(key, r.error().error());
      return false;
    }
    if (!*r) return false;
    off += static_cast<std::int64_t>((*r)->size());
    return true;
  };
  // A stream's outcome, once read to its end (`off` bytes) and closed.
  auto ended = [&](const std::string& key, std::int64_t off) {
    if (off != object_size) fail(key, "short read: " + std::to_string(off));
    bytes += off;
  };
  // One reader as a task on the client's runtime: the steps of a reader thread (below) in their
  // async_ forms.
  auto task = [&](QelClient::Ptr c) -> asio::awaitable<void> {
    while (auto key = next_key()) {
      auto s = co_await c->async_get_object(bucket, *key, std::nullopt, std::nullopt, std::nullopt,
                                            false, false, false, std::nullopt, std::nullopt);
      if (!opened(*key, s)) continue;
      std::int64_t off = 0;
      while (took(*key, co_await (*s)->async_read(off, kReadLength, false), off)) {
      }
      co_await (*s)->async_close();
      ended(*key, off);
    }
  };
  std::vector<std::thread> threads;
  std::vector<qel_platform::JoinHandle<void>> tasks;
  const auto threads0 = bench::thread_times();
  const auto usage0 = bench::Usage::now();
  const auto t0 = std::chrono::steady_clock::now();
  for (int t = 0; async && t < threads_n; ++t)
    tasks.push_back((*client)->runtime->spawn(task(*client)));
  for (auto& t : tasks)
    if (!t.join_blocking()) fail("task", "did not finish");
  // The reader threads stay until the figures are taken: a thread's times go with it.
  std::latch finished(async ? 0 : threads_n), leave(1);
  for (int t = 0; !async && t < threads_n; ++t) {
    threads.emplace_back([&] {
      while (auto key = next_key()) {
        auto s = (*client)->get_object(bucket, *key, std::nullopt, std::nullopt, std::nullopt,
                                       false, false, false, std::nullopt, std::nullopt);
        if (!opened(*key, s)) continue;
        std::int64_t off = 0;
        while (took(*key, (*s)->read(off, kReadLength, false), off)) {
        }
        (*s)->close();
        ended(*key, off);
      }
      finished.count_down();
      leave.wait();
    });
  }
  finished.wait();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("core many %s=%d object_size=%lld objects=%d bytes=%lld seconds=%.3f failed=%d",
              async ? "tasks" : "threads", threads_n, static_cast<long long>(object_size), count,
              static_cast<long long>(bytes.load()), secs, failed.load());
  bench::print_usage_since(usage0);
  bench::print_thread_split_since(threads0, count);
  std::printf("\n");
  leave.count_down();
  for (auto& t : threads) t.join();
  (*client)->close(false);
  return failed.load() == 0 ? 0 : 1;
}
