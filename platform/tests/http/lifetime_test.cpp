// Lifetimes of the HTTP engine against its runtime and its process: a runtime
// dropped before a streaming response, a client dropped while a send runs,
// exit with work in flight, and fork() with a live runtime and client.
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "../../src/http_signal.hpp"
#include "http/test_servers.hpp"
#include "qel_platform/dns.hpp"
#include "qel_platform/http.hpp"
#include "qel_platform/process.hpp"
#include "qel_platform/runtime.hpp"

using namespace qel_platform;
using namespace std::chrono_literals;
using qel_test::Servers;
using qel_test::wait_idle;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

std::shared_ptr<HttpClient> make_client(HttpSettings s = {}) {
  auto c = HttpClient::create(std::move(s));
  if (!c) throw std::runtime_error(c.error().message);
  return *c;
}

HttpRequest get(std::string url) { return HttpRequest{HttpMethod::Get, std::move(url)}; }

struct Got {
  uint16_t status = 0;
  std::string body;
  std::optional<HttpError> error;
};

asio::awaitable<Got> fetch(std::shared_ptr<HttpClient> c, HttpRequest r) {
  Got g;
  auto resp = co_await c->send(std::move(r));
  if (!resp) {
    g.error = resp.error();
    co_return g;
  }
  g.status = resp->status();
  for (;;) {
    auto chunk = co_await resp->next_chunk();
    if (!chunk) {
      g.error = chunk.error();
      break;
    }
    if (!*chunk) break;
    g.body.append((*chunk)->view());
  }
  co_return g;
}

// A request body whose first part comes at once and whose end never does.
class EndlessSource : public HttpBodySource {
 public:
  explicit EndlessSource(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
  ~EndlessSource() override { ++*destroyed_; }
  asio::awaitable<ChunkResult<std::string>> next() override {
    if (!sent_) {
      sent_ = true;
      co_return std::optional<Bytes>{Bytes::copy_from("x")};
    }
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await t.async_wait(asio::use_awaitable);
    co_return std::optional<Bytes>{};
  }

 private:
  std::atomic<int>* destroyed_;
  bool sent_ = false;
};

std::shared_ptr<Runtime> small_runtime(std::chrono::milliseconds grace = 2s) {
  RuntimeOptions o;
  o.worker_threads = 2;
  o.shutdown_grace = grace;
  return *Runtime::create(o);
}

}  // namespace

// The server answers before it has read the body; the caller takes the
// response, drops its runtime, then drops the response and the client (in
// either order). The body pump was a task of that runtime: it ends with it.
TEST(HttpLifetime, RuntimeDroppedBeforeAStreamingResponse) {
  for (bool client_first : {false, true}) {
    std::atomic<int> destroyed{0};
    auto rt = small_runtime();
    auto c = make_client();
    HttpRequest r{HttpMethod::Put, Servers::get().fault_url("/reject")};
    r.body = std::make_shared<EndlessSource>(&destroyed);
    r.body_length = 1u << 30;
    auto resp = rt->block_on(c->send(std::move(r)));
    ASSERT_TRUE(resp.has_value());
    ASSERT_TRUE(resp->has_value()) << (*resp).error().message;
    EXPECT_EQ((*resp)->status(), 403);
    auto held = std::make_unique<HttpResponse>(std::move(**resp));
    rt.reset();
    EXPECT_EQ(destroyed.load(), 1) << "the body pump outlived its runtime";
    if (client_first) {
      c.reset();
      held.reset();
    } else {
      held.reset();
      c.reset();
    }
  }
}

// A send still waiting for its head when its runtime goes ends cancelled.
TEST(HttpLifetime, RuntimeDroppedWhileWaitingForTheHead) {
  auto rt = small_runtime();
  auto c = make_client();
  auto h = rt->spawn(c->send(get(Servers::get().fault_url("/slow?delay=30"))));
  for (int i = 0; i < 500 && c->active_transfers() == 0; ++i) std::this_thread::sleep_for(2ms);
  rt.reset();
  auto r = h.join_blocking();
  if (r) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().kind, HttpErrorKind::Cancelled);
  }
  for (int i = 0; i < 500 && c->active_transfers() != 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(c->active_transfers(), 0u);
}

// The exchange holds what it needs of the client, not the client object.
TEST(HttpLifetime, ClientDroppedBeforeItsSendRuns) {
  auto rt = small_runtime();
  auto c = make_client();
  auto op = fetch(c, get(Servers::get().nginx_url("/small.bin")));
  auto send = c->send(get(Servers::get().nginx_url("/small.bin")));
  c.reset();
  auto g = rt->block_on(std::move(op));
  ASSERT_TRUE(g.has_value());
  EXPECT_FALSE(g->error);
  EXPECT_EQ(g->body, qel_test::pattern(0, Servers::kSmall));
  auto r = rt->block_on(std::move(send));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->status(), 200);
}

// Several coroutines may wait on one wake signal: a notify wakes them all. The first waits in
// the signal's own slot, the others in its list; a cancelled one leaves from either without
// disturbing the others, and the signal serves a new wait after the notify.
TEST(HttpLifetime, WakeSignalServesSeveralWaiters) {
  auto rt = small_runtime();
  auto waiter = [](std::shared_ptr<detail::WakeSignal> s,
                   std::atomic<int>* n) -> asio::awaitable<bool> {
    bool ok = co_await s->wait();
    ++*n;
    co_return ok;
  };
  for (std::size_t cancelled : {0u, 2u}) {
    SCOPED_TRACE(cancelled);
    auto sig = detail::WakeSignal::make();
    std::atomic<int> woken{0};
    std::vector<JoinHandle<bool>> waiters;
    for (std::size_t i = 0; i < 3; ++i) {
      waiters.push_back(rt->spawn(waiter(sig, &woken)));
      while (sig->waiting() < i + 1) std::this_thread::yield();
    }
    waiters[cancelled].abort();
    EXPECT_EQ(waiters[cancelled].join_blocking().value_or(true), false);
    EXPECT_EQ(woken.load(), 1);
    EXPECT_EQ(sig->waiting(), 2u);
    sig->notify();
    for (std::size_t i = 0; i < 3; ++i) {
      if (i != cancelled) {
        EXPECT_EQ(waiters[i].join_blocking().value_or(false), true) << i;
      }
    }
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(sig->waiting(), 0u);
    // Waited on again: woken by the next notify, or at once by one made before the wait.
    auto again = rt->spawn(waiter(sig, &woken));
    while (sig->waiting() < 1) std::this_thread::yield();
    sig->notify();
    EXPECT_EQ(again.join_blocking().value_or(false), true);
    sig->notify();
    EXPECT_EQ(rt->spawn(waiter(sig, &woken)).join_blocking().value_or(false), true);
    EXPECT_EQ(woken.load(), 5);
  }
}

// ---------------------------------------------------------------------------
// Process exit with work in flight, in a child process running this binary.

namespace {

// Starts GETs looping on the global runtime through a namespace-scope client
// and returns once some have completed, leaving them in flight.
std::shared_ptr<HttpClient> g_client;  // destroyed during static destruction

void start_endless_gets(const std::string& url, std::atomic<int>* done) {
  g_client = make_client();
  auto rt = Runtime::global();
  for (int i = 0; i < 16; ++i) {
    rt->spawn([](std::string url, std::atomic<int>* done) -> asio::awaitable<void> {
        for (;;) {
          auto g = co_await fetch(g_client, get(url));
          if (g.error) co_return;
          ++*done;
        }
      }(url, done))
        .detach();
  }
  while (done->load() < 32) std::this_thread::sleep_for(1ms);
}

}  // namespace

// Runs only when started by ExitWithWorkInFlight.
TEST(HttpLifetime, ExitScenarioChild) {
  const char* mode = std::getenv("QEL_EXIT_SCENARIO");
  const char* url = std::getenv("QEL_EXIT_URL");
  if (!mode || !url) GTEST_SKIP() << "runs as a child of ExitWithWorkInFlight";
  static std::atomic<int> done{0};
  start_endless_gets(url, &done);
  std::printf("requests in flight after %d\n", done.load());
  std::fflush(stdout);
  if (std::string(mode) == "exit") std::exit(0);  // the exit handler stops what runs

  // Explicit shutdown (as the Python module does before finalizing).
  shutdown_process();
  int code = 0;
  auto rt = Runtime::global();
  if (!rt ||
      rt->block_on([]() -> asio::awaitable<int> { co_return 1; }()).error() != AsyncErrc::shut_down)
    code = 3;
  if (Runtime::create()) code = 4;
  if (HttpClient::create({})) code = 5;
  std::exit(code);
}

TEST(HttpLifetime, ExitWithWorkInFlight) {
  auto url = Servers::get().nginx_url("/small.bin");
  for (std::string mode : {"exit", "explicit"}) {
    std::string err_path = Servers::get().dir() + "/exit-" + mode + ".out";
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    ::setenv("QEL_EXIT_SCENARIO", mode.c_str(), 1);
    ::setenv("QEL_EXIT_URL", url.c_str(), 1);
    pid_t pid = qel_test::spawn({"/proc/self/exe", "--gtest_filter=HttpLifetime.ExitScenarioChild"},
                                -1, err);
    ::unsetenv("QEL_EXIT_SCENARIO");
    ::unsetenv("QEL_EXIT_URL");
    ::close(err);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    std::ifstream f(err_path);
    std::string log((std::istreambuf_iterator<char>(f)), {});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << mode << ": status " << status << "\n"
        << log;
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_NE(log.find("requests in flight"), std::string::npos)
        << "the scenario did not run: " << log;
  }
}

// ---------------------------------------------------------------------------
// Callers blocked in block_on run the rounds of an idle driver themselves

namespace {
// The voluntary context switches of this process's threads named `name`, by thread.
std::map<int, long> switches_of_threads(const std::string& name) {
  std::map<int, long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(e.path() / "status");
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("voluntary_ctxt_switches:"))
        out[std::stoi(e.path().filename())] = std::stol(line.substr(line.find(':') + 1));
  }
  return out;
}
// A client with one driver thread: every exchange of a test goes to the same driver.
std::shared_ptr<HttpClient> one_driver_client() {
  HttpSettings s;
  s.driver_threads = 1;
  return make_client(s);
}
}  // namespace

// One caller reading one object after another: the exchanges are done on the caller's thread,
// so the driver thread sleeps through them instead of being woken for each; a body longer than
// a chunk is handed back to the driver thread after its first chunk and still arrives whole.
TEST(HttpLifetime, BlockedCallerRunsTheRoundsOfAnIdleDriver) {
  auto rt = small_runtime();
  const auto before = switches_of_threads("qel-http");
  auto c = one_driver_client();
  auto first = rt->block_on(fetch(c, get(Servers::get().nginx_url("/small.bin"))));
  ASSERT_TRUE(first && !first->error);
  int driver = 0;
  for (auto [tid, n] : switches_of_threads("qel-http"))
    if (!before.contains(tid)) driver = tid;
  ASSERT_NE(driver, 0);
  const long woken = switches_of_threads("qel-http")[driver];
  constexpr int kObjects = 50;
  for (int i = 0; i < kObjects; ++i) {
    auto g = rt->block_on(fetch(c, get(Servers::get().nginx_url("/small.bin"))));
    ASSERT_TRUE(g.has_value());
    ASSERT_FALSE(g->error) << g->error->message;
    ASSERT_EQ(g->body, qel_test::pattern(0, Servers::kSmall));
  }
  // Once a second the parked thread looks at the chunk pool; never once per exchange.
  EXPECT_LT(switches_of_threads("qel-http")[driver] - woken, kObjects / 2);
  auto big = rt->block_on(fetch(c, get(Servers::get().nginx_url("/big.bin"))));
  ASSERT_TRUE(big.has_value());
  ASSERT_FALSE(big->error) << big->error->message;
  EXPECT_TRUE(big->body == qel_test::pattern(0, Servers::kBig));
  EXPECT_TRUE(wait_idle(*c));
}

// Callers in block_on, tasks on the runtime and responses dropped mid-body share one driver:
// whoever runs its rounds, every exchange ends with its own outcome, and nothing is left
// running.
TEST(HttpLifetime, CallersTasksAndTheDriverThreadTakeTurnsAtTheRounds) {
  auto rt = small_runtime();
  auto c = one_driver_client();
  const int kRounds = kThreadSanitizer ? 15 : 40;
  // The servers start on first use, from this thread.
  const std::string small_url = Servers::get().nginx_url("/small.bin");
  const std::string big_url = Servers::get().nginx_url("/big.bin");
  std::atomic<int> ok{0}, failed{0};
  auto small = [&] {
    auto g = rt->block_on(fetch(c, get(small_url)));
    (g && !g->error && g->body == qel_test::pattern(0, Servers::kSmall) ? ok : failed)++;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) small();
    });
  threads.emplace_back([&] {
    // Heads taken and their bodies dropped at once: cancels queued behind the exchanges.
    for (int i = 0; i < kRounds / 4; ++i) {
      auto r = rt->block_on(c->send(get(big_url)));
      (r && *r && (*r)->status() == 200 ? ok : failed)++;
    }
  });
  std::vector<JoinHandle<Got>> tasks;
  for (int i = 0; i < kRounds; ++i) tasks.push_back(rt->spawn(fetch(c, get(small_url))));
  for (auto& t : threads) t.join();
  for (auto& t : tasks) {
    auto g = t.join_blocking();
    (g && !g->error && g->body.size() == Servers::kSmall ? ok : failed)++;
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), 4 * kRounds + kRounds / 4 + kRounds);
  EXPECT_TRUE(wait_idle(*c));
}

// The client is dropped while its only caller waits for a slow head in the driver's rounds:
// the exchange still ends (the driver lives as long as the exchange needs it) and the caller's
// wait returns; the driver then ends on whichever thread let it go last.
TEST(HttpLifetime, ClientDroppedWhileItsCallerRunsTheRounds) {
  auto rt = small_runtime();
  auto c = one_driver_client();
  // A connection first, so that the driver has parked before the slow exchange is queued.
  ASSERT_TRUE(rt->block_on(fetch(c, get(Servers::get().fault_url("/slow?delay=0")))));
  auto op = fetch(c, get(Servers::get().fault_url("/slow?delay=0.3")));
  std::optional<std::expected<Got, std::error_code>> got;
  std::thread caller([&] { got.emplace(rt->block_on(std::move(op))); });
  for (int i = 0; i < 500 && c->active_transfers() == 0; ++i) std::this_thread::sleep_for(2ms);
  c.reset();
  caller.join();
  ASSERT_TRUE(got && got->has_value());
  ASSERT_FALSE((*got)->error) << (*got)->error->message;
  EXPECT_EQ((*got)->status, 200);
  EXPECT_EQ((*got)->body, "late");
}

// ---------------------------------------------------------------------------
// fork()

namespace {

// Checks made in the child; returns the exit code (0: all good).
int child_after_fork(const std::shared_ptr<Runtime>& parent_rt,
                     const std::shared_ptr<HttpClient>& parent_client,
                     HttpResponse& parent_response, const std::string& url) {
  auto fresh = Runtime::global();
  if (!fresh || fresh == parent_rt) return 10;
  auto refused = parent_rt->block_on([]() -> asio::awaitable<int> { co_return 1; }());
  if (refused || refused.error() != AsyncErrc::forked) return 11;
  if (parent_rt->spawn([]() -> asio::awaitable<int> { co_return 1; }()).join_blocking().error() !=
      AsyncErrc::forked)
    return 12;
  auto old = fresh->block_on(fetch(parent_client, get(url)));
  if (!old || !old->error || old->error->kind != HttpErrorKind::Closed ||
      old->error->message.find("fork") == std::string::npos)
    return 13;
  auto body = fresh->block_on(parent_response.next_chunk());
  if (!body || *body) return 14;
  // Its own client does real HTTP.
  auto mine = make_client();
  auto g = fresh->block_on(fetch(mine, get(url)));
  if (!g || g->error || g->status != 200 || g->body != qel_test::pattern(0, Servers::kSmall))
    return 15;
  return 0;
}

// Holds every worker of a runtime in a task of its own until opened.
class WorkerGate {
 public:
  explicit WorkerGate(const std::shared_ptr<Runtime>& rt) {
    for (std::size_t i = 0; i < rt->worker_threads(); ++i)
      tasks_.push_back(rt->spawn([](WorkerGate* g) -> asio::awaitable<void> {
        g->hold();
        co_return;
      }(this)));
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ == tasks_.size(); });
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    cv_.notify_all();
    for (auto& t : tasks_) t.join_blocking();
  }

 private:
  void hold() {
    std::unique_lock lk(mu_);
    ++held_;
    cv_.notify_all();
    cv_.wait(lk, [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t held_ = 0;
  bool open_ = false;
  std::vector<JoinHandle<void>> tasks_;
};

}  // namespace

// ThreadSanitizer of this toolchain cannot start threads in the child of a
// multi-threaded parent ("dup thread with used id"), hence the skip.
// AddressSanitizer's allocator of this toolchain has no fork handler: a
// parent thread inside malloc or free at the fork leaves an allocator lock
// held for good in the child, whose first allocation needing it hangs. The
// engine holds its driver threads outside any lock across fork(); under
// AddressSanitizer the test also holds the runtime's workers in tasks of its
// own, so that no thread of the parent is inside the allocator at the fork.
TEST(HttpLifetime, ForkWithLiveGlobalRuntimeAndClient) {
  if (kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer cannot start threads in a forked child";
  auto url = Servers::get().nginx_url("/small.bin");
  auto rt = Runtime::global();
  auto c = make_client();
  auto g = rt->block_on(fetch(c, get(url)));
  ASSERT_TRUE(g && !g->error);
  // A response left mid-body: its connection must survive the child.
  auto big = rt->block_on(c->send(get(Servers::get().nginx_url("/big.bin"))));
  ASSERT_TRUE(big && *big);
  auto first = rt->block_on((*big)->next_chunk());
  ASSERT_TRUE(first && *first && *first);
  size_t got = (**first)->size();

  std::optional<WorkerGate> gate;
  if (kAddressSanitizer) gate.emplace(rt);
  pid_t pid = ::fork();
  if (pid != 0 && gate) gate->open();  // in the child the parent's tasks never run
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a hang in the child ends it with SIGALRM
    int code = child_after_fork(rt, c, **big, url);
    {
      HttpResponse dropped(
          std::move(**big));  // dropping the parent's objects here leaves them alone
    }
    c.reset();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal "
                                 << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // The parent's exchange and connection pool are untouched.
  auto rest = rt->block_on([](HttpResponse& r) -> asio::awaitable<size_t> {
    size_t n = 0;
    for (;;) {
      auto chunk = co_await r.next_chunk();
      if (!chunk || !*chunk) co_return chunk ? n : 0;
      n += (*chunk)->size();
    }
  }(**big));
  ASSERT_TRUE(rest);
  EXPECT_EQ(got + *rest, Servers::kBig);
  auto again = rt->block_on(fetch(c, get(url)));
  ASSERT_TRUE(again && !again->error);
  EXPECT_EQ(again->body, qel_test::pattern(0, Servers::kSmall));
}
