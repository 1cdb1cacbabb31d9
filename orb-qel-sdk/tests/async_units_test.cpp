// The asynchronous client's parts that need no service: back-off, bounded
// body reads, the caching resolver, file bodies and their translation, and
// the builder's refusals.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>
#include <thread>

#include "async_test_fixture.hpp"
#include "orb_qel_sdk/asynchronous/reader.hpp"
#include "orb_qel_sdk/logging.hpp"
#include "orb_qel_sdk/multipart_records.hpp"

namespace {

using namespace async_test;
namespace ad = orb_qel_sdk::asynchronous::dns;
namespace af = orb_qel_sdk::asynchronous::file;
namespace ar = orb_qel_sdk::asynchronous::reader;
namespace obj = orb_qel_sdk::object;
using orb_qel_sdk::DateTime;
using qel_platform::Bytes;

// The first argument is the attempt number and the second a wait in seconds, zero or less meaning
// none; the result is the longer of that wait and the back-off.
TEST(AsyncRetryDelay, DoublesFromHundredMillisecondsUpToTenSeconds) {
  // The delay is 100 ms times two to the power n: n = 6 gives 6400, and n = 7 would give 12800 but
  // is cut to 10000. The entries 63 and 4000000000 are there because a plain shift by such counts
  // would overflow or be undefined.
  const std::vector<std::pair<std::uint32_t, std::int64_t>> base = {
      {0, 100},  {1, 200},  {2, 400},   {3, 800},    {4, 1600},
      {5, 3200}, {6, 6400}, {7, 10000}, {63, 10000}, {4000000000u, 10000}};
  for (auto [n, ms] : base) EXPECT_EQ(aq::retry_delay(n, 0).count(), ms) << n;
  // Two seconds beat the 100 ms back-off here, while on the next line the 6400 ms back-off beats
  // the same two seconds.
  EXPECT_EQ(aq::retry_delay(0, 2).count(), 2000);
  EXPECT_EQ(aq::retry_delay(6, 2).count(), 6400);
  EXPECT_EQ(aq::retry_delay(0, -5).count(), 100);
  // Turning this many seconds into milliseconds overflows a signed 64-bit count, so the conversion
  // has to clamp; the check is only that the result stays positive.
  EXPECT_GT(aq::retry_delay(0, std::numeric_limits<std::int64_t>::max()).count(), 0);
}

TEST(AsyncReadAtMost, StopsAtTheBoundAndPassesErrors) {
  // Each string becomes its own chunk, so a test decides where the chunk borders fall relative to
  // the bound.
  auto chunks = [](std::vector<std::string> parts) {
    auto m = std::make_shared<orb_qel_sdk::reader::MultiBytes>();
    for (auto& p : parts) m->push(Bytes::copy_from(std::string_view(p)));
    return m;
  };
  std::string buf;
  auto src = chunks({"abc", "defg"});
  EXPECT_EQ(*run(ar::read_at_most(*src, buf, 0)), 0u);
  EXPECT_EQ(src->chunk_count(), 2);  // not pulled
  // The bound falls inside the second chunk: three bytes come from "abc" and two from "defg". The
  // same source was used for the zero-byte read above, so a chunk pulled there would be absent
  // from "abcde".
  EXPECT_EQ(*run(ar::read_at_most(*src, buf, 5)), 5u);
  EXPECT_EQ(buf, "abcde");
  buf.clear();
  auto short_src = chunks({"ab"});
  EXPECT_EQ(*run(ar::read_at_most(*short_src, buf, 5)), 2u);
  // A sized reader over a body that ends early gives its error.
  auto sized = std::make_shared<orb_qel_sdk::reader::InternalReader>(
      orb_qel_sdk::reader::InternalReader::sized(chunks({"1234567"}), 10));
  buf.clear();
  // The bound of 100 lies above both the declared 10 and the actual 7 bytes, so the read goes on
  // to the end of the source and meets the error instead of stopping early.
  auto r = run(ar::read_at_most(*sized, buf, 100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "premature end, expected 10, actual 7");
}

TEST(AsyncMetaDecoding, PercentDecodingKeepsPlusAndRefusesBadUtf8) {
  namespace ai = orb_qel_sdk::asynchronous::internal;
  EXPECT_EQ(ai::decode_meta_text("a%20b"), "a b");
  // "%2F" is decoded, "+" is not turned into a space, and the malformed "%zz" and the cut-off "%4"
  // pass through unchanged instead of failing the whole text.
  EXPECT_EQ(ai::decode_meta_text("c%2Fd+e%zz%4"), "c/d+e%zz%4");
  EXPECT_EQ(ai::decode_meta_text(""), "");
  // The byte 0xFF cannot occur in UTF-8, so the escape is well formed but the decoded text is
  // refused.
  EXPECT_FALSE(ai::decode_meta_text("%FF"));
  // Three escapes make up one character, so validity has to be judged on the whole decoded text
  // and not byte by byte.
  EXPECT_EQ(ai::decode_meta_text("%E4%B8%AD"), "\xE4\xB8\xAD");
}

// ------------------------------------------------------------------- DNS

struct DnsHarness {
  // The counters and switches are shared atomics because the lookup and clock lambdas copy the
  // pointers, and a refresh task may read them on another thread while the test changes them.
  std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> fail = std::make_shared<std::atomic<bool>>(false);
  // The resolver's clock, in whole seconds. It moves only when a test stores or adds to it, so
  // expiry does not depend on how fast the test runs.
  std::shared_ptr<std::atomic<std::int64_t>> now_s =
      std::make_shared<std::atomic<std::int64_t>>(1700000000);
  std::shared_ptr<std::atomic<std::int64_t>> delay_ms =
      std::make_shared<std::atomic<std::int64_t>>(0);
  // This flag and the token below are two separate ways to end the refresh task;
  // RefreshTaskEndsOnCloseAndShutdown tries each alone.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  qel_platform::CancellationToken shutdown;
  std::shared_ptr<RecordingRuntime> rt = std::make_shared<RecordingRuntime>(test_runtime());

  // Builds a resolver for port 9000 on top of the scripted lookup and clock. With refresh false no
  // background task exists, and a test calls refresh_pass itself when it wants one.
  ad::InternalDnsResolver::Created make(bool refresh, std::int64_t minutes = 15) {
    auto lookup = [l = lookups, f = fail,
                   d = delay_ms](std::string host) -> asio::awaitable<ad::LookupResult> {
      // Counted before the delay and the failure switch, so failed lookups count as well.
      ++*l;
      if (*d > 0) co_await qel_platform::sleep(std::chrono::milliseconds(d->load()));
      if (*f) co_return std::unexpected(std::string("no such host"));
      // A lookup that succeeds with no addresses is a different case from one that fails, and the
      // resolver reports it with a different message.
      if (host == "empty.test") co_return std::vector<asio::ip::address>{};
      co_return std::vector<asio::ip::address>{asio::ip::make_address("10.0.0.1"),
                                               asio::ip::make_address("10.0.0.2"),
                                               asio::ip::make_address("::1")};
    };
    auto now = [n = now_s] { return DateTime(std::chrono::seconds(n->load())); };
    auto c =
        ad::InternalDnsResolver::create(rt, minutes, 9000, refresh, closed, shutdown, lookup, now);
    EXPECT_TRUE(c);
    return std::move(*c);
  }
};

// Takes one entry through miss, hit, expiry, failed lookup and renewal by moving the fake clock.
// The steps build on each other, since the lookup counter is never reset.
TEST(AsyncDnsCache, CachesAnswersAndLooksUpAgainOnlyWhenExpired) {
  DnsHarness h;
  auto made = h.make(false);
  auto& r = *made.resolver;
  EXPECT_FALSE(made.refresh_task);
  auto first = run(r.resolve("bkt.example"));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 3u);
  EXPECT_EQ((*first)[0], ad::Endpoint(asio::ip::make_address("10.0.0.1"), 9000));  // lookup order
  EXPECT_EQ(h.lookups->load(), 1);
  auto item = r.cached("bkt.example");
  ASSERT_TRUE(item);
  // The cast drops the seconds, so the upper limit of 19 admits any lifetime below 20 minutes. An
  // entry may live longer than the 15 minutes asked for, but not shorter.
  const auto life =
      std::chrono::duration_cast<std::chrono::minutes>(item->expire_time - item->update_time)
          .count();
  EXPECT_GE(life, 15);
  EXPECT_LE(life, 19);
  // Hits, the expiry instant included, make no lookup.
  h.now_s->store(
      std::chrono::duration_cast<std::chrono::seconds>(item->expire_time.time_since_epoch())
          .count());
  auto again = run(r.resolve("bkt.example"));
  ASSERT_TRUE(again);
  // Answers from the cache may come in another order, so only the set of endpoints is compared
  // here, unlike the first answer, which was compared in lookup order.
  EXPECT_TRUE(std::is_permutation(again->begin(), again->end(), first->begin()));
  EXPECT_EQ(h.lookups->load(), 1);
  // Expired: a failing lookup is reported and the old entry stays unserved.
  *h.now_s += 1;
  h.fail->store(true);
  auto failed = run(r.resolve("bkt.example"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "resolve from bkt.example is failed, no such host");
  EXPECT_EQ(h.lookups->load(), 2);
  // The failed lookup neither removes nor changes the cached entry, although resolve no longer
  // serves it.
  EXPECT_EQ(r.cached("bkt.example"), item);
  // Failures are not cached: with the clock standing still, a second resolve goes to the lookup
  // again and the count rises from 2 to 3.
  EXPECT_FALSE(run(r.resolve("bkt.example")));
  EXPECT_EQ(h.lookups->load(), 3);
  h.fail->store(false);
  EXPECT_TRUE(run(r.resolve("bkt.example")));
  EXPECT_NE(r.cached("bkt.example"), item);
  auto empty = run(r.resolve("empty.test"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "resolve from empty.test is empty");
}

// A failing lookup before any logging set-up prints nothing.
TEST(AsyncDnsCache, FailuresAreNotPrintedWithoutALoggingSetUp) {
  // The test means something only while the SDK has no logger of its own, so it stops here if one
  // was set up earlier in the process.
  ASSERT_EQ(orb_qel_sdk::log::common_logger(), nullptr);
  const auto saved = spdlog::default_logger();
  std::ostringstream console;
  auto capture = std::make_shared<spdlog::logger>(
      "console", std::make_shared<spdlog::sinks::ostream_sink_mt>(console));
  // At trace level nothing is filtered out, so an empty stream at the end means that nothing was
  // logged at all.
  capture->set_level(spdlog::level::trace);
  spdlog::set_default_logger(capture);
  DnsHarness h;
  auto made = h.make(false);
  ASSERT_TRUE(run(made.resolver->resolve("a.test")));
  *h.now_s += 3600;
  h.fail->store(true);
  run(made.resolver->refresh_pass());  // a failing refresh is a warning
  // One lookup from resolve and one from the refresh pass. Together with the flag below, this
  // shows that the failing path really ran and the silence is not due to a skipped pass.
  EXPECT_EQ(h.lookups->load(), 2);
  EXPECT_TRUE(made.resolver->cached("a.test")->refresh_failed);
  // The default logger belongs to the whole process, and the capturing one writes into a local
  // stream, so it has to be replaced before that stream goes out of scope.
  spdlog::set_default_logger(saved);
  EXPECT_EQ(console.str(), "");
}

TEST(AsyncDnsCache, ConcurrentMissesMakeOneLookup) {
  DnsHarness h;
  h.delay_ms->store(100);
  auto made = h.make(false);
  auto r = made.resolver;
  auto both = run([](std::shared_ptr<ad::InternalDnsResolver> res) -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    auto a = asio::co_spawn(ex, res->resolve("h.test"), asio::use_awaitable);
    auto b = co_await res->resolve("h.test");
    auto av = co_await std::move(a);
    // Each resolve that returned addresses adds one, so a result of 2 means both succeeded.
    co_return static_cast<int>(av.has_value()) + static_cast<int>(b.has_value());
  }(r));
  EXPECT_EQ(both, 2);
  EXPECT_EQ(h.lookups->load(), 1);
}

TEST(AsyncDnsCache, RefreshKeepsOldAddressesWhenTheLookupFails) {
  DnsHarness h;
  auto made = h.make(false);
  auto& r = *made.resolver;
  ASSERT_TRUE(run(r.resolve("a.test")));
  // Updated within the last second: skipped.
  run(r.refresh_pass());
  EXPECT_EQ(h.lookups->load(), 1);
  *h.now_s += 3600;  // long expired
  h.fail->store(true);
  run(r.refresh_pass());
  EXPECT_EQ(h.lookups->load(), 2);
  auto item = r.cached("a.test");
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->refresh_failed);
  // The entry expired long ago, yet it is served because refresh_failed is set. Without that mark
  // an expired entry forces a new lookup, as CachesAnswersAndLooksUpAgainOnlyWhenExpired shows.
  EXPECT_TRUE(run(r.resolve("a.test")));  // still served, no lookup
  EXPECT_EQ(h.lookups->load(), 2);
  h.fail->store(false);
  // The clock stands where it did at the failed pass, but the entry is looked up again: a failed
  // refresh does not count as a recent update.
  run(r.refresh_pass());
  EXPECT_FALSE(r.cached("a.test")->refresh_failed);
  EXPECT_EQ(r.cached("a.test")->update_time, DateTime(std::chrono::seconds(h.now_s->load())));
}

TEST(AsyncDnsCache, RefreshTaskEndsOnCloseAndShutdown) {
  {
    DnsHarness h;
    // Set before the resolver is created, so the task finds it at its first check.
    h.closed->store(true);
    auto made = h.make(true);
    ASSERT_TRUE(made.refresh_task);
    EXPECT_TRUE(made.refresh_task->join_blocking());
    EXPECT_TRUE(h.rt->sleeps().empty());  // ended before sleeping
  }
  {
    DnsHarness h;
    h.rt->set_scale(1.0);  // a real 30 s sleep, cut short by the signal
    auto made = h.make(true);
    const auto start = std::chrono::steady_clock::now();
    // Gives the task time to enter its wait, so that the cancel interrupts a sleep and not the
    // start-up.
    std::this_thread::sleep_for(50ms);
    h.shutdown.cancel();
    EXPECT_TRUE(made.refresh_task->join_blocking());
    // Five seconds is far below the 30 s wait, so staying under it shows that the signal ended the
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // Exactly one recorded sleep means the task did not start another round after the signal.
    EXPECT_EQ(h.rt->sleeps(), (std::vector<std::chrono::milliseconds>{30000ms}));
  }
}

TEST(AsyncDnsCache, LocalhostNamesReachLoopbackThroughTheSystemLookup) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  // No lookup or clock is passed here, so the resolver uses its defaults and asks the system.
  auto c = ad::InternalDnsResolver::create(std::make_shared<RecordingRuntime>(test_runtime()), 15,
                                           80, false, closed, qel_platform::CancellationToken());
  ASSERT_TRUE(c);
  auto r = run(c->resolver->resolve("bkt.localhost"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_FALSE(r->empty());
  // The system may answer with IPv4, IPv6 or both, so the test checks for loopback and not for one
  // fixed address.
  for (const auto& ep : *r) EXPECT_TRUE(ep.address().is_loopback());
}

// ------------------------------------------------------------ file bodies

class AsyncFileTest : public ::testing::Test {
 protected:
  // Writes n patterned bytes to a temporary file and remembers its path for TearDown. The process
  // id and the number of files so far keep names apart between parallel runs and within one test.
  std::string file(std::size_t n) {
    auto p = std::filesystem::temp_directory_path() /
             ("qel_async_unit_" + std::to_string(::getpid()) + "_" + std::to_string(paths.size()));
    std::string data;
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>(i % 251));
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // a reader opens the path.
    std::ofstream(p, std::ios::binary) << data;
    paths.push_back(p);
    return p.string();
  }
  void TearDown() override {
    for (auto& p : paths) std::filesystem::remove(p);
  }
  // Chunk sizes, then the end or the error text.
  static std::pair<std::vector<std::size_t>, std::string> drain(af::FileReader& r) {
    return run([](af::FileReader& rd)
                   -> asio::awaitable<std::pair<std::vector<std::size_t>, std::string>> {
      std::vector<std::size_t> sizes;
      for (;;) {
        auto c = co_await rd.next();
        // Two levels are checked: an outer failure is a read error, and an empty optional inside a
        // success is the regular end.
        if (!c) co_return std::pair{sizes, c.error()};
        if (!*c) co_return std::pair{sizes, std::string("end")};
        sizes.push_back((*c)->size());
      }
    }(r));
  }
  std::vector<std::filesystem::path> paths;
};

TEST_F(AsyncFileTest, BothKindsReadWholeFilesAndSlices) {
  // One byte more than 64 KiB, so the blocking reader needs a second chunk of a single byte.
  const auto p = file(65537);
  for (bool blocking : {true, false}) {
    SCOPED_TRACE(blocking);
    auto whole = run(af::FileReader::new_with_mode(p, blocking));
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->second, 65537u);
    auto [sizes, end] = drain(*whole->first);
    EXPECT_EQ(end, "end");
    EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}), 65537u);
    // Only the blocking kind has fixed chunk borders; for the other kind the test relies on the
    // sum of the sizes alone.
    if (blocking) {
      EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 1}));
    }
    // An offset equal to the file size is valid and gives an empty body; one byte further is
    // refused.
    auto at_end = run(af::FileReader::new_with_offset_and_mode(p, 65537, blocking));
    ASSERT_TRUE(at_end);
    EXPECT_EQ(drain(*at_end->first).second, "end");
    auto past = run(af::FileReader::new_with_offset_and_mode(p, 65538, blocking));
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message(), "offset exceeds file size");
    auto negative = run(af::FileReader::new_with_offset_and_mode(p, -1, blocking));
    EXPECT_EQ(negative.error().message(), "invalid offset for file stream");
    // Both the path and the offset are wrong, and the open error wins: the file is opened before
    // the offset is checked.
    auto missing = run(af::FileReader::new_with_offset_and_mode(p + ".none", -1, blocking));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "open file error");
    EXPECT_EQ(missing.error().source()->kind(), orb_qel_sdk::GenericError::Kind::IoError);
  }
}

TEST_F(AsyncFileTest, AFileThatShrinksEndsWithPrematureEnd) {
  for (bool blocking : {true, false}) {
    const auto p = file(100000);
    auto r = run(af::FileReader::new_with_mode(p, blocking));
    ASSERT_TRUE(r);
    // The size was taken when the reader was made, so it still expects 100000 bytes and reports
    // the early end at 70000.
    std::filesystem::resize_file(p, 70000);
    auto [sizes, end] = drain(*r->first);
    EXPECT_EQ(end, "premature end, expected 100000, actual 70000") << blocking;
  }
}

TEST_F(AsyncFileTest, TranslationsSetLengthsAndRefuseBadOffsets) {
  const auto p = file(20);
  const auto cfg = orb_qel_sdk::config::ConfigHolder::default_config();
  auto length_of = [](const orb_qel_sdk::internal::Request& r) {
    auto it = r.header.find("Content-Length");
    return it == r.header.end() ? std::string("none") : it->second;
  };
  auto put = obj::PutObjectFromFileInput::new_input("bkt", "k.txt");
  put.file_path = p;
  auto r = run(af::async_trans(put, cfg));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation, "PutObjectFromFile");
  EXPECT_EQ(length_of(*r), "20");
  EXPECT_FALSE(r->request_context);
  EXPECT_TRUE(r->body.has_value());
  // A length set by the caller takes precedence over the 20 bytes of the file.
  put.basic_input.content_length = 10;
  EXPECT_EQ(length_of(*run(af::async_trans(put, cfg))), "10");
  // With no path the translation still succeeds and just leaves the body out.
  put.file_path.clear();
  auto no_body = run(af::async_trans(put, cfg));
  EXPECT_FALSE(no_body->body.has_value());

  auto part = orb_qel_sdk::multipart::UploadPartFromFileInput::new_input("bkt", "k", "up");
  part.basic_input.part_number = 1;
  part.file_path = p;
  // The offset is a position in the file, so 20 - 5 = 15 bytes remain to be sent; the part size of
  // 8 set below is smaller and then decides the length.
  part.offset = 5;
  EXPECT_EQ(length_of(*run(af::async_trans(part, cfg))), "15");
  part.part_size = 8;
  auto sized = run(af::async_trans(part, cfg));
  EXPECT_EQ(length_of(*sized), "8");
  EXPECT_EQ(sized->operation, "UploadPartFromFile");
  part.offset = -1;
  EXPECT_EQ(run(af::async_trans(part, cfg)).error().message(), "invalid offset for upload part");

  auto append = obj::AppendObjectFromFileInput::new_input("bkt", "k");
  append.file_path = p + ".missing";
  // Here the offset is checked before the file is opened, the reverse of FileReader: the missing
  // file shows up only once the offset is valid.
  append.basic_input.offset = -1;
  EXPECT_EQ(run(af::async_trans(append, cfg)).error().message(),
            "invalid offset for append object");
  append.basic_input.offset = 3;
  EXPECT_EQ(run(af::async_trans(append, cfg)).error().message(), "open file error");

  auto modify = obj::ModifyObjectFromFileInput::new_input("bkt", "k");
  modify.file_path = p;
  modify.offset = -2;
  EXPECT_EQ(run(af::async_trans(modify, cfg)).error().message(),
            "invalid offset for modify object");
  // Unlike the part offset, this is a position in the remote object. It goes into the query, and
  // the whole file of 20 bytes is still sent.
  modify.offset = 4;
  auto m = run(af::async_trans(modify, cfg));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->operation, "ModifyObjectFromFile");
  EXPECT_EQ(m->method, orb_qel_sdk::http::HttpMethod::Post);
  EXPECT_EQ(m->query->at("offset"), "4");
  EXPECT_EQ(length_of(*m), "20");
}

// --------------------------------------------------------------- builder

TEST(AsyncBuilder, RefusesBadSettingsAndSetsUpBackgroundWork) {
  auto rt = std::make_shared<RecordingRuntime>(test_runtime());
  // Each build starts from the same working settings, so a refusal comes from the tweak alone. The
  // tweak is a plain function pointer, which means the lambdas passed in cannot capture.
  auto build = [&](void (*tweak)(aq::QelClientBuilder&)) {
    aq::QelClientBuilder b;
    b.region = "cn-beijing";
    b.endpoint = "http://localhost:9";
    b.control_endpoint = "http://localhost:9";
    b.runtime = rt;
    tweak(b);
    return b.build();
  };
  auto blank = build([](aq::QelClientBuilder& b) { b.region = "  "; });
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "no region specified");

  // A cache time of zero turns the resolver off altogether; the task list exists but is empty.
  auto no_cache = build([](aq::QelClientBuilder& b) { b.config.dns_cache_time = 0; });
  ASSERT_TRUE(no_cache);
  EXPECT_FALSE((*no_cache)->dns_resolver);
  EXPECT_TRUE((*no_cache)->background_tasks->empty());

  auto quiet = build([](aq::QelClientBuilder& b) { b.config.dns_cache_async_refresh = false; });
  ASSERT_TRUE(quiet);
  EXPECT_TRUE((*quiet)->dns_resolver);
  // With refresh off the list still has one entry, but that entry is empty, so code that walks the
  // list has to test each one before using it.
  ASSERT_EQ((*quiet)->background_tasks->size(), 1u);
  EXPECT_FALSE((*quiet)->background_tasks->front());
  EXPECT_TRUE((*quiet)->refresh_credentials("a", "b", ""));

  auto refreshing = build([](aq::QelClientBuilder&) {});
  ASSERT_TRUE(refreshing);
  ASSERT_EQ((*refreshing)->background_tasks->size(), 1u);
  EXPECT_TRUE((*refreshing)->background_tasks->front());
  run((*refreshing)->shutdown());  // ends the 30 s wait at once
  // After shutdown the list itself is gone, which differs from the empty list of a client without
  // a cache.
  EXPECT_FALSE((*refreshing)->background_tasks);

  // The IPv6 bracket is never closed, so the proxy address cannot be parsed and the build fails.
  auto bad_proxy = build([](aq::QelClientBuilder& b) { b.config.proxy_host = "http://[::1"; });
  EXPECT_FALSE(bad_proxy);
}

}  // namespace
