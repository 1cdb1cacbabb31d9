/*
 * Exercises the client from construction to streams without a network, by swapping every back end
 * and stream constructor for a recording fake. A Harness supplies the runtime and the factories.
 * Tests build a client through it, run one operation, then compare what the fakes saw with what
 * the caller passed. Arguments flow from client to factory closures to vectors in the Harness,
 * while requests and metrics land in the shared fake client and sink. These records accumulate, so
 * a test that counts must empty them first. The later tests check the interface, parameter types
 * and local file reader directly.
 */
#include "qelnativeclient_core/qel_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qel_platform/process.hpp"
#include "uni_client_fake.hpp"

namespace qelnativeclient_core {
namespace {

namespace fs = std::filesystem;
using testing::FakeUniClient;
using testing::RecordingMClient;

// Fixed thread counts keep the tests independent of the machine's core count. The result of create
// is dereferenced unchecked, so callers rely on runtime creation succeeding.
std::shared_ptr<qel_platform::Runtime> test_runtime() {
  qel_platform::RuntimeOptions o;
  o.worker_threads = 2;
  o.blocking_threads = 2;
  return *qel_platform::Runtime::create(o);
}

// Records what the client hands to the stream constructors.
struct FakeReadStream final : ReadStreamApi {
  // The counter belongs to the builder, so the builder must outlive each stream it made. Tests
  // declare the Harness before the streams, which are therefore destroyed first.
  explicit FakeReadStream(std::atomic<int>* drops) : drops(drops) {}
  ~FakeReadStream() override { ++*drops; }
  // Fetches nothing. It only leaves a mark on the stream, which lets a test tell whether the
  // client asked for a first fetch.
  asio::awaitable<void> trigger_first_fetch_task(FirstFetchPermit permit) override {
    triggered = true;
    if (permit && permit->first) source_permits = permit->first->available_permits();
    co_return;
  }
  const std::string& bucket() const override { return name; }
  const std::string& key() const override { return name; }
  asio::awaitable<QelResult<std::optional<qel_platform::Bytes>>> async_read(std::int64_t,
                                                                            std::int64_t,
                                                                            bool) override {
    // An empty optional inside a successful result: the read worked but delivered no bytes. An
    // error would need std::unexpected instead.
    co_return std::nullopt;
  }
  QelResult<std::optional<qel_platform::Bytes>> read(std::int64_t, std::int64_t, bool) override {
    return std::nullopt;
  }
  asio::awaitable<std::string> async_etag() override { co_return name; }
  asio::awaitable<std::int64_t> async_size() override { co_return 0; }
  asio::awaitable<std::uint64_t> async_crc64() override { co_return 0; }
  asio::awaitable<std::optional<QelError>> async_fetch_etag_size_err() override {
    co_return std::nullopt;
  }
  std::string etag() override { return name; }
  std::int64_t size() override { return 0; }
  std::uint64_t crc64() override { return 0; }
  std::optional<QelError> fetch_etag_size_err() override { return std::nullopt; }
  asio::awaitable<void> async_close() override { co_return; }
  void close() override {}
  bool is_closed() const override { return false; }
  std::string name = "fake";
  std::atomic<int>* drops;
  bool triggered = false;
  std::uint64_t source_permits = 0;
};
struct FakeWriteStream final : WriteStreamApi {
  // Claims the whole span as written without keeping the bytes, so a caller sees a full write, for
  // example 4 for a span of 4.
  asio::awaitable<QelResult<std::int64_t>> async_write(std::span<const std::uint8_t> d) override {
    co_return static_cast<std::int64_t>(d.size());
  }
  asio::awaitable<QelResult<void>> async_flush(bool) override { co_return QelResult<void>{}; }
  asio::awaitable<QelResult<void>> async_close() override { co_return QelResult<void>{}; }
  asio::awaitable<QelResult<void>> async_abort() override { co_return QelResult<void>{}; }
  asio::awaitable<void> async_give_up(std::string) override { co_return; }
  QelResult<std::int64_t> write(std::span<const std::uint8_t> d) override {
    return static_cast<std::int64_t>(d.size());
  }
  QelResult<void> flush(bool) override { return {}; }
  QelResult<void> close() override { return {}; }
  QelResult<void> abort() override { return {}; }
  bool is_closed() const override { return false; }
};
// Ends at once: the first call to next succeeds with no page, so a caller's loop stops without an
// error.
struct FakeListStream final : ListStreamApi {
  asio::awaitable<QelResult<std::optional<ListPage>>> async_next() override {
    co_return std::nullopt;
  }
  QelResult<std::optional<ListPage>> next() override { return std::nullopt; }
  asio::awaitable<void> async_close() override { co_return; }
  void close() override {}
  asio::awaitable<std::optional<std::string>> async_current_prefix() override {
    co_return std::nullopt;
  }
  std::optional<std::string> current_prefix() override { return std::nullopt; }
  std::optional<std::string> current_continuation_token() override { return std::nullopt; }
};
struct FakeIteratorStream final : IteratorStreamApi {
  asio::awaitable<QelResult<std::optional<IteratorPage>>> async_next() override {
    co_return std::nullopt;
  }
  QelResult<std::optional<IteratorPage>> next() override { return std::nullopt; }
  asio::awaitable<void> async_close() override { co_return; }
  void close() override {}
  // Keeps the moved-in source alive as long as the stream. The fake itself never reads from it.
  LineSource lines;
};

// Stands in for the real stream constructors. It stores a copy of the read, write and list
// arguments in call order, so reads[1] belongs to the second read stream made, and then returns a
// fake that does no work.
struct RecordingStreams final : StreamBuilder {
  std::vector<ReadStreamArgs> reads;
  std::vector<WriteStreamArgs> writes;
  std::vector<ListStreamArgs> lists;
  // Counts destroyed read streams. It is atomic so that a stream destroyed on a runtime thread
  // does not race with the test thread reading the count.
  std::atomic<int> drops{0};
  ReadStreamPtr new_read_stream(ReadStreamArgs args) override {
    // Copies rather than moves, and the copy includes the pointer to the client. That keeps the
    // client alive until the vector is cleared.
    reads.push_back(args);
    return std::make_unique<FakeReadStream>(&drops);
  }
  asio::awaitable<QelResult<WriteStreamPtr>> new_write_stream(WriteStreamArgs args) override {
    writes.push_back(args);
    co_return std::make_unique<FakeWriteStream>();
  }
  ListStreamPtr new_list_stream(ListStreamArgs args) override {
    lists.push_back(args);
    return std::make_unique<FakeListStream>();
  }
  IteratorStreamPtr new_iterator_stream(IteratorStreamArgs args) override {
    auto s = std::make_unique<FakeIteratorStream>();
    // The line source is moved on into the stream, so the iterator arguments are the one kind that
    // is not recorded.
    s->lines = std::move(args.lines);
    return s;
  }
};

// Owns all that a test needs to build clients and look at the results. The closures made by
// factories() capture its address, so it must not be moved and has to outlive every call that
// builds a client through them.
struct Harness {
  std::shared_ptr<qel_platform::Runtime> rt = test_runtime();
  std::shared_ptr<FakeUniClient> fake = std::make_shared<FakeUniClient>();
  std::shared_ptr<RecordingStreams> streams = std::make_shared<RecordingStreams>();
  std::shared_ptr<RecordingMClient> sink = std::make_shared<RecordingMClient>();
  std::vector<OrbinelQelArgs> qel_args;
  std::vector<OrbinelPavArgs> pav_args;
  std::vector<MorvQelArgs> morv_args;
  std::vector<std::pair<std::int64_t, std::int64_t>> pav_limits;
  std::vector<DiskBlockCacheArgs> caches;
  // While set, each of the three back end makers answers with this error instead of the fake
  // client.
  std::optional<QelError> backend_error;

  // The recorded stream arguments hold the clients, which hold the builder.
  ~Harness() {
    streams->reads.clear();
    streams->writes.clear();
    streams->lists.clear();
  }

  // Returns a fresh set of factories on each call, but all sets write to the same vectors and hand
  // out the same fake client. Records from several clients in one test therefore add up in build
  // order.
  std::shared_ptr<ClientFactories> factories() {
    auto f = std::make_shared<ClientFactories>();
    // Looks at backend_error when a back end is built, not when the factories are made, so a test
    // may set the error at any time before construction. The makers below copy this closure
    // because they outlive the local variable.
    auto answer = [this]() -> QelResult<std::shared_ptr<UniClient>> {
      if (backend_error) return std::unexpected(*backend_error);
      return fake;
    };
    f->backends = {
        orbinel_qel_backend([this, answer](OrbinelQelArgs a) {
          // Recorded before answering, so the settings are visible even when the answer is an
          // error.
          qel_args.push_back(a);
          return answer();
        }),
        orbinel_pav_backend(
            [this, answer](OrbinelPavArgs a) {
              pav_args.push_back(a);
              return answer();
            },
            [this](std::int64_t r, std::int64_t b) {
              pav_limits.emplace_back(r, b);
              // The limiter pointer is null on purpose: tests look only at the recorded rate and
              // burst and at which variant alternative the client chose.
              return std::shared_ptr<orb_pav_sdk::RateLimiter>();
            }),
        morv_qel_backend([this, answer](MorvQelArgs a) {
          morv_args.push_back(a);
          return answer();
        }),
    };
    f->disk_block_cache = [this](DiskBlockCacheArgs a) -> std::shared_ptr<ReadCache> {
      caches.push_back(a);
      // No cache is built and nothing is written to disk. The client must accept the null pointer,
      // and the recorded folder name can be tested for not existing.
      return nullptr;
    };
    f->streams = streams;
    return f;
  }

  // Always replaces the runtime and the factories of its arguments with those of the Harness. A
  // test that needs other ones has to call with_runtime_inner itself, as the one for missing
  // stream builders does.
  QelResult<QelClient::Ptr> build(ClientConfig config, InnerOptions inner = {}) {
    config.runtime = rt;
    inner.factories = factories();
    // Two results are nested here. The outer one says whether block_on could run the coroutine and
    // is checked in this method; the inner one says whether construction worked and goes to the
    // caller, who may expect a failure.
    auto r = rt->block_on(QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  QelClient::Ptr client(ClientConfig config = {}) {
    // Three different sizes, so an expected value shows which slot was used: read streams are
    // later checked for 1000 and write streams for 2000.
    config.part_sizes = {1000, 2000, 3000};
    auto c = build(std::move(config), InnerOptions{sink});
    // The conditional keeps error() from being called on a result that holds a client, which would
    // be undefined for std::expected.
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().error());
    return *c;
  }
  // Runs a coroutine to its end and unwraps only the outer result of block_on. T is often a
  // QelResult itself, which the caller still has to check.
  template <class T>
  T run(asio::awaitable<T> op) {
    return *rt->block_on(std::move(op));
  }
};

std::string message_of(const QelError& e) { return e.message(); }

TEST(CoreClientConstruction, RefusesOptionsTheBackEndLacks) {
  // Several rows switch on two unsupported options to fix the order of the checks. The first has
  // OAuth and a rate of 100 for cloud type 2 and expects the OAuth message; the second has custom
  // domain and DNS refresh and expects the custom domain one. Rows also mix in a supported option,
  // such as OAuth for cloud type 1, which must not be reported. Cloud type 9 shows that an unknown
  // number is handled as OrbinelQel.
  struct Case {
    std::uint8_t cloud;
    bool oauth, kaf, custom, dns;
    std::int64_t rate;
    const char* message;
  } cases[] = {
      {2, true, false, false, false, 100, "OAuth auth_type is not supported for MorvaneQel"},
      {2, false, false, true, true, 0, "is_custom_domain is not supported for MorvaneQel"},
      {2, false, true, false, true, 0, "dns_cache_async_refresh is not supported for MorvaneQel"},
      {2, false, false, false, false, 100, "rate_limiter is not supported for MorvaneQel"},
      {1, false, false, true, true, 0, "is_custom_domain is not supported for OrbinelPav"},
      {1, true, false, false, true, 0, "dns_cache_async_refresh is not supported for OrbinelPav"},
      {1, false, true, false, false, 0, "kaf service_domain_type is not supported for OrbinelPav"},
      {0, true, true, false, false, 0, "OAuth auth_type is not supported for OrbinelQel"},
      {9, false, true, false, false, 0, "kaf service_domain_type is not supported for OrbinelQel"},
  };
  Harness h;
  for (const auto& c : cases) {
    ClientConfig config;
    config.cloud_type = c.cloud;
    if (c.oauth) config.auth_type = OAuth{"token", std::nullopt};
    if (c.kaf) config.service_domain_type = Kaf{"svc"};
    config.dns_cache_async_refresh = c.dns;
    config.rate_limit = c.rate;
    // The options are built anew for each row, so a flag set for one case cannot leak into the
    // next.
    InnerOptions inner;
    inner.metrics_sink = h.sink;
    inner.is_custom_domain = c.custom;
    auto r = h.build(config, inner);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(message_of(r.error()), c.message);
    ASSERT_TRUE(r.error().is_client_error());
    // The refusal is decided by the client itself, so there is no underlying cause and no request
    // URL to report.
    EXPECT_FALSE(r.error().as_client_error()->cause.has_value());
    EXPECT_TRUE(r.error().request_url().empty());
  }
  // The vectors collect over all rows. Being empty here proves that each refusal came before its
  // back end maker was called.
  EXPECT_TRUE(h.qel_args.empty() && h.pav_args.empty() && h.morv_args.empty());
  EXPECT_TRUE(h.fake->ops().empty());
}

TEST(CoreClientConstruction, HandsTheBackEndItsSettingsUnchanged) {
  Harness h;
  ClientConfig config;
  // 7 is not one of the numbered back ends, so the settings are expected in qel_args, the fallback
  // also used for 0.
  config.cloud_type = 7;
  config.auth_type = KeyPair{"ak", "sk", "token"};
  // The endpoint is left out here; the check below expects the back end to get an empty string for
  // it, not a missing value.
  config.service_domain_type = Endpoint{"cn-x", std::nullopt};
  config.timeouts = Timeouts{5, 6, 7};
  config.user_agent_conf = UserAgentConf{"prod", "1.0"};
  config.dns_cache_async_refresh = true;
  ASSERT_TRUE(h.build(config).has_value());
  ASSERT_EQ(h.qel_args.size(), 1u);
  const auto& a = h.qel_args[0];
  // Compares pointers: the back end must share the given runtime rather than start its own.
  EXPECT_EQ(a.runtime, h.rt);
  EXPECT_EQ(a.region, "cn-x");
  EXPECT_EQ(a.endpoint, "");
  EXPECT_EQ(a.ak, "ak");
  EXPECT_EQ(a.security_token, std::optional<std::string>("token"));
  EXPECT_EQ(a.timeouts->connection_timeout, 5);
  EXPECT_EQ(a.timeouts->request_timeout, 6);
  EXPECT_EQ(a.timeouts->idle_timeout, 7);
  EXPECT_TRUE(a.dns_cache_async_refresh);
  // This and the next two checks cover options the test never set, so they pin the defaults:
  // verification on, custom domain off, and the file reader choice left open.
  EXPECT_TRUE(a.enable_verify_ssl);
  EXPECT_FALSE(a.is_custom_domain);
  EXPECT_FALSE(a.use_blocking_file_reader.has_value());

  config.cloud_type = 2;
  // Must be switched off before moving to cloud type 2, which refuses DNS refresh and would fail
  // this build for the wrong reason.
  config.dns_cache_async_refresh = false;
  config.service_domain_type = Kaf{"svc", "idc", std::nullopt, std::nullopt, "v6", true};
  ASSERT_TRUE(h.build(config).has_value());
  ASSERT_EQ(h.morv_args.size(), 1u);
  EXPECT_EQ(std::get<Kaf>(h.morv_args[0].service_domain_type).addr_family,
            std::optional<std::string>("v6"));
  EXPECT_EQ(h.morv_args[0].sk, "sk");

  config.cloud_type = 1;
  config.auth_type = OAuth{"access", "refresh"};
  // Replaces the Kaf domain from the previous step, since cloud type 1 refuses Kaf. OAuth, refused
  // by the other two back ends, is accepted here.
  config.service_domain_type = Endpoint{"r", "http://e"};
  ASSERT_TRUE(h.build(config).has_value());
  ASSERT_EQ(h.pav_args.size(), 1u);
  EXPECT_EQ(std::get<OAuth>(h.pav_args[0].auth_type).refresh_token,
            std::optional<std::string>("refresh"));
  EXPECT_EQ(h.pav_args[0].endpoint, "http://e");
  EXPECT_EQ(h.pav_args[0].runtime, h.rt);

  // A back end that cannot be built fails the construction with its own error.
  h.backend_error = FakeUniClient::failure();
  auto r = h.build(config);
  ASSERT_FALSE(r.has_value());
  // Equality with the fake's own value shows that the error is passed through without being
  // wrapped or reworded.
  EXPECT_EQ(r.error(), FakeUniClient::failure());
  EXPECT_TRUE(h.fake->ops().empty()) << "construction sends no request";
}

TEST(CoreClientConstruction, BufferQuotaRateLimiterAndPermits) {
  Harness h;
  // Each pair is the given quota and the expected capacity. Zero and below give 0; 1 to 10485759
  // are raised to the minimum of 10485760 (10 * 1024 * 1024); larger values stay as they are, so
  // 20000000 remains 20000000.
  const std::pair<std::int64_t, std::uint64_t> quotas[] = {{-5, 0},
                                                           {0, 0},
                                                           {1, 10485760},
                                                           {10485759, 10485760},
                                                           {10485760, 10485760},
                                                           {20000000, 20000000}};
  for (auto [given, capacity] : quotas) {
    ClientConfig config;
    config.buffer_quota = given;
    auto c = h.client(config);
    EXPECT_EQ(c->memory_quota->capacity(), capacity) << given;
    // A pointer comparison: pool and client must draw on one quota object, or memory would be
    // counted in two places.
    EXPECT_EQ(c->buffer_pool->quota(), c->memory_quota);
    // Chunk size and spare count do not depend on the quota. They are expected to be the same in
    // all six rounds, including those with capacity 0.
    EXPECT_EQ(c->buffer_pool->chunk_size(), 4194304);
    EXPECT_EQ(c->buffer_pool->spare_chunks(), 5u);
  }

  ClientConfig config;
  // A negative rate means no limiter at all, and the negative burst does not matter then.
  config.rate_limit = -1;
  config.rate_limit_burst = -1;
  EXPECT_TRUE(std::holds_alternative<NoRateLimiter>(h.client(config)->rate_limiter));
  // The burst is still -1, so the capacity falls back to the rate: 100 for both.
  config.rate_limit = 100;
  auto qel = h.client(config);
  ASSERT_TRUE(std::holds_alternative<QelRateLimiter>(qel->rate_limiter));
  EXPECT_EQ(std::get<QelRateLimiter>(qel->rate_limiter).limiter->rate(), 100);
  EXPECT_EQ(std::get<QelRateLimiter>(qel->rate_limiter).limiter->capacity(), 100);
  config.cloud_type = 1;
  EXPECT_TRUE(std::holds_alternative<PavRateLimiter>(h.client(config)->rate_limiter));
  // Only cloud type 1 asks the factory for a limiter, so the earlier clients left no entry. The
  // same fallback applies, giving the pair 100 and 100.
  ASSERT_EQ(h.pav_limits.size(), 1u);
  EXPECT_EQ(h.pav_limits[0], std::make_pair(std::int64_t{100}, std::int64_t{100}));

  ClientConfig permits;
  // Counts of zero or less give a null acquirer instead of one with no permits. Code using the
  // acquirer must therefore treat null as a case of its own. The configured number is still kept
  // as given, here -3.
  permits.shared_upload_part_tasks = 0;
  permits.shared_upload_part_copy_tasks = -3;
  auto none = h.client(permits);
  EXPECT_EQ(none->shared_upload_part_acquirer, nullptr);
  EXPECT_EQ(none->shared_upload_part_copy_acquirer, nullptr);
  EXPECT_EQ(none->shared_upload_part_copy_tasks, -3);
  permits.shared_upload_part_tasks = 1;
  permits.shared_prefetch_tasks = 7;
  auto one = h.client(permits);
  ASSERT_NE(one->shared_upload_part_acquirer, nullptr);
  // One is the smallest count that yields an acquirer, and it starts with all its permits free.
  EXPECT_EQ(one->shared_upload_part_acquirer->available_permits(), 1u);
  EXPECT_EQ(one->shared_prefetch_context->max(), 7);
  EXPECT_EQ(one->shared_prefetch_context->in_use(), 0);
}

TEST(CoreClientConstruction, CacheAndTempFoldersAreCheckedNotCreated) {
  Harness h;
  // The process id keeps test processes running at the same time apart.
  auto base = fs::temp_directory_path() / ("qel_core_client_" + std::to_string(::getpid()));
  // Clears what an earlier run may have left; a path that does not exist is not an error for
  // remove_all.
  fs::remove_all(base);
  // Creates the very folder that the cache would use when unique folders are off, so that the
  // first build runs into it.
  fs::create_directories(base / "read_stream");

  ClientConfig config;
  config.cache_file_config = CacheFileConfig{base.string(), 1, 2, 3};
  InnerOptions fixed;
  // Without unique folders the cache path is just the base plus read_stream, with no generated
  // part in between.
  fixed.unique_folders = false;
  auto r = h.build(config, fixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()),
            "cache file folder:" + (base / "read_stream").string() + " already exists");

  // The cache settings stay in place, so this build covers both kinds of folder. Unique folders
  // are on by default, which is why the existing read_stream no longer stands in the way.
  config.temp_file_config = TempFileConfig{base.string(), 0};
  auto c = h.build(config, InnerOptions{});
  ASSERT_TRUE(c.has_value());
  // A single entry shows that the refused build above stopped before asking for a cache.
  ASSERT_EQ(h.caches.size(), 1u);
  const std::string folder = h.caches[0].folder;
  ASSERT_TRUE(folder.starts_with(base.string() + "/"));
  ASSERT_TRUE(folder.ends_with("/read_stream"));
  // Skips the base and one slash, then takes 36 characters, the length of a UUID in text form.
  // Rebuilding the path from the parts proves that nothing else sits between them.
  const std::string uuid = folder.substr(base.string().size() + 1, 36);
  EXPECT_EQ(folder, base.string() + "/" + uuid + "/read_stream");
  EXPECT_EQ(h.caches[0].block_size, 1);
  EXPECT_EQ(h.caches[0].cache_quota_size, 3);
  // The client only picks the name. Creating the folder is left to whoever uses it.
  EXPECT_FALSE(fs::exists(folder));
  ASSERT_TRUE((*c)->temp_file_folder.has_value());
  EXPECT_FALSE(fs::exists(*(*c)->temp_file_folder));
  // The temp file quota is not raised to a minimum as the buffer quota is: 0 stays 0.
  EXPECT_EQ((*c)->temp_file_quota->capacity(), 0u);
  EXPECT_FALSE((*c)->metrics_reporter.has_value()) << "no sink, no reporter";

  ClientConfig temp_only;
  temp_only.temp_file_config = TempFileConfig{base.string(), 5};
  // With unique folders off, the temp folder is the base itself, which exists by now, so the
  // message names the base without any suffix.
  auto t = h.build(temp_only, fixed);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(message_of(t.error()), "temp file folder:" + base.string() + " already exists");
  fs::remove_all(base);
}

TEST(CoreClientConstruction, RuntimesAndBlockingEntryPoints) {
  // One number sets both pools: 4 gives four worker and four blocking threads.
  auto four = QelClient::build_runtime(4);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ((*four)->worker_threads(), 4u);
  EXPECT_EQ((*four)->blocking_threads(), 4u);
  auto dflt = QelClient::build_runtime(0);
  ASSERT_TRUE(dflt.has_value());
  // Zero asks for the default, which is the number of processors, or 16 when the platform reports
  // 0.
  const std::size_t cpus =
      qel_platform::available_parallelism() ? qel_platform::available_parallelism() : 16;
  EXPECT_EQ((*dflt)->worker_threads(), cpus);
  EXPECT_EQ((*dflt)->blocking_threads(), cpus);

  // with_cloud_type through the process-wide factories, on a given runtime.
  Harness h;
  auto saved = default_client_factories();
  // with_cloud_type takes no factories, so the process-wide ones are replaced for a while. The
  // closures in them point into h, so the saved copy must be put back before h is destroyed.
  default_client_factories() = *h.factories();
  ClientConfig config;
  config.runtime = h.rt;
  auto a = QelClient::with_cloud_type(config);
  auto b = QelClient::with_cloud_type(config);
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Both clients run on the runtime they were given instead of starting one each.
  EXPECT_EQ((*a)->runtime, (*b)->runtime);
  // With no runtime given, the client starts its own, sized by runtime_threads.
  config.runtime = nullptr;
  config.runtime_threads = 2;
  auto own = QelClient::with_cloud_type(config);
  ASSERT_TRUE(own.has_value());
  EXPECT_NE((*own)->runtime, h.rt);
  EXPECT_EQ((*own)->runtime->worker_threads(), 2u);
  default_client_factories() = saved;

  // Blocking forms refuse to run on a runtime worker instead of deadlocking.
  auto client = *a;
  // The client goes in as a parameter because a coroutine copies its parameters into its frame,
  // whereas captures would stay in the temporary lambda. The body runs on a worker of the same
  // runtime that the blocking call would wait for.
  auto refused = h.rt->block_on([](QelClient::Ptr c) -> asio::awaitable<bool> {
    auto r = c->head_bucket("b");
    co_return !r.has_value() && r.error().message().starts_with("blocking call refused");
  }(client));
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(*refused);
  // The refusal comes before the back end is reached, so no request is left half done.
  EXPECT_TRUE(h.fake->ops().empty());
}

// ------------------------------------------------------------------ operations and metrics

struct OpCase {
  const char* name;
  std::function<asio::awaitable<bool>(QelClient&)> call;  // true on success
  const char* backend_op;
  const char* action;
  const char* bucket;
  const char* timer;
};

// Reduces an operation of whatever result type to a bool, so that all of them fit one table. The
// operation is taken by value and then lives in this coroutine's frame until it has been awaited.
template <class Op>
asio::awaitable<bool> ok(Op op) {
  auto r = co_await std::move(op);
  co_return r.has_value();
}

TEST(CoreClientOperations, EachOperationMakesOneCallAndRecordsIt) {
  // The back end name and the metric action can differ: get_bucket_type calls an operation of that
  // name but is recorded as head_bucket, and both put variants share put_object. Writes are timed
  // by size class, other requests under one common timer.
  std::vector<OpCase> cases = {
      {"head_object",
       [](QelClient& c) { return ok(c.async_head_object("b", "k", "v1", std::nullopt)); },
       "head_object", "head_object", "b", "uniclient.req.latency"},
      {"get_object_directly",
       [](QelClient& c) {
         // The empty key is deliberate: the client does not refuse it but passes the request on.
         return ok(
             c.async_get_object_directly("b", "", std::nullopt, "e", "bytes=0-1", std::nullopt));
       },
       "get_object", "get_object", "b", "uniclient.req.latency"},
      {"get_file_status", [](QelClient& c) { return ok(c.async_get_file_status("b", "k")); },
       "get_file_status", "get_file_status", "b", "uniclient.req.latency"},
      {"get_bucket_type", [](QelClient& c) { return ok(c.async_get_bucket_type("b")); },
       "get_bucket_type", "head_bucket", "b", "uniclient.req.latency"},
      {"list_objects_no_stream",
       [](QelClient& c) {
         return ok(c.async_list_objects_no_stream("b", "p/", "/", "t", "s", 10));
       },
       "list_objects", "list_objects", "b", "uniclient.req.latency"},
      {"delete_object",
       [](QelClient& c) {
         return ok(c.async_delete_object("b", "k", std::nullopt, std::nullopt, true));
       },
       "delete_object", "delete_object", "b", "uniclient.req.latency"},
      {"head_bucket", [](QelClient& c) { return ok(c.async_head_bucket("b")); }, "head_bucket",
       "head_bucket", "b", "uniclient.req.latency"},
      {"list_buckets", [](QelClient& c) { return ok(c.async_list_buckets("proj", "hns")); },
       "list_buckets", "list_buckets", "", "uniclient.req.latency"},
      {"create_bucket", [](QelClient& c) { return ok(c.async_create_bucket("b", "hns")); },
       "create_bucket", "create_bucket", "b", "uniclient.req.latency"},
      {"delete_bucket", [](QelClient& c) { return ok(c.async_delete_bucket("b")); },
       "delete_bucket", "delete_bucket", "b", "uniclient.req.latency"},
      {"put_object_from_buffer",
       [](QelClient& c) {
         // The source holds two bytes while the stated length is 100000. The expected 256kb timer
         // shows that the size class follows the stated length, not the content.
         return ok(c.async_put_object_from_buffer(
             "b", "k",
             make_chunk_source(
                 std::vector<ByteChunk>{ByteChunk::copy_from(std::string_view("ab"))}),
             100000, {}, std::nullopt));
       },
       "put_object_from_buffer", "put_object", "b", "uniclient.write.latency.256kb"},
      {"put_object_from_file",
       [](QelClient& c) {
         // A length of -1 fits no size class, so this row expects the request counter but no
         // timer.
         return ok(
             c.async_put_object_from_file("b", "k", "/f", -1, std::nullopt, {}, std::nullopt));
       },
       "put_object_from_file", "put_object", "b", nullptr},
      {"upload_part_from_buffer",
       [](QelClient& c) {
         // No source and length 0 still count as a write and fall into the smallest class expected
         // here, 8kb.
         return ok(c.async_upload_part_from_buffer("b", "k", "u", 1, nullptr, 0, std::nullopt));
       },
       "upload_part_from_buffer", "upload_part", "b", "uniclient.write.latency.8kb"},
      {"upload_part_from_file",
       [](QelClient& c) {
         // 5000000 bytes belong to the 16mb class.
         return ok(
             c.async_upload_part_from_file("b", "k", "u", 2, "/f", 5000000, "md5", std::nullopt));
       },
       "upload_part_from_file", "upload_part", "b", "uniclient.write.latency.16mb"},
      {"append_object_from_file",
       [](QelClient& c) {
         return ok(c.async_append_object_from_file("b", "k", "/f", 10, 0, 0, {}));
       },
       "append_object_from_file", "append_object", "b", "uniclient.write.latency.8kb"},
      {"append_object_from_buffer",
       [](QelClient& c) {
         return ok(c.async_append_object_from_buffer("b", "k", nullptr, 10, 5, 9, {}));
       },
       "append_object_from_buffer", "append_object", "b", "uniclient.write.latency.8kb"},
      {"create_multipart_upload",
       [](QelClient& c) { return ok(c.async_create_multipart_upload("b", "k", {}, std::nullopt)); },
       "create_multipart_upload", "create_multipart_upload", "b", "uniclient.req.latency"},
      {"complete_multipart_upload",
       [](QelClient& c) {
         return ok(
             c.async_complete_multipart_upload("b", "k", "u", {{1, "e"}}, true, std::nullopt));
       },
       "complete_multipart_upload", "complete_multipart_upload", "b", "uniclient.req.latency"},
      {"abort_multipart_upload",
       [](QelClient& c) { return ok(c.async_abort_multipart_upload("b", "k", "u")); },
       "abort_multipart_upload", "abort_multipart_upload", "b", "uniclient.req.latency"},
      {"upload_part_copy",
       [](QelClient& c) {
         return ok(c.async_upload_part_copy("b", "k", "sb", "sk", "u", 1, "bytes=0-9", std::nullopt,
                                            std::nullopt, std::nullopt));
       },
       "upload_part_copy", "upload_part_copy", "b", "uniclient.req.latency"},
      {"copy_object_directly",
       [](QelClient& c) {
         return ok(c.async_copy_object_directly("b", "k", "sb", "sk", std::nullopt, "COPY", {},
                                                std::nullopt, std::nullopt));
       },
       "copy_object", "copy_object", "b", "uniclient.req.latency"},
      {"rename_object_directly",
       [](QelClient& c) { return ok(c.async_rename_object_directly("b", "s", "d", true, false)); },
       "rename_object", "rename_object", "b", "uniclient.req.latency"},
      {"rename_folder_directly",
       [](QelClient& c) {
         return ok(c.async_rename_folder_directly("b", "s/", "d/", false, true));
       },
       "rename_folder", "rename_folder", "b", "uniclient.req.latency"},
      {"delete_multi_objects",
       [](QelClient& c) { return ok(c.async_delete_multi_objects("b", {"x", "y"})); },
       "delete_multi_objects", "delete_multi_objects", "b", "uniclient.req.latency"},
  };
  Harness h;
  auto client = h.client();
  // Every operation runs once successfully and once failing on the same client, so a failure must
  // not disturb the calls that follow.
  for (bool fail : {false, true}) {
    for (const auto& c : cases) {
      // Drops whatever earlier rounds recorded, since the counts below must cover this operation
      // alone.
      h.sink->clear();
      h.fake->take_calls();
      if (fail) h.fake->failures.insert(c.backend_op);
      const bool succeeded = h.run(c.call(*client));
      // Lifted at once, because the next row may use the same back end operation.
      h.fake->failures.clear();
      EXPECT_EQ(succeeded, !fail) << c.name;
      // The list must hold exactly this one name, so an extra request or a retry after a failure
      // would show up here.
      EXPECT_EQ(h.fake->ops(), std::vector<std::string>{c.backend_op}) << c.name;
      // For head_bucket this gives "action=head_bucket;bucket=b;". Listing buckets has no bucket,
      // so its tag stays in place with an empty value.
      const std::string tags = fmt::format("action={};bucket={};", c.action, c.bucket);
      auto lines = h.sink->lines();
      const std::string counter =
          fail ? "counter uniclient.req.failed 1 " : "counter uniclient.req.succeed 1 " + tags;
      int counters = 0, timers = 0;
      for (const auto& l : lines) {
        // A success line must continue with the full tags, whereas a failure line is matched only
        // as far as "action=", leaving open what follows.
        if (l.starts_with(fail ? "counter uniclient.req.failed 1 action=" : counter)) ++counters;
        // Timers are compared as whole lines and are expected in both rounds, so failed requests
        // are timed too.
        if (c.timer && l == fmt::format("timer {} {}", c.timer, tags)) ++timers;
      }
      EXPECT_EQ(counters, 1) << c.name << " " << fmt::format("{}", fmt::join(lines, " | "));
      EXPECT_EQ(timers, c.timer ? 1 : 0)
          << c.name << " " << fmt::format("{}", fmt::join(lines, " | "));
    }
  }
}

TEST(CoreClientOperations, ArgumentsReachTheBackEndUnchanged) {
  Harness h;
  ClientConfig config;
  // Gives the client a limiter, which appears as "qel" in the recorded arguments of the data calls
  // below.
  config.rate_limit = 50;
  auto client = h.client(config);
  // A failure comes back as the very value the back end produced.
  h.fake->failures.insert("head_object");
  // The blocking form is allowed here because the test thread is not a runtime worker.
  auto head = client->head_object("b", "k", SSEType{SseKms{"id"}});
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error(), FakeUniClient::failure());
  h.fake->failures.clear();

  ASSERT_TRUE(client->delete_object("b", "k", true).has_value());
  ASSERT_TRUE(client->get_bucket_type("b").has_value());
  h.run(client->async_get_object_directly("b", "k", "v", "etag", "bytes=1-2",
                                          SSEType{SseServiceManaged{}}));
  h.run(client->async_put_object_from_buffer(
      "b", "k",
      make_chunk_source(std::vector<ByteChunk>{ByteChunk::copy_from(std::string_view("ab")),
                                               ByteChunk::copy_from(std::string_view("cd"))}),
      4, {}, std::nullopt));
  auto calls = h.fake->take_calls();
  // The head that failed is recorded as well: one head, one delete, one bucket type, one get and
  // one put make five.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"b", "k", "<none>", "kms"}));
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"b", "k", "<none>", "<none>", "true"}));
  EXPECT_EQ(calls[3].args,
            (std::vector<std::string>{"b", "k", "v", "etag", "bytes=1-2", "qel", "service"}));
  // Both chunks arrive in order as one body. The brackets mark content that is present, so an
  // empty body can be told from a missing one.
  EXPECT_EQ(calls[4].args[2], "[abcd]");
  EXPECT_EQ(calls[4].args[3], "4");
  EXPECT_EQ(calls[4].args[6], "qel");
  h.sink->clear();
  ASSERT_TRUE(client->put_object_from_buffer("b", "k", make_chunk_source(std::vector<ByteChunk>{}),
                                             0, {}, std::nullopt));
  auto lines = h.sink->lines();
  EXPECT_EQ(h.fake->take_calls().at(0).args[2], "[]") << "present but empty content stays present";
  // With a length of 0 the traffic counter is left out, not reported as zero.
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("counter uniclient.req.traffic")) << l;
  h.sink->clear();
  // A null source is passed on as absent content, and the traffic counter still reports the 7
  // bytes stated by the caller.
  h.run(client->async_put_object_from_buffer("b", "k", nullptr, 7, {}, std::nullopt));
  EXPECT_EQ(h.fake->take_calls().at(0).args[2], "<absent>");
  bool traffic = false;
  for (const auto& l : h.sink->lines())
    traffic |= l == "counter uniclient.req.traffic 7 action=put_object;bucket=b;";
  EXPECT_TRUE(traffic);
}

// A success answer that names no upload gives nothing to upload into: an error with the
// answer's facts, never an empty upload id.
TEST(CoreClientOperations, CreatedUploadWithoutAnIdIsAnError) {
  Harness h;
  auto client = h.client();
  // Makes the fake answer with success but an empty id.
  h.fake->created_upload_id.clear();
  auto r = h.run(client->async_create_multipart_upload("b", "k", {}, std::nullopt));
  ASSERT_FALSE(r.has_value());
  const auto* e = r.error().as_server_error();
  // Tells a server error from a client error, and guards the pointer used in the lines below.
  ASSERT_NE(e, nullptr) << r.error();
  EXPECT_EQ(e->message, "the create multipart upload answer carries no upload id");
  EXPECT_EQ(e->status_code, 200);
  EXPECT_EQ(e->request_id, "rid-create_multipart_upload");
  // A single entry: the client neither repeats the creation nor sends an abort.
  EXPECT_EQ(h.fake->ops(), std::vector<std::string>{"create_multipart_upload"});
}

TEST(UniClientInterface, GetUploadedPartChecksBeforeAnyRequest) {
  auto rt = test_runtime();
  auto fake = std::make_shared<FakeUniClient>();
  // Calls the interface method on the fake directly, without a client, and varies only the two
  // arguments that are checked.
  auto call = [&](std::string upload_id, std::int64_t part) {
    return *rt->block_on(fake->get_uploaded_part("b", "k", std::move(upload_id), part, "bytes=0-1",
                                                 NoRateLimiter{}, std::nullopt));
  };
  // Both arguments are bad here, and the message shows that the upload id is checked first.
  auto r = call("", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "get_uploaded_part::upload_id is empty");
  r = call("u", 0);
  ASSERT_FALSE(r.has_value());
  // Part number 0 is refused with this message too; the call with 1 further down passes.
  EXPECT_EQ(r.error().message(), "get_uploaded_part::part_number is less than 0");
  EXPECT_TRUE(r.error().is_client_error() && !r.error().as_client_error()->cause);
  EXPECT_TRUE(fake->ops().empty());
  r = call("u", 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->result.content_range, "bytes 0-1/2");
  auto calls = fake->take_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{"b", "k", "u", "1", "bytes=0-1", "none", "<none>"}));
}

// ------------------------------------------------------------------ parameters

TEST(WriteAndPrefetchParameters, Basics) {
  WriteParameters w;
  EXPECT_FALSE(w.content_type || w.storage_class || w.sse || w.forbid_overwrite);
  w.set_content_type("a");
  // The second call replaces the first value, so the last setter wins.
  w.set_content_type("b");
  EXPECT_EQ(w.content_type, std::optional<std::string>("b"));
  w.set_sse(SseCustomer{"key", "md5"});
  auto copy = w.clone();
  EXPECT_EQ(copy, w);
  // Changing the copy must leave the original alone, including the key held inside the variant.
  std::get<SseCustomer>(*copy.sse).key = "other";
  EXPECT_EQ(std::get<SseCustomer>(*w.sse).key, "key");

  MetaParameters meta;
  meta.content_type = "text/plain";
  WriteParameters empty_type;
  // An empty type counts as not set, so the one from the meta parameters is used. A filled one,
  // "b" below, takes precedence, and with neither the result is an empty string.
  empty_type.set_content_type("");
  EXPECT_EQ(effective_content_type(empty_type, meta), "text/plain");
  EXPECT_EQ(effective_content_type(w, meta), "b");
  EXPECT_EQ(effective_content_type(WriteParameters{}, std::nullopt), "");

  // A limit of zero never grants a task, and the refused attempt must not change the count in use.
  SharedPrefetchContext zero(0);
  EXPECT_FALSE(zero.try_steal_shared_prefetch_task());
  EXPECT_EQ(zero.in_use(), 0);
  SharedPrefetchContext two(2);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  // Three threads compete for two slots. Each adds 1 when it gets one, so the sum must be exactly
  // 2 in whatever order they run.
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&] { taken += two.try_steal_shared_prefetch_task(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), 2);
  EXPECT_EQ(two.in_use(), 2);
  EXPECT_FALSE(two.try_steal_shared_prefetch_task());
  // Gives back one of the two slots, which the next attempt can take again.
  two.release_shared_prefetch_task();
  EXPECT_TRUE(two.try_steal_shared_prefetch_task());
}

// ------------------------------------------------------------------ stream factories

TEST(CoreClientStreams, ReadFactoriesHandOverTheClientsResources) {
  Harness h;
  auto client = h.client();
  // The size is left out and the checksum is 5. The checks below expect the size to stay missing:
  // the factory passes on what it was given and does not ask the back end.
  auto s = client->get_object("b", "k", "etag", std::nullopt, 5, false, true, false, std::nullopt,
                              std::nullopt);
  ASSERT_TRUE(s.has_value() && *s);
  // The cast holds because the builder in the Harness creates no other type of read stream.
  EXPECT_FALSE(static_cast<FakeReadStream&>(**s).triggered);
  ASSERT_EQ(h.streams->reads.size(), 1u);
  const auto& a = h.streams->reads[0];
  // The stream arguments carry the client itself, along with its shared prefetch context, quota
  // and metrics client, so limits apply across all streams of one client.
  EXPECT_EQ(a.client, client);
  EXPECT_EQ(a.runtime, h.rt);
  EXPECT_EQ(a.shared_prefetch_context, client->shared_prefetch_context);
  EXPECT_EQ(a.etag, std::optional<std::string>("etag"));
  EXPECT_FALSE(a.size.has_value());
  EXPECT_EQ(a.crc64, std::optional<std::uint64_t>(5));
  EXPECT_EQ(a.part_size, 1000);
  EXPECT_EQ(a.max_prefetch_tasks, 3);
  EXPECT_TRUE(a.fixed_part_size);
  EXPECT_FALSE(a.extra.has_value());
  EXPECT_EQ(a.buffer_pool.quota(), client->memory_quota);
  EXPECT_EQ(a.metrics_client, client->metrics_client);
  EXPECT_TRUE(h.fake->ops().empty()) << "the factory heads nothing";

  // A missing, zero or negative part size falls back to the configured 1000, while a positive one
  // such as 1048576 is used as it is.
  for (auto [given, expected] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
           {std::nullopt, 1000}, {0, 1000}, {-4, 1000}, {1048576, 1048576}}) {
    auto p = client->get_object("b", "k", std::nullopt, std::nullopt, std::nullopt, true, false,
                                false, given, std::nullopt);
    // The mark is read right after the factory returns, so the trigger has to have run by then.
    EXPECT_TRUE(static_cast<FakeReadStream&>(**p).triggered) << "preload starts the first fetch";
    EXPECT_EQ(h.streams->reads.back().part_size, expected);
  }
}

TEST(CoreClientStreams, BatchGetHeadsOnlyWhatIsMissing) {
  Harness h;
  auto client = h.client();
  // Answers for the heads of k2 and k3. Their values differ from those in the list below, so it is
  // visible which side won.
  h.fake->heads["k2"] =
      QelObject::create("b", "k2", 42, "e2", 99, std::nullopt, "", kStorageClassNone);
  h.fake->heads["k3"] =
      QelObject::create("b", "k3", 7, "e3", 0, std::nullopt, "", kStorageClassNone);
  // k1 has etag and size and needs no head, although its checksum is missing. k2 lacks the etag
  // and k3 the size, so two heads are expected.
  std::vector<ObjectEntry> objects = {{"b", "k1", "e1", 10, std::nullopt},
                                      {"b", "k2", std::nullopt, 5, 1},
                                      {"b", "k3", "x", std::nullopt, std::nullopt}};
  auto r = client->batch_get_objects(objects, 2, true, false, false, std::nullopt,
                                     SSEType{SseServiceManaged{}});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  auto calls = h.fake->take_calls();
  ASSERT_EQ(calls.size(), 2u);
  // The encryption setting given to the batch is absent from the head request; it is only handed
  // to the streams.
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"b", "k2", "<none>", "<none>"}));
  const auto& reads = h.streams->reads;
  EXPECT_EQ(reads[0].size, std::optional<std::int64_t>(10));
  // The head's answer replaces all of k2's facts, not just the missing etag: size 5 becomes 42 and
  // checksum 1 becomes 99.
  EXPECT_EQ(reads[1].etag, std::optional<std::string>("e2"));
  EXPECT_EQ(reads[1].size, std::optional<std::int64_t>(42));
  EXPECT_EQ(reads[1].crc64, std::optional<std::uint64_t>(99));
  // A checksum of 0 is a real value and must not turn into a missing one.
  EXPECT_EQ(reads[2].crc64, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(reads[2].sse.has_value());
  for (auto& s : *r) {
    auto& f = static_cast<FakeReadStream&>(*s);
    EXPECT_TRUE(f.triggered);
  }

  // No permits: no first fetch; an empty list makes no request.
  auto none =
      client->batch_get_objects(objects, 0, false, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  for (auto& s : *none) EXPECT_FALSE(static_cast<FakeReadStream&>(*s).triggered);
  // The calls were taken out above, so this covers the second batch alone: with 0 and false in
  // place of 2 and true, no head is sent.
  EXPECT_TRUE(h.fake->ops().empty());
  auto empty = client->batch_get_objects({}, 2, true, false, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  // The third head fails: its error comes back and the streams made so far are dropped.
  const int dropped_before = h.streams->drops.load() + static_cast<int>(r->size() + none->size());
  // The expected count was taken while both batches were alive, three streams each. Destroying
  // them here brings the counter to 6, so only streams of the failing batch can raise it further.
  r->clear();
  none->clear();
  objects[0].etag.reset();
  objects[1].etag = "e";
  h.fake->failures.insert("head_object");
  // The first two entries are complete, so their streams exist before the third needs a head and
  // fails. The counter must then go from 6 to 8.
  std::vector<ObjectEntry> failing = {{"b", "k1", "e", 1, std::nullopt},
                                      {"b", "k2", "e", 2, std::nullopt},
                                      {"b", "k3", std::nullopt, 3, std::nullopt}};
  auto failed =
      client->batch_get_objects(failing, 2, true, false, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), FakeUniClient::failure());
  EXPECT_EQ(h.streams->drops.load(), dropped_before + 2);
}

TEST(CoreClientStreams, WriteAndListFactories) {
  Harness h;
  ClientConfig config;
  // A base folder that does not exist is no obstacle, since construction only names the temp
  // folder.
  config.temp_file_config = TempFileConfig{"/nonexistent-qel-base", 10};
  auto client = h.client(config);
  WriteParameters w;
  // This is 6 * 1024 * 1024 * 1024, more than 32 bits can hold, and it must reach the stream
  // unshortened.
  w.write_part_size = 6442450944;
  ASSERT_TRUE(client->put_object("b", "k", w, MetaParameters{}).has_value());
  ASSERT_EQ(h.streams->writes.size(), 1u);
  const auto& put = h.streams->writes[0];
  EXPECT_EQ(put.part_size, 6442450944) << "the write stream bounds the part size itself";
  EXPECT_FALSE(put.etag_size.has_value());
  EXPECT_FALSE(put.sse.has_value());
  // An empty MetaParameters still counts as given. The appends below pass none and must show none.
  EXPECT_TRUE(put.meta_parameters.has_value());
  EXPECT_EQ(put.temp_file_folder, client->temp_file_folder);
  EXPECT_EQ(put.temp_file_quota, client->temp_file_quota);
  EXPECT_EQ(put.shared_upload_part_acquirer, client->shared_upload_part_acquirer);
  EXPECT_EQ(put.max_upload_part_tasks, 3);
  EXPECT_FALSE(put.with_progress);

  // Missing, 0 and -1 all lead to the configured write part size of 2000.
  for (std::optional<std::int64_t> size :
       {std::optional<std::int64_t>(), std::optional<std::int64_t>(0),
        std::optional<std::int64_t>(-1)}) {
    WriteParameters p;
    p.write_part_size = size;
    ASSERT_TRUE(
        client->append_object("b", "k", p, EtagSize{"e", 3, 4}, SSEType{SseKms{"id"}}).has_value());
    EXPECT_EQ(h.streams->writes.back().part_size, 2000);
    EXPECT_FALSE(h.streams->writes.back().meta_parameters.has_value());
    EXPECT_EQ(h.streams->writes.back().etag_size, (EtagSize{"e", 3, 4}));
  }
  // Appending needs the current etag and size, so leaving them out is refused before a stream is
  // built. The count stays at 4: one put and three appends.
  auto refused = client->append_object("b", "k", {}, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "etag_size must not be none");
  EXPECT_EQ(h.streams->writes.size(), 4u);

  auto list =
      client->list_objects("b", "p/", 100, {"/", true}, "tok", "after", ListStreamOptions{});
  ASSERT_TRUE(list.has_value() && *list);
  ASSERT_EQ(h.streams->lists.size(), 1u);
  EXPECT_EQ(h.streams->lists[0].delimiter, std::make_pair(std::string("/"), true));
  EXPECT_EQ(h.streams->lists[0].continuation_token, "tok");
  EXPECT_TRUE(h.fake->ops().empty());
}

// A builder that builds nothing, as for a cloud type without streams.
struct NoStreams final : StreamBuilder {
  ReadStreamPtr new_read_stream(ReadStreamArgs) override { return nullptr; }
  asio::awaitable<QelResult<WriteStreamPtr>> new_write_stream(WriteStreamArgs) override {
    // Converts to a successful result that holds a null pointer, so checking the result alone
    // would not notice it.
    co_return nullptr;
  }
  ListStreamPtr new_list_stream(ListStreamArgs) override { return nullptr; }
  IteratorStreamPtr new_iterator_stream(IteratorStreamArgs) override { return nullptr; }
};

// Without a stream builder, or with one that builds nothing, every factory
// answers an error: never a null stream as a success.
TEST(CoreClientStreams, MissingBuildersAreErrorsNotNullStreams) {
  Harness h;
  for (std::shared_ptr<StreamBuilder> builder :
       {std::shared_ptr<StreamBuilder>(),
        std::shared_ptr<StreamBuilder>(std::make_shared<NoStreams>())}) {
    SCOPED_TRACE(builder ? "empty builder" : "no builder");
    ClientConfig config;
    config.runtime = h.rt;
    InnerOptions inner;
    // Assembled by hand because Harness::build would put its own factories back in place of these.
    auto factories = h.factories();
    factories->streams = builder;
    inner.factories = factories;
    auto built = h.rt->block_on(QelClient::with_runtime_inner(std::move(config), std::move(inner)));
    ASSERT_TRUE(built.has_value() && built->has_value());
    // Unwraps both layers, the result of block_on and that of the construction, after the
    // assertion has checked them.
    auto client = **built;
    // With preload on, the missing stream has to be noticed before the first fetch is triggered on
    // it.
    for (bool preload : {false, true}) {
      auto read = client->get_object("b", "k", std::nullopt, std::nullopt, std::nullopt, preload,
                                     false, false, std::nullopt, std::nullopt);
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message(), "read streams are not available");
    }
    // The entry has etag and size, so no head request is needed and the error can only come from
    // the missing stream.
    auto batch = client->batch_get_objects({{"b", "k", "e", 1, std::nullopt}}, 2, false, false,
                                           false, std::nullopt, std::nullopt);
    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().message(), "read streams are not available");
    auto write = client->put_object("b", "k", {}, std::nullopt);
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error().message(), "write streams are not available");
    auto list = client->list_objects("b", "", 10, {"", false}, "", "", ListStreamOptions{});
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(), "listing streams are not available");
    // Even an empty file list gives the error, so the check does not depend on there being lines
    // to read.
    auto lines = client->list_objects_from_local_files({}, 10, ListStreamOptions{});
    ASSERT_FALSE(lines.has_value());
    EXPECT_EQ(lines.error().message(), "listing streams are not available");
    client->close(false);
  }
}

TEST(CoreClientStreams, LinesOfLocalFilesInOrder) {
  auto rt = test_runtime();
  auto dir = fs::temp_directory_path() / ("qel_core_lines_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The carriage return belongs to the line end and is stripped, and the final newline does not
  // produce an extra empty line. The temporary stream closes at the end of the statement, so the
  // data is written before the reader opens the file.
  std::ofstream(dir / "a") << "a1\r\na2\n";
  // An empty line in the middle counts as an item, and so does a last line without a newline.
  std::ofstream(dir / "c") << "c1\n\nc3";
  // Collects all items of the iterator in order, writing "ERR" for an item that holds an error.
  auto drain = [&](std::vector<std::string> files) {
    auto rx = new_multi_file_iterator(rt, std::move(files));
    return *rt->block_on([](LineSource rx) -> asio::awaitable<std::vector<std::string>> {
      // Each received item is an optional around a result: an empty optional ends the loop, while
      // an error is just another item, so reading goes on after it.
      std::vector<std::string> out;
      while (auto item = co_await rx.recv()) out.push_back(*item ? **item : "ERR");
      co_return out;
    }(std::move(rx)));
  };
  // The missing file gives exactly one error, in its place between the other two, and does not
  // keep the third file from being read.
  EXPECT_EQ(drain({(dir / "a").string(), (dir / "missing").string(), (dir / "c").string()}),
            (std::vector<std::string>{"a1", "a2", "ERR", "c1", "", "c3"}));
  // Without files the source ends at once, with neither an item nor an error.
  EXPECT_TRUE(drain({}).empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qelnativeclient_core
