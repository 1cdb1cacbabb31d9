/*
 * Tests what happens around closing a client: the metrics reporter ends, the background task is
 * awaited, the back end is shut down within a time limit and folders are removed on request.
 * CloseHarness supplies the runtime, a fake back end and a fake cache, and builds clients from
 * them; StoreSink records the gauges that the reporter stores from its own task. Timing checks use
 * lower bounds slightly below the nominal delay. Since logging is set up per process, the log
 * lines of close are checked in a child. One test covers ClientAsyncRuntime, the handle that
 * spawns on a given runtime.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "qelnativeclient_core/client_runtime.hpp"
#include "qelnativeclient_core/logging.hpp"
#include "qelnativeclient_core/qel_client.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeUniClient;

// Reports a fixed size that has nothing to do with the files in its folder, so the quota gauge
// (123) and the measured gauge can be told apart.
struct FakeCache final : ReadCache {
  explicit FakeCache(std::string f) : folder_(std::move(f)) {}
  const std::string& folder() const override { return folder_; }
  asio::awaitable<std::int64_t> get_size() override { co_return 123; }
  std::string folder_;
};

struct FakeRegistry final : RandomWriteStreamContext {
  // Atomic because the close may run on a worker thread while the test thread reads the count.
  std::atomic<int> closes{0};
  asio::awaitable<void> async_close() override {
    ++closes;
    co_return;
  }
};

struct CloseHarness {
  std::shared_ptr<qel_platform::Runtime> rt;
  // One fake serves every client built by this harness, so its shutdown count and delay are shared
  // between them.
  std::shared_ptr<FakeUniClient> fake = std::make_shared<FakeUniClient>();
  fs::path base;

  CloseHarness() {
    qel_platform::RuntimeOptions o;
    o.worker_threads = 2;
    o.blocking_threads = 2;
    rt = *qel_platform::Runtime::create(o);
    base = fs::temp_directory_path() / ("qel_core_close_" + std::to_string(::getpid()));
    // Removes what an earlier process with the same id may have left; the folder itself is not
    // created here.
    fs::remove_all(base);
  }
  ~CloseHarness() { fs::remove_all(base); }

  // Builds a client whose back end and disk cache come from the fakes. The back-end factory
  // captures this, so the harness must still exist whenever that factory is called. The period can
  // be shortened for tests that wait for the reporter.
  QelClient::Ptr client(ClientConfig config, std::shared_ptr<MClient> metrics,
                        std::chrono::steady_clock::duration period = kMetricsReportPeriod) {
    auto f = std::make_shared<ClientFactories>();
    f->backends = {orbinel_qel_backend(
        [this](OrbinelQelArgs) -> QelResult<std::shared_ptr<UniClient>> { return fake; })};
    f->disk_block_cache = [](DiskBlockCacheArgs a) -> std::shared_ptr<ReadCache> {
      return std::make_shared<FakeCache>(a.folder);
    };
    config.runtime = rt;
    InnerOptions inner;
    inner.metrics_sink = std::move(metrics);
    inner.factories = f;
    inner.metrics_report_period = period;
    auto c = rt->block_on(QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    // The outer value tells whether the coroutine ran to its end, the inner one whether the client
    // could be built.
    EXPECT_TRUE(c.has_value() && c->has_value());
    return **c;
  }
};

// The stores a sink received, each with the time it came; a test waits for a count of them.
class StoreSink final : public MClient {
 public:
  struct Store {
    std::string line;
    std::chrono::steady_clock::time_point at;
  };
  asio::awaitable<void> emit_counter(std::string_view, std::int64_t, MetricTags) override {
    co_return;
  }
  asio::awaitable<void> emit_timer(std::string_view, std::int64_t, MetricTags) override {
    co_return;
  }
  asio::awaitable<void> emit_store(std::string_view name, std::string_view value,
                                   MetricTags) override {
    {
      // The lock covers just the insertion; it is released before the notification, so a woken
      // test thread can take it at once.
      std::lock_guard lk(mu_);
      stores_.push_back({fmt::format("{} {}", name, value), std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
    co_return;
  }
  // False when fewer than `n` stores came within `limit`.
  bool wait_for(std::size_t n, std::chrono::seconds limit = 30s) {
    std::unique_lock lk(mu_);
    // The predicate is checked before sleeping too, so stores that came before the call count and
    // no wake-up can be missed.
    return cv_.wait_for(lk, limit, [&] { return stores_.size() >= n; });
  }
  std::vector<Store> stores() {
    // Returns a copy, which stays valid while the reporter goes on adding.
    std::lock_guard lk(mu_);
    return stores_;
  }
  // The lines of the stores `first` to `first + n` (fewer when fewer came).
  std::vector<std::string> lines(std::size_t first, std::size_t n) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    // Stops at the end of the list, so a short list shows up as a failed comparison instead of a
    // read past the end.
    for (std::size_t i = first; i < first + n && i < stores_.size(); ++i)
      out.push_back(stores_[i].line);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Store> stores_;
};

TEST(CoreClientReporter, StoresTheQuotaGaugesEachPeriodUntilClosed) {
  CloseHarness h;
  auto sink = std::make_shared<StoreSink>();
  // Taken before the client is built, so the measured distance to the first store cannot come out
  // shorter than the real one.
  const auto built = std::chrono::steady_clock::now();
  auto client = h.client(ClientConfig{}, sink, 200ms);
  ASSERT_TRUE(client->metrics_reporter.has_value());
  ASSERT_TRUE(sink->wait_for(4)) << "no cycle of the reporter";
  EXPECT_GE(sink->stores().front().at - built, 200ms) << "nothing before the first period";
  // Without a temp folder or a cache configured, a cycle consists of these four gauges; the folder
  // and cache gauges are absent.
  EXPECT_EQ(sink->lines(0, 4),
            (std::vector<std::string>{
                "qelclient.temp.file.quota.size 0", "qelclient.temp.file.quota.wait.count 0",
                "qelclient.used.buffer.size 0", "qelclient.buffer.quota.wait.count 0"}));
  client->close(false);
  EXPECT_FALSE(client->metrics_reporter.has_value());
  // The close waited for the reporter: nothing comes after it, however long one looks (a look
  // of more than a period, for a reporter that would still run).
  const auto after_close = sink->stores().size();
  // Longer than the 200ms period, so a reporter that was still alive would have stored again.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink->stores().size(), after_close) << "the reporter ended with the close";
}

TEST(CoreClientReporter, MeasuresTheTempFolderAndTheCache) {
  CloseHarness h;
  ClientConfig config;
  config.temp_file_config = TempFileConfig{h.base.string(), 100};
  config.cache_file_config = CacheFileConfig{h.base.string(), 1, 1, 1};
  // The same amount that is reserved below, so the whole quota is in use and the gauge shows
  // 10485760.
  config.buffer_quota = 10485760;
  auto sink = std::make_shared<StoreSink>();
  auto client = h.client(config, sink, 150ms);
  // Data only in the cache folder; the temp folder does not exist and measures 0.
  fs::create_directories(client->disk_block_cache->folder());
  // Ten bytes, the value expected for the real size of the cache.
  std::ofstream(fs::path(client->disk_block_cache->folder()) / "blk") << std::string(10, 'x');
  ASSERT_TRUE(h.rt->block_on(client->memory_quota->must_reserve(10485760)).value());
  // A cycle stores seven gauges. The one that may be under way now read some before the data
  // was in place: the cycle after it is the first that sees all of it.
  constexpr std::size_t kPerCycle = 7;
  // Rounds up to the start of the next cycle. With 9 stores so far, 9 / 7 + 1 = 2 and first is 14,
  // which skips the rest of the cycle in progress (7 to 13).
  const std::size_t first = (sink->stores().size() / kPerCycle + 1) * kPerCycle;
  // Waits for the last gauge of that cycle, not its first: with first at 14 this means 21 stores.
  ASSERT_TRUE(sink->wait_for(first + kPerCycle)) << "no whole cycle of the reporter";
  client->close(true);
  EXPECT_EQ(sink->lines(first, kPerCycle),
            (std::vector<std::string>{
                "qelclient.temp.file.quota.size 0", "qelclient.temp.file.quota.wait.count 0",
                "qelclient.temp.file.real.size 0", "qelclient.used.buffer.size 10485760",
                "qelclient.buffer.quota.wait.count 0", "qelclient.cache.file.quota.size 123",
                "qelclient.cache.file.real.size 10"}));
  EXPECT_FALSE(fs::exists(client->disk_block_cache->folder()))
      << "clean_folders removes the cache folder";
}

TEST(CoreClientClose, RunsOnceAndShutsTheBackEndDown) {
  CloseHarness h;
  auto client = h.client(ClientConfig{}, nullptr);
  auto registry = std::make_shared<FakeRegistry>();
  // The registry and the background task are put into the client by hand, to observe how close
  // treats them.
  client->random_write_stream_context = registry;
  std::atomic<bool> background_done{false};
  // The task writes to a local of this test through a pointer, which holds because close() waits
  // for the task before the test goes on.
  client->background_task = h.rt->spawn([](std::atomic<bool>* done) -> asio::awaitable<void> {
    co_await qel_platform::sleep(100ms);
    *done = true;
  }(&background_done));
  client->close(false);
  EXPECT_TRUE(background_done.load()) << "close awaits the background task";
  // The handle is taken out of the client, so a later close has no task left to await.
  EXPECT_FALSE(client->background_task.has_value());
  EXPECT_EQ(registry->closes.load(), 1);
  EXPECT_EQ(h.fake->shutdowns, 1);
  EXPECT_TRUE(client->closed->load());
  client->close(false);
  // The second and third calls use both entry points, blocking and awaitable; they share the same
  // closed state.
  h.rt->block_on(client->async_close(1, true));
  EXPECT_EQ(h.fake->shutdowns, 1) << "a second close does nothing";
  EXPECT_EQ(registry->closes.load(), 1);
  // Operations still reach the back end after close.
  EXPECT_TRUE(client->head_bucket("b").has_value());
}

TEST(CoreClientClose, TimeOutAbandonsASlowShutdown) {
  CloseHarness h;
  // Far longer than the one second allowed, so the close can return in time only by giving up on
  // the shutdown.
  h.fake->shutdown_delay = 5s;
  auto client = h.client(ClientConfig{}, nullptr);
  const auto start = std::chrono::steady_clock::now();
  h.rt->block_on(client->async_close(1, false));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  // Well below the 5s delay, with room for a slow machine.
  EXPECT_LT(took, 3s);
}

// A time-out too long for the clock saturates: the close waits for the
// shutdown instead of giving up at once.
TEST(CoreClientClose, HugeTimeOutsWaitForTheShutdown) {
  // A signed 64-bit count of nanoseconds ends near 9223372036 seconds, so 9300000000 already
  // overflows a nanosecond clock if it is converted directly. The second value is the largest the
  // parameter can hold.
  for (const std::int64_t seconds :
       {std::int64_t{9'300'000'000}, std::numeric_limits<std::int64_t>::max()}) {
    CloseHarness h;
    h.fake->shutdown_delay = 200ms;
    auto client = h.client(ClientConfig{}, nullptr);
    const auto start = std::chrono::steady_clock::now();
    h.rt->block_on(client->async_close(seconds, false));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms) << seconds;
    // Shows that the shutdown was reached, not just that time went by.
    EXPECT_EQ(h.fake->shutdowns, 1);
  }
}

TEST(CoreClientClose, CleansFoldersOnlyWhenAsked) {
  CloseHarness h;
  ClientConfig config;
  config.temp_file_config = TempFileConfig{h.base.string(), 0};
  config.cache_file_config = CacheFileConfig{h.base.string(), 1, 1, 1};
  auto keep = h.client(config, nullptr);
  // The folders are made here by the test, so that there is something for close to keep or remove.
  fs::create_directories(*keep->temp_file_folder);
  fs::create_directories(keep->disk_block_cache->folder());
  keep->close(false);
  EXPECT_TRUE(fs::exists(*keep->temp_file_folder));
  EXPECT_TRUE(fs::exists(keep->disk_block_cache->folder()));

  // The cache folder was never made: its removal fails, the temp folder still goes.
  auto clean = h.client(config, nullptr);
  fs::create_directories(*clean->temp_file_folder);
  clean->close(true);
  EXPECT_FALSE(fs::exists(*clean->temp_file_folder));
}

TEST(ClientRuntimeHandle, SpawnsOnTheHeldRuntimeAndReportsFailures) {
  CloseHarness h;
  ClientAsyncRuntime handle(h.rt);
  std::atomic<bool> on_worker{false};
  // The flag and runtime are parameters of the coroutine, so they are stored in its frame and stay
  // valid after the lambda object is gone.
  auto ran = handle.spawn([](std::atomic<bool>* flag,
                             std::shared_ptr<qel_platform::Runtime> rt) -> asio::awaitable<void> {
    co_await qel_platform::sleep(10ms);
    *flag = rt->in_worker_thread();
  }(&on_worker, h.rt));
  EXPECT_TRUE(ran.join_blocking().has_value());
  EXPECT_TRUE(on_worker.load()) << "a task spawned from a plain thread runs on the held runtime";
  // The exception does not leave the worker; it reaches the caller as a join result without a
  // value.
  auto failed = handle.spawn([]() -> asio::awaitable<void> {
    co_await qel_platform::sleep(1ms);
    throw std::runtime_error("boom");
  }());
  EXPECT_FALSE(failed.join_blocking().has_value());
  // Without a runtime, off any runtime, the handle reports that nothing could run.
  ClientAsyncRuntime detached;
  // The join returns with a failure instead of blocking for a task that has nowhere to run.
  EXPECT_FALSE(
      detached.spawn([]() -> asio::awaitable<void> { co_return; }()).join_blocking().has_value());
  const auto start = std::chrono::steady_clock::now();
  h.rt->block_on(handle.sleep(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

// Logging is set up once per process: the log lines of close are checked in a child process.
void close_log_child(const fs::path& dir) {
  // Must come before the first client is built, because the init line counted below is logged
  // during construction. The exit codes here tell which step failed.
  if (!init_tracing_log("info", dir.string(), "close")) _exit(2);
  CloseHarness h;
  ClientConfig config;
  config.cache_file_config = CacheFileConfig{h.base.string(), 1, 1, 1};
  auto client = h.client(config, nullptr);
  // The cache folder was not created, so its removal fails and is logged; the close still counts
  // as a success. The second call must add no further line.
  client->close(true);
  client->close(true);
  // Set after the first client has closed, since both clients share the fake and the first close
  // should not be slowed.
  h.fake->shutdown_delay = 5s;
  auto slow = h.client(ClientConfig{}, nullptr);
  h.rt->block_on(slow->async_close(1, false));
  // _exit() skips the normal shutdown of the process, so buffered lines have to be written out
  // before the files are read.
  common_logger()->flush();
  std::string all;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path());
    std::stringstream ss;
    ss << f.rdbuf();
    all += ss.str();
  }
  // Counts occurrences over all log files together; moving on by one character after a hit finds
  // the next one.
  auto count = [&](const std::string& needle) {
    int n = 0;
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + 1))
      ++n;
    return n;
  };
  // The checks ask for exactly one line, so a missing message and a repeated one both fail. The
  // client that timed out must not log success as well.
  if (count("close qel client succeed") != 1) _exit(3);
  if (count("clean cache file folder failed: ") != 1) _exit(4);
  if (count("close qel client timeout after 1 seconds") != 1) _exit(5);
  // The second client has no cache configured, so the line comes from the first one alone.
  if (count("init cache_file_folder: " + h.base.string() + "/") != 1) _exit(6);
  _exit(0);
}

TEST(CoreClientClose, LogsTheOutcomeOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dir = fs::temp_directory_path() / ("qel_core_close_log_" + std::to_string(::getpid()));
  // The child counts lines over every file in the log folder, so old logs would spoil the counts.
  fs::remove_all(dir);
  EXPECT_EXIT(close_log_child(dir), ::testing::ExitedWithCode(0), "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qelnativeclient_core
