/*
 * Checks which metrics the recording helpers emit, in what order and with which tags, by handing
 * them a sink that stores what it is given. A typical test builds a RecordingSink, drives one
 * helper coroutine to its end with run(), then compares names, values and tags. run() executes the
 * coroutine on the calling thread and returns when the loop has no work left, so the sink needs no
 * lock. Other tests cover the size classes, the text of audit lines, the event loop cost of
 * MockMClient and the construction of client errors.
 */
#include "qelnativeclient_core/metrics.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {
namespace {

using orb_qel_sdk::error::GenericError;
using orb_qel_sdk::error::QelClientError;
using orb_qel_sdk::error::QelError;
using orb_qel_sdk::error::QelServerError;

// One received metric. The value is text whatever the kind, so counters, timers and stores fit the
// same record; tests that need the number parse it back.
struct Emission {
  std::string op, name, value;
  std::vector<std::pair<std::string, std::string>> tags;
};

// Copies everything it receives.
class RecordingSink final : public MClient {
 public:
  asio::awaitable<void> emit_counter(std::string_view n, std::int64_t v, MetricTags t) override {
    // The name arrives as a view and may point at storage that is gone once the helper returns, so
    // add() turns it into an owned string.
    add("counter", n, std::to_string(v), t);
    co_return;
  }
  asio::awaitable<void> emit_timer(std::string_view n, std::int64_t v, MetricTags t) override {
    add("timer", n, std::to_string(v), t);
    co_return;
  }
  asio::awaitable<void> emit_store(std::string_view n, std::string_view v, MetricTags t) override {
    add("store", n, std::string(v), t);
    co_return;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> r;
    for (const auto& e : got) r.push_back(e.name);
    return r;
  }
  // Public so that a test can clear it between two calls and look at the emissions of the second
  // alone.
  std::vector<Emission> got;

 private:
  void add(const char* op, std::string_view n, std::string v, MetricTags t) {
    Emission e{op, std::string(n), std::move(v), {}};
    // Tags keep the order in which they came, so the comparisons below also fix the order of the
    // tags, not just their content.
    for (const auto& [k, val] : t) e.tags.emplace_back(k, val);
    got.push_back(std::move(e));
  }
};

using Tags = std::vector<std::pair<std::string, std::string>>;

// Drives one coroutine to completion on a loop of its own. The detached token discards an
// exception thrown by the coroutine, so a helper that throws shows up here as missing emissions
// rather than as an error.
void run(asio::awaitable<void> a) {
  asio::io_context io;
  asio::co_spawn(io, std::move(a), asio::detached);
  io.run();
}

TEST(Metrics, SizeClassBounds) {
  struct Case {
    std::int64_t size;
    const char* cls;
  };
  // Each upper limit belongs to its own class and one byte more moves to the next: 8192 is still
  // 8kb, 8193 is 64kb. Sizes above 67108864 share the open-ended last class.
  for (const Case& c :
       {Case{0, "8kb"}, Case{8192, "8kb"}, Case{8193, "64kb"}, Case{65536, "64kb"},
        Case{65537, "256kb"}, Case{262144, "256kb"}, Case{262145, "1mb"}, Case{1048576, "1mb"},
        Case{1048577, "4mb"}, Case{4194304, "4mb"}, Case{4194305, "16mb"}, Case{16777216, "16mb"},
        Case{16777217, "64mb"}, Case{67108864, "64mb"}, Case{67108865, "beyond_64mb"}}) {
    // The flag picks the read or write prefix; the class suffix is the same for both.
    EXPECT_EQ(size_class_timer_name(c.size, false), std::string("uniclient.read.latency.") + c.cls);
    EXPECT_EQ(size_class_timer_name(c.size, true), std::string("uniclient.write.latency.") + c.cls);
  }
}

TEST(Metrics, RecordBySize) {
  auto sink = std::make_shared<RecordingSink>();
  const auto start = now_millis();
  // A size of zero still counts as a finished request: its latency goes to the smallest class, but
  // no traffic is emitted for zero bytes.
  run(record_by_size(sink, "get_object", "bkt", start, 0, false, true));
  EXPECT_EQ(sink->names(), (std::vector<std::string>{"uniclient.read.latency.8kb"}));
  sink->got.clear();
  // A negative size suppresses both the traffic counter and the latency timer, even though the
  // last argument asks for traffic.
  run(record_by_size(sink, "put_object", "bkt", start, -1, true, true));
  EXPECT_TRUE(sink->got.empty());
  // 100000 lies above 65536 and not above 262144, hence the 256kb class. The traffic counter comes
  // before the timer and carries the size as its value.
  run(record_by_size(sink, "get_object", "bkt", start, 100000, false, true));
  ASSERT_EQ(sink->names(),
            (std::vector<std::string>{"uniclient.req.traffic", "uniclient.read.latency.256kb"}));
  EXPECT_EQ(sink->got[0].value, "100000");
  EXPECT_EQ(sink->got[0].tags, (Tags{{"action", "get_object"}, {"bucket", "bkt"}}));
  EXPECT_EQ(sink->got[1].tags, (Tags{{"action", "get_object"}, {"bucket", "bkt"}}));
  // The elapsed time depends on the machine, so just its sign is checked; start was taken earlier
  // in this test.
  EXPECT_GE(std::stoll(sink->got[1].value), 0);
  // A start time in the future (clock stepped back) is passed on as a negative value.
  sink->got.clear();
  // With false as the last argument the traffic counter is left out although the size is positive,
  // so the single emission is the timer. Its value is about -100000, the start time being that
  // many milliseconds ahead.
  run(record_by_size(sink, "get_object", "bkt", now_millis() + 100000, 1, true, false));
  ASSERT_EQ(sink->got.size(), 1u);
  EXPECT_LT(std::stoll(sink->got[0].value), 0);
}

TEST(Metrics, OutcomeTagsPerErrorKind) {
  using Kind = GenericError::Kind;
  struct Case {
    std::optional<Kind> kind;
    const char* text;
  };
  // A client error without a cause and one with DefaultError both map to "basic"; the other kinds
  // have a text of their own.
  for (const Case& c :
       {Case{std::nullopt, "basic"}, Case{Kind::DefaultError, "basic"},
        Case{Kind::UrlParseError, "url_parse"}, Case{Kind::DateTimeParseError, "date_time_parse"},
        Case{Kind::HttpRequestError, "http_request"}, Case{Kind::IoError, "io"},
        Case{Kind::JsonError, "json"}}) {
    auto sink = std::make_shared<RecordingSink>();
    QelClientError ce{"m", std::nullopt, ""};
    if (c.kind) ce.cause = GenericError(*c.kind, "t");
    const QelError err(ce);
    // No response information goes with a client error, so the tags hold neither status_code nor
    // ec. The key "k" is passed too but does not appear among the tags.
    run(record_by_qel_error(sink, "head_object", "b", "k", now_millis(), nullptr, &err));
    ASSERT_EQ(sink->names(),
              (std::vector<std::string>{"uniclient.req.failed", "uniclient.req.latency"}));
    EXPECT_EQ(sink->got[0].value, "1");
    EXPECT_EQ(sink->got[0].tags, (Tags{{"action", "head_object"},
                                       {"bucket", "b"},
                                       {"error_type", "client"},
                                       {"client_error_kind", c.text}}));
    // The latency timer carries the action and bucket alone; the error details belong to the
    // failure counter.
    EXPECT_EQ(sink->got[1].tags, (Tags{{"action", "head_object"}, {"bucket", "b"}}));
  }

  // The status is written as it stands, so -1 becomes the tag text "-1" instead of being dropped.
  for (const std::int64_t status : {503, -1}) {
    auto sink = std::make_shared<RecordingSink>();
    QelServerError se;
    se.status_code = status;
    const QelError err(se);
    const ResponseInfo info{"rid", {}, status};
    run(record_by_qel_error(sink, "list_objects", "b", std::nullopt, now_millis(), &info, &err));
    ASSERT_EQ(sink->names(),
              (std::vector<std::string>{"uniclient.req.failed", "uniclient.req.latency"}));
    EXPECT_EQ(sink->got[0].tags, (Tags{{"action", "list_objects"},
                                       {"bucket", "b"},
                                       {"status_code", std::to_string(status)},
                                       {"ec", ""},
                                       {"error_type", "server"}}));
  }

  auto sink = std::make_shared<RecordingSink>();
  const ResponseInfo info{"rid", {}, 200};
  // A null error pointer selects the success counter. The empty bucket name keeps its tag with an
  // empty value, so the set of tags is the same for calls without a bucket.
  run(record_by_qel_error(sink, "list_buckets", "", std::nullopt, now_millis(), &info, nullptr));
  ASSERT_EQ(sink->names(),
            (std::vector<std::string>{"uniclient.req.succeed", "uniclient.req.latency"}));
  EXPECT_EQ(sink->got[0].tags, (Tags{{"action", "list_buckets"}, {"bucket", ""}}));
}

TEST(Metrics, SizedRecorder) {
  struct Case {
    bool fail;
    std::int64_t size;
    bool write;
    std::vector<std::string> names;
  };
  // The outcome counter comes first in every row. A failure with a known size keeps its latency
  // but reports no traffic, success with size 0 does the same, and a negative size leaves the
  // outcome counter alone.
  const std::vector<Case> cases = {
      {true, 1048576, true, {"uniclient.req.failed", "uniclient.write.latency.1mb"}},
      {false, 0, true, {"uniclient.req.succeed", "uniclient.write.latency.8kb"}},
      {false, 0, false, {"uniclient.req.succeed", "uniclient.read.latency.8kb"}},
      {false,
       10,
       true,
       {"uniclient.req.succeed", "uniclient.req.traffic", "uniclient.write.latency.8kb"}},
      {false, -1, true, {"uniclient.req.succeed"}},
      {true, -1, true, {"uniclient.req.failed"}},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<RecordingSink>();
    const QelError err = new_qel_error("boom");
    const ResponseInfo info{"rid", {}, 200};
    // Exactly one of the two pointers is set per case: the response for a success, the error for a
    // failure.
    run(record_by_size_and_qel_error(sink, "upload_part", "b", "k", now_millis(), c.size, c.write,
                                     c.fail ? nullptr : &info, c.fail ? &err : nullptr));
    EXPECT_EQ(sink->names(), c.names) << c.size;
  }
}

TEST(Metrics, AuditLineTemplates) {
  // The header value holds a quote, a backslash and a line break. They must come out escaped, so
  // that one request stays on one log line.
  ResponseInfo info{"req-1", {{"x-a", "q\"u\\o\nte"}}, 200};
  EXPECT_EQ(format_audit_line("get_object", "b", "k", info),
            "get_object for bucket b with key k, request_id req-1, headers {\"x-a\": "
            "\"q\\\"u\\\\o\\nte\"}");
  // An empty key and an absent key differ: the empty one keeps the words "with key" with nothing
  // after them, while std::nullopt drops the phrase.
  EXPECT_EQ(format_audit_line("get_object", "b", "", ResponseInfo{}),
            "get_object for bucket b with key , request_id , headers {}");
  EXPECT_EQ(format_audit_line("list_objects", "b", std::nullopt, ResponseInfo{"r", {}, 200}),
            "list_objects for bucket b, request_id r, headers {}");
}

// Every emission of the shipped sink completes without suspending: awaiting
// them all costs the event loop no more handlers than an empty coroutine.
TEST(Metrics, ShippedSinkFinishesAtOnce) {
  // io.run() returns the number of handlers it executed. A coroutine that suspends and is resumed
  // through the loop adds to that number, which makes it a measure of suspensions.
  auto handlers = [](asio::awaitable<void> body) {
    asio::io_context io;
    asio::co_spawn(io, std::move(body), asio::detached);
    return io.run();
  };
  const auto baseline = handlers([]() -> asio::awaitable<void> { co_return; }());
  auto sink = std::make_shared<MockMClient>();
  int finished = 0;
  // The sink and the result pointer are passed as parameters, not captured, because parameters are
  // kept in the coroutine frame while captures live in the lambda object.
  const auto used =
      handlers([](std::shared_ptr<MClient> sink, int* finished) -> asio::awaitable<void> {
        // MetricTags gets a pointer to this object and a length of 1, so the tag must stay alive
        // until the last emission has been awaited.
        const MetricTag tag{"a", "b"};
        co_await record_by_size_and_qel_error(sink, "put_object", "b", "k", now_millis(), 5, true,
                                              nullptr, nullptr);
        co_await sink->emit_counter("qelclient.c", 1, MetricTags(&tag, 1));
        co_await sink->emit_timer("qelclient.t", 2, MetricTags(&tag, 1));
        co_await sink->emit_store("qelclient.s", "3", MetricTags(&tag, 1));
        *finished = 1;
      }(sink, &finished));
  // Shows that the body reached its end. Without this, a body that threw early could match the
  // baseline as well, since its exception is discarded.
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(used, baseline);
}

TEST(Errors, ClientErrorConstructors) {
  // An empty message is accepted and stays empty; no cause or request URL is filled in.
  const auto e = new_qel_error("");
  ASSERT_TRUE(e.is_client_error());
  EXPECT_EQ(e.as_client_error()->message, "");
  EXPECT_FALSE(e.as_client_error()->cause.has_value());
  EXPECT_EQ(e.as_client_error()->request_url, "");
  const auto f = new_qel_error_with_string(std::string("a file cannot be opened"));
  // error() puts "message: " before the stored text.
  EXPECT_EQ(f.error(), "message: a file cannot be opened");
}

}  // namespace
}  // namespace qelnativeclient_core
