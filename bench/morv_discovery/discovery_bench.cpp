// Internal SDK discovery benchmark: address picks from many tasks on one address manager, and
// small GETs through a static pool of listeners next to the same GETs to one fixed endpoint.
// Prints figures; never fails on time.
//
//   morv_discovery_bench picks [tasks] [picks_per_task] [pool]
//   morv_discovery_bench gets PORT1,PORT2,PORT3 KEY COUNT CONCURRENCY
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <qel_platform/runtime.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "morv_qel_sdk/address.hpp"
#include "morv_qel_sdk/qel.hpp"
#include "morv_qel_sdk/transport.hpp"

using namespace morv_qel_sdk;
using Clock = std::chrono::steady_clock;

namespace {

// The runtime handed to the client in run_gets. Its sleep completes at once, so a wait the client
// asks for through it adds no time to the measured seconds.
class NoSleep final : public qel::AsyncRuntime {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds) override { co_return; }
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Makes n attempts one after another and returns how many gave an address. Each address is
// reported as a success before the next pick; a failed attempt is not repeated. The manager is
// taken by value, so the task's frame shares its ownership while it runs.
asio::awaitable<std::uint64_t> pick_loop(std::shared_ptr<AddrManager> m, std::uint64_t n) {
  std::uint64_t ok = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto a = co_await m->get_addr();
    if (a) {
      m->cnt_success(*a);
      ++ok;
    }
  }
  co_return ok;
}

int picks(qel_platform::Runtime& rt, int tasks, std::uint64_t per_task, int pool) {
  std::vector<SocketAddr> addrs;
  for (int i = 0; i < pool; ++i)
    addrs.emplace_back(asio::ip::make_address("10.0.0." + std::to_string(i + 1)), 80);
  // Two results are nested here, block_on's own and the one from create, so both are tested before
  // **m.
  auto m = rt.block_on(AddrManager::create(ServiceResolver{ServiceResolver::Static{addrs}}));
  if (!m || !*m) return std::fprintf(stderr, "manager failed\n"), 1;
  auto mgr = **m;
  // The clock starts once the manager exists, which leaves its set-up out of the rate.
  const auto t0 = Clock::now();
  std::vector<qel_platform::JoinHandle<std::uint64_t>> hs;
  for (int i = 0; i < tasks; ++i) hs.push_back(rt.spawn(pick_loop(mgr, per_task)));
  std::uint64_t total = 0;
  // A task without a result adds 0, and the loop still waits for the remaining ones.
  for (auto& h : hs) total += h.join_blocking().value_or(0);
  const double s = seconds_since(t0);
  std::printf("get_addr   tasks=%d pool=%d picks=%llu seconds=%.3f picks/s=%.0f\n", tasks, pool,
              static_cast<unsigned long long>(total), s, static_cast<double>(total) / s);
  return 0;
}

// Tasks share `left` as a pool of turns. fetch_sub returns the value before the subtraction: with
// left at 3, three calls see 3, 2 and 1 and do a GET, and later ones see 0 or less and stop. A
// failed get_object uses up its turn.
asio::awaitable<std::uint64_t> get_loop(std::shared_ptr<qel::QelClientImpl> c, std::string key,
                                        std::shared_ptr<std::atomic<long>> left) {
  std::uint64_t bytes = 0;
  while (left->fetch_sub(1) > 0) {
    object::GetObjectInput in;
    in.key = key;
    auto out = co_await c->get_object(in);
    if (!out) continue;
    for (;;) {
      auto ch = co_await out->next();
      // A body error and the end of the body both stop the reading; bytes already counted stay in
      // the sum.
      if (!ch || !*ch) break;
      bytes += (*ch)->size();
    }
  }
  co_return bytes;
}

// Client and configuration both come from `t`, so runs with the same key, count and concurrency
// differ only in their transport.
void run_gets(qel_platform::Runtime& rt, const char* label,
              std::shared_ptr<transport::QelTransport> t, const std::string& key, long count,
              int concurrency) {
  auto c = std::make_shared<qel::QelClientImpl>("bkt", t, t->config(), std::make_shared<NoSleep>(),
                                                credential::AnonymousCredentials{});
  auto left = std::make_shared<std::atomic<long>>(count);
  const auto t0 = Clock::now();
  std::vector<qel_platform::JoinHandle<std::uint64_t>> hs;
  for (int i = 0; i < concurrency; ++i) hs.push_back(rt.spawn(get_loop(c, key, left)));
  std::uint64_t bytes = 0;
  for (auto& h : hs) bytes += h.join_blocking().value_or(0);
  const double s = seconds_since(t0);
  std::printf("%-10s gets=%ld concurrency=%d bytes=%llu seconds=%.3f requests/s=%.0f\n", label,
              count, concurrency, static_cast<unsigned long long>(bytes), s,
              static_cast<double>(count) / s);
}

int gets(qel_platform::Runtime& rt, const std::string& ports, const std::string& key, long count,
         int concurrency) {
  std::vector<SocketAddr> addrs;
  std::stringstream ss(ports);
  // "9001,9002,9003" becomes three loopback addresses; stoi throws on an entry that does not start
  // with a number.
  for (std::string p; std::getline(ss, p, ',');)
    addrs.emplace_back(asio::ip::make_address("127.0.0.1"),
                       static_cast<unsigned short>(std::stoi(p)));
  qel_platform::HttpSettings hs;
  hs.max_idle_connections = 256;
  auto http = qel_platform::HttpClient::create(hs);
  if (!http) return std::fprintf(stderr, "http client failed\n"), 1;
  auto pooled_cfg = std::make_shared<config::ConfigHolder>();
  auto pooled = rt.block_on(transport::create_transport(*http, pooled_cfg, "bkt", addrs));
  // The fixed endpoint, the first listed port, goes into a configuration of its own, so the pooled
  // transport's stays without it. Both transports use the same HttpClient.
  auto fixed_cfg = std::make_shared<config::ConfigHolder>();
  fixed_cfg->endpoint = transport::address_text(addrs.front());
  auto fixed = rt.block_on(transport::create_transport(*http, fixed_cfg, "bkt"));
  if (!pooled || !*pooled || !fixed || !*fixed)
    return std::fprintf(stderr, "transport failed\n"), 1;
  // A tenth of the GETs, in whole numbers: 20000 gives 2000, and fewer than 10 gives none. It
  // prints its own line, so the first "fixed" line is the warm-up.
  run_gets(rt, "fixed", **fixed, key, count / 10, concurrency);  // warm-up
  run_gets(rt, "fixed", **fixed, key, count, concurrency);
  run_gets(rt, "pool-of-3", **pooled, key, count, concurrency);
  return 0;
}

}  // namespace

// With no arguments this runs 64 tasks of 100000 picks over 16 addresses, 6.4 million attempts.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "picks";
  qel_platform::RuntimeOptions o;
  o.worker_threads = 4;
  o.blocking_threads = 2;
  auto rt = qel_platform::Runtime::create(o);
  if (!rt) return 1;
  if (mode == "picks")
    return picks(**rt, argc > 2 ? std::atoi(argv[2]) : 64,
                 argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000,
                 argc > 4 ? std::atoi(argv[4]) : 16);
  // argv[5] is the last argument read, hence more than 5; a shorter "gets" call falls through to
  // the usage text and exit code 2.
  if (mode == "gets" && argc > 5)
    return gets(**rt, argv[2], argv[3], std::atol(argv[4]), std::atoi(argv[5]));
  std::fprintf(stderr, "usage: %s picks [tasks] [picks] [pool] | gets P1,P2,P3 KEY COUNT CONC\n",
               argv[0]);
  return 2;
}
