// The request pipeline against the service emulator: signing, retries and
// back-off, response checking, credentials, file bodies, append pre-check.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "async_test_fixture.hpp"
#include "orb_qel_sdk/asynchronous/object_ops.hpp"
#include "orb_qel_sdk/asynchronous/reader.hpp"
#include "orb_qel_sdk/copy_records.hpp"
#include "orb_qel_sdk/listing_records.hpp"
#include "orb_qel_sdk/logging.hpp"
#include "orb_qel_sdk/multipart_records.hpp"
#include "orb_qel_sdk/signer.hpp"

namespace {

using namespace async_test;
using orb_qel_sdk::QelError;
using orb_qel_sdk::internal::Request;
using orb_qel_sdk::internal::Result;
namespace ai = orb_qel_sdk::asynchronous::internal;
namespace obj = orb_qel_sdk::object;
using qel_platform::HttpMethod;

// An output that keeps the whole body.
struct BodyOutput {
  orb_qel_sdk::common::RequestInfo request_info;
  std::string body;
  ai::UserMeta meta;
};

// The response handler that call() hands to the pipeline. It ignores the request, reads the
// response to its end and passes a read error on unchanged; otherwise it moves the info, text and
// metadata into the output.
auto read_body = [](Request, ai::HttpResponse response, orb_qel_sdk::common::RequestInfo info,
                    ai::UserMeta meta) -> asio::awaitable<Result<BodyOutput>> {
  auto body = co_await ai::read_response(std::move(response));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return BodyOutput{std::move(info), std::move(*body), std::move(meta)};
};

// Runs the pipeline coroutine to its end and returns a plain result, so that a test can look at
// the journal and the recorded sleeps right afterwards.
template <class In>
Result<BodyOutput> call(aq::QelClientImpl& client, const In& input) {
  return run(aq::do_request_common<BodyOutput>(client, input, read_body));
}

// Adds two shorthands over the fixture's default client. A test that needs other settings builds
// its own client and uses call() directly.
class AsyncPipelineTest : public EmulatorClientTest {
 protected:
  Result<BodyOutput> put(const std::string& key, const std::string& data,
                         const std::string& bucket = "bkt") {
    auto in = obj::PutObjectFromBufferInput::new_input(bucket, key);
    // The buffer may borrow the caller's bytes: data is a reference that stays alive until call()
    // returns, and by then every attempt has ended.
    in.append_content_nocopy(data);
    return call(*client, in);
  }
  Result<BodyOutput> list(const std::string& prefix = "") {
    orb_qel_sdk::object::ListObjectsType2Input in;
    in.bucket = "bkt";
    in.prefix = prefix;
    return call(*client, in);
  }
};

TEST_F(AsyncPipelineTest, SignedRequestsAreAcceptedAndBodiesArrive) {
  auto p = put("dir/a b.txt", "hello world");
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->request_info.status_code, 200);
  EXPECT_FALSE(p->request_info.request_id.empty());
  // Emulator::object pastes the key into a URL query as it stands, so the space has to be written
  // as %20 here. The put above takes the raw key.
  auto stored = emulator().object("bkt", "dir/a%20b.txt");
  EXPECT_EQ(stored.first, 200);
  EXPECT_EQ(stored.second, "hello world");
  auto l = list("dir/");
  ASSERT_TRUE(l) << l.error();
  // The listing shows the key with a real space, so the escaping used on the way out was undone by
  // the service.
  EXPECT_NE(l->body.find("dir/a b.txt"), std::string::npos);
  // One attempt each: no retry header on a first attempt.
  EXPECT_EQ(count_of(emulator().journal(), "x-sdk-retry-count"), 0u);
  // The runtime records each back-off it is asked for, so an empty list means that no retry was
  // scheduled.
  EXPECT_TRUE(rt->sleeps().empty());
}

// A logger writing into a string.
std::shared_ptr<spdlog::logger> string_logger(const std::string& name, std::ostringstream& out) {
  // The sink keeps a reference to the stream, so out must outlive the logger and every place where
  // the logger is registered. Trace level lets messages of every severity through.
  auto logger =
      std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  logger->set_level(spdlog::level::trace);
  return logger;
}

// Before a logging set-up the SDK writes nothing, not even to spdlog's default
// logger (which prints to the console); once the common target has a logger,
// the request outcomes go there.
TEST_F(AsyncPipelineTest, NothingIsLoggedBeforeALoggingSetUp) {
  // The rest of the test relies on this state. Loggers are process-wide, so a common logger left
  // behind by another test would break it here.
  ASSERT_EQ(orb_qel_sdk::log::common_logger(), nullptr);
  // The default logger is shared by the whole process, so it is kept aside and put back once the
  // two quiet requests are done.
  const auto saved = spdlog::default_logger();
  std::ostringstream console;
  spdlog::set_default_logger(string_logger("console", console));
  ASSERT_TRUE(put("quiet", "x"));
  // One successful put and one refused listing cover both request outcomes while no common logger
  // exists.
  emulator().add_fault(R"({"op":"ListObjectsType2","action":"status","status":403})");
  ASSERT_FALSE(list());
  spdlog::set_default_logger(saved);
  EXPECT_EQ(console.str(), "");

  std::ostringstream common;
  spdlog::register_logger(string_logger(orb_qel_sdk::log::get_common_log_target(), common));
  ASSERT_TRUE(put("loud", "x"));
  // Unregistered before the test ends, because the logger refers to the local stream and later
  // requests would otherwise still write to it.
  spdlog::drop(orb_qel_sdk::log::get_common_log_target());
  EXPECT_NE(common.str().find("succeed, http status: 200"), std::string::npos) << common.str();
}

// Expect: 100-continue goes only with bodies above 65,536 bytes; a request
// without a body says Content-Length: 0.
TEST_F(AsyncPipelineTest, ExpectContinueAboveThresholdAndZeroLengthWithoutBody) {
  ASSERT_TRUE(put("shape/at", std::string(65536, 'a')));
  EXPECT_EQ(count_of(emulator().journal(), "Expect"), 0u);
  ASSERT_TRUE(put("shape/above", std::string(65537, 'b')));
  // The journal still holds the first put, so a count of 1 means that the 65,536-byte body went
  // without the header and the 65,537-byte body had it.
  EXPECT_EQ(count_of(emulator().journal(), R"(["Expect", "100-continue"])"), 1u);
  EXPECT_EQ(emulator().object("bkt", "shape/above").second.size(), 65537u);

  // Clears the two puts away, so that the counts below cover only the HEAD and the DELETE.
  emulator().reset_journal();
  auto head = run(orb_qel_sdk::asynchronous::ops::head_object(
      *client, obj::HeadObjectInput::new_input("bkt", "shape/at")));
  ASSERT_TRUE(head) << head.error();
  obj::DeleteObjectInput del;
  del.bucket = "bkt";
  del.key = "shape/at";
  ASSERT_TRUE(call(*client, del));
  const auto j = emulator().journal();
  // One match from the HEAD and one from the DELETE.
  EXPECT_EQ(count_of(j, R"(["Content-Length", "0"])"), 2u) << j;
  EXPECT_EQ(count_of(j, R"("body_length": 0)"), 2u);
}

// An error document of unknown length is read up to 50 MiB: one that fits is
// parsed, one byte more is not kept (the status alone is reported).
TEST_F(AsyncPipelineTest, ErrorBodiesOfUnknownLengthStopAt50MiB) {
  const std::string doc = R"({"Code":"BigDocument","Message":"padded","EC":"0000-00000009"})";
  // 50 * 1024 * 1024 bytes. The loop tries this size and then one byte more.
  constexpr std::size_t kBound = 52428800;
  for (const std::size_t total : {kBound, kBound + 1}) {
    std::string quoted;  // the document as a JSON string
    // The document is placed inside another JSON string, so each quote becomes \". Escaping quotes
    // is enough, as the text holds no backslashes or control characters.
    for (char c : doc) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    // Doubled braces are fmt's way to write literal ones. The two real placeholders take the
    // quoted document and the padding, which is total minus the document's size, so that both
    // together come to exactly total bytes.
    emulator().add_fault(fmt::format(
        R"({{"op":"ListObjectsType2","action":"status","status":403,"chunked":true,"body":"{}","pad":{}}})",
        quoted, total - doc.size()));
    auto l = list();
    ASSERT_FALSE(l);
    const auto* se = l.error().as_server_error();
    ASSERT_NE(se, nullptr) << l.error();
    EXPECT_EQ(se->status_code, 403);
    if (total == kBound) {
      EXPECT_EQ(se->code, "BigDocument");
    } else {
      // With the body given up, the code stays empty and the message is built from the status, as
      // it is for a body that can't be parsed.
      EXPECT_EQ(se->code, "");
      EXPECT_EQ(se->message, "unexpected status code: 403");
    }
  }
}

TEST_F(AsyncPipelineTest, RetryableStatusesRetryWithBackoffAndCountHeader) {
  // With "times" set to null the fault answers every attempt. Faults without "times" are used up
  // by one request, which is why other tests see the second attempt succeed.
  emulator().add_fault(R"({"op":"ListObjectsType2","action":"status","status":500,"times":null})");
  auto l = list();
  ASSERT_FALSE(l);
  const auto* se = l.error().as_server_error();
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status_code, 500);
  EXPECT_NE(se->request_url.find("http://bkt.localhost:"), std::string::npos);
  const auto j = emulator().journal();
  // One first attempt plus three retries. Only the retries carry the count header, numbered 1 to
  // 3.
  EXPECT_EQ(count_of(j, "\"op\": \"ListObjectsType2\""), 4u);
  EXPECT_EQ(count_of(j, "attempt=1; max=3"), 1u);
  EXPECT_EQ(count_of(j, "attempt=2; max=3"), 1u);
  EXPECT_EQ(count_of(j, "attempt=3; max=3"), 1u);
  // The wait starts at 100 ms and doubles before each retry, and none follows the last failure.
  // The runtime records these values but sleeps none of the time by default.
  EXPECT_EQ(rt->sleeps(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
}

// Every attempt signs and sends the input's own extras (its extra header and its fixed date), and
// a signature of its own.
TEST_F(AsyncPipelineTest, EveryAttemptCarriesTheInputsExtrasAndDate) {
  // Two failures and then a normal answer, which makes the three attempts counted below.
  emulator().add_fault(R"({"op":"ListObjectsType2","action":"status","status":500,"times":2})");
  orb_qel_sdk::object::ListObjectsType2Input in;
  in.bucket = "bkt";
  in.generic_input.request_header =
      std::unordered_map<std::string, std::string>{{"x-qel-extra-probe", "probe-value"}};
  const auto fixed = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  in.generic_input.request_date = fixed;
  ASSERT_TRUE(call(*client, in));
  // The expected date text is computed by the signer's own function from the same time point, so
  // it can be searched for in the journal.
  const auto date =
      orb_qel_sdk::auth::calc_date_and_credential_scope("cn-beijing", fixed).date_time;
  const auto j = emulator().journal();
  EXPECT_EQ(count_of(j, "\"op\": \"ListObjectsType2\""), 3u);
  EXPECT_EQ(count_of(j, "probe-value"), 3u);
  EXPECT_EQ(count_of(j, date), 3u) << j;
  // Each attempt is signed anew, once (the last one's signature passed the emulator's check).
  EXPECT_EQ(count_of(j, "Credential=AK/"), 3u) << j;
}

TEST_F(AsyncPipelineTest, RetryAfterAndNonRetriedAnswers) {
  struct Case {
    std::string fault;
    std::size_t attempts;
    std::vector<std::chrono::milliseconds> sleeps;
  };
  // A positive Retry-After of 2 replaces the first 100 ms wait with 2000 ms, while 0 and -4 fall
  // back to 100 ms. The 404 and 403 answers end the request after one attempt, with no sleep.
  const std::vector<Case> cases = {
      {R"({"op":"ListObjectsType2","action":"status","status":503,"headers":{"Retry-After":"2"}})",
       2,
       {2000ms}},
      {R"({"op":"ListObjectsType2","action":"status","status":429,"headers":{"Retry-After":"0"}})",
       2,
       {100ms}},
      {R"({"op":"ListObjectsType2","action":"status","status":503,"headers":{"Retry-After":"-4"}})",
       2,
       {100ms}},
      {R"({"op":"ListObjectsType2","action":"status","status":408})", 2, {100ms}},
      {R"({"op":"ListObjectsType2","action":"status","status":404})", 1, {}},
      {R"({"op":"ListObjectsType2","action":"status","status":403})", 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // The fixture clears this state only between tests, so each case has to start by resetting the
    // journal, the faults and the recorded sleeps.
    emulator().reset_journal();
    emulator().clear_faults();
    rt->clear();
    emulator().add_fault(c.fault);
    auto l = list();
    // Each fault is used once, so a case succeeds exactly when it is retried: two attempts mean a
    // good answer, one means the error is returned.
    EXPECT_EQ(l.has_value(), c.attempts == 2) << (l ? "" : l.error().to_string());
    EXPECT_EQ(count_of(emulator().journal(), "\"op\": \"ListObjectsType2\""), c.attempts);
    EXPECT_EQ(rt->sleeps(), c.sleeps);
  }
  // Connections that keep dropping: transport failures are retried too.
  emulator().clear_faults();
  rt->clear();
  // This fault never runs out, so the request uses up its three retries and ends as a client error
  // instead of a server error.
  emulator().add_fault(R"({"op":"ListObjectsType2","action":"drop_before_head","times":null})");
  auto dropped = list();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message(), "do request error");
  EXPECT_EQ(rt->sleeps(), (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms}));
}

TEST_F(AsyncPipelineTest, NonIdempotentAndStreamingOperationsAreNotRetried) {
  // A dropped connection on a non-idempotent operation: one attempt.
  emulator().add_fault(R"({"op":"CreateMultipartUpload","action":"drop_before_head"})");
  orb_qel_sdk::multipart::CreateMultipartUploadInput create;
  create.bucket = "bkt";
  create.key = "mp";
  auto c = call(*client, create);
  ASSERT_FALSE(c);
  ASSERT_TRUE(c.error().is_client_error());
  EXPECT_EQ(c.error().message(), "do request error");
  // The message is the same for different transport failures. The cause is kept in the source, and
  // the URL is filled in although no response arrived.
  ASSERT_NE(c.error().source(), nullptr);
  EXPECT_EQ(c.error().source()->kind(), orb_qel_sdk::GenericError::Kind::HttpRequestError);
  EXPECT_FALSE(c.error().request_url().empty());

  // A streaming put answered 503: one attempt, even though 503 is retryable.
  emulator().add_fault(R"({"op":"PutObject","key":"streamed","action":"status","status":503})");
  auto in = obj::PutObjectInput::new_input("bkt", "streamed");
  orb_qel_sdk::reader::MultiBytes bytes;
  bytes.push(qel_platform::Bytes::copy_from(std::string_view("stream body")));
  // The content is given as a reader instead of a buffer, and this is what rules out a retry: a
  // buffer put answered 500 is sent again in EveryRetrySendsTheWholeFileAgain.
  in.set_content(std::make_shared<orb_qel_sdk::reader::MultiBytes>(std::move(bytes)));
  auto s = call(*client, in);
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().is_server_error());
  EXPECT_EQ(s.error().as_server_error()->status_code, 503);
  const auto j = emulator().journal();
  EXPECT_EQ(count_of(j, "\"op\": \"CreateMultipartUpload\""), 1u);
  EXPECT_EQ(count_of(j, "\"op\": \"PutObject\""), 1u);
  // Covers both operations above: neither the dropped connection nor the 503 led to a back-off.
  EXPECT_TRUE(rt->sleeps().empty());
}

TEST_F(AsyncPipelineTest, MaxRetryZeroMakesOneAttempt) {
  // The retry limit is set while the client is built, so this test needs a client of its own.
  // TearDown shuts down only the fixture's client, hence the explicit shutdown at the end.
  auto c0 = make_client(rt, [](aq::QelClientBuilder& b) { b.config.max_retry_count = 0; });
  emulator().add_fault(R"({"op":"ListObjectsType2","action":"status","status":500})");
  orb_qel_sdk::object::ListObjectsType2Input in;
  in.bucket = "bkt";
  auto l = call(*c0, in);
  ASSERT_FALSE(l);
  EXPECT_EQ(count_of(emulator().journal(), "\"op\": \"ListObjectsType2\""), 1u);
  EXPECT_TRUE(rt->sleeps().empty());
  run(c0->shutdown());
}

TEST_F(AsyncPipelineTest, BucketCheckFailureSendsNothing) {
  orb_qel_sdk::object::ListObjectsType2Input in;
  in.bucket = "Bad_Bucket";
  auto l = call(*client, in);
  ASSERT_FALSE(l);
  EXPECT_TRUE(l.error().is_client_error());
  // The journal is a JSON array, so "[]" means that no request reached the emulator: the name was
  // refused on the client side.
  EXPECT_EQ(emulator().journal(), "[]");
}

TEST_F(AsyncPipelineTest, ErrorBodiesBecomeServerErrors) {
  struct Case {
    std::string fault;
    std::string message, code, ec;
  };
  // A body that parses as an object decides all three fields, even when it is "{}" and leaves them
  // empty; the x-qel-ec header is then ignored. An empty body, non-JSON text or a repeated key
  // counts as unreadable, and then the message comes from the status and ec from the header, if
  // there is one.
  const std::vector<Case> cases = {
      {R"({"op":"ListObjectsType2","action":"status","status":403,"headers":{"x-qel-ec":"hdr-ec"},
           "body":{"Code":"AccessDenied","Message":"no","EC":"body-ec"}})",
       "no", "AccessDenied", "body-ec"},
      {R"({"op":"ListObjectsType2","action":"status","status":404,"headers":{"x-qel-ec":"hdr-ec"},"body":"{}"})",
       "", "", ""},
      {R"({"op":"ListObjectsType2","action":"status","status":404,"headers":{"x-qel-ec":"hdr-ec"},"body":""})",
       "unexpected status code: 404", "", "hdr-ec"},
      {R"({"op":"ListObjectsType2","action":"status","status":409,"headers":{"x-qel-ec":"hdr-ec"},"body":"<html>"})",
       "unexpected status code: 409", "", "hdr-ec"},
      {R"({"op":"ListObjectsType2","action":"status","status":400,"body":"{\"Code\":\"A\",\"Code\":\"B\"}"})",
       "unexpected status code: 400", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    emulator().clear_faults();
    emulator().add_fault(c.fault);
    auto l = list();
    ASSERT_FALSE(l);
    const auto* se = l.error().as_server_error();
    ASSERT_NE(se, nullptr) << l.error();
    EXPECT_EQ(se->message, c.message);
    EXPECT_EQ(se->code, c.code);
    EXPECT_EQ(se->ec, c.ec);
    // The request id is set in every case, including those whose body could not be used.
    EXPECT_FALSE(se->request_id.empty());
  }
  // A HEAD answer is never read: the message comes from the status alone.
  auto head = obj::HeadObjectInput::new_input("bkt", "missing-key");
  auto h = call(*client, head);
  ASSERT_FALSE(h);
  ASSERT_TRUE(h.error().is_server_error());
  EXPECT_EQ(h.error().as_server_error()->message, "unexpected status code: 404");
  // No body was read, so this value can only have come from the response headers.
  EXPECT_EQ(h.error().as_server_error()->ec, "0017-00000003");
}

TEST_F(AsyncPipelineTest, PrematureEndAndTimeoutAreClientErrors) {
  auto c0 = make_client(rt, [](aq::QelClientBuilder& b) {
    b.config.max_retry_count = 0;
    // Has to be shorter than the delay of the listing fault below, so that the client gives up
    // before the answer comes. With retries off, each failure is returned from its first attempt.
    b.config.request_timeout = 700;
  });
  // Stored through the default client before the fault is added. The 4096-byte object itself is
  // complete; only its download is cut.
  ASSERT_TRUE(put("short", std::string(4096, 'x')));
  emulator().add_fault(R"({"op":"GetObject","key":"short","action":"short_body","cut":100})");
  auto get = obj::GetObjectInput::new_input("bkt", "short");
  auto g = call(*c0, get);
  ASSERT_FALSE(g);
  ASSERT_TRUE(g.error().is_client_error()) << g.error();
  // The response had already begun, so the failure shows up while the body is read. The timeout
  // below strikes before any answer and is reported as "do request error" instead.
  EXPECT_EQ(g.error().message(), "stream read error");

  emulator().add_fault(R"({"op":"ListObjectsType2","action":"delay","delay":3})");
  orb_qel_sdk::object::ListObjectsType2Input in;
  in.bucket = "bkt";
  auto l = call(*c0, in);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "do request error");
  run(c0->shutdown());
}

TEST_F(AsyncPipelineTest, CredentialSwapIsSeenByTheNextSignature) {
  // The emulator learns the new pair before the client switches to it; in the other order, a
  // request sent in between would be refused.
  emulator().control(HttpMethod::Post, "/__emulator__/credentials", R"({"ak":"AK2","sk":"SK2"})");
  ASSERT_TRUE(client->refresh_credentials("AK2", "SK2", ""));
  ASSERT_TRUE(list());
  EXPECT_EQ(count_of(emulator().journal(), "Credential=AK2/"), 1u);
  // Same access key with a different secret: the 403 shows that the secret is replaced as well,
  // not just the key id.
  ASSERT_TRUE(client->refresh_credentials("AK2", "wrong", ""));
  auto bad = list();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().as_server_error()->status_code, 403);
  // The emulator still accepts the first pair, so the control call above added credentials and did
  // not replace them.
  ASSERT_TRUE(client->refresh_credentials("AK", "SK", ""));
  EXPECT_TRUE(list());

  // A client given a provider does not take keys.
  struct Fixed : orb_qel_sdk::asynchronous::common::CredentialsProvider {
    // Hands out the pair that the emulator was started with. The argument is left unnamed because
    // this provider doesn't use it.
    asio::awaitable<std::expected<aq::Credentials, std::string>> credentials(
        std::int64_t) override {
      co_return std::make_shared<const orb_qel_sdk::config::CommonCredentials>(
          orb_qel_sdk::config::CommonCredentials{"AK", "SK", ""});
    }
  };
  auto provided = make_client(
      rt, [](aq::QelClientBuilder& b) { b.credentials_provider = std::make_shared<Fixed>(); });
  EXPECT_FALSE(provided->refresh_credentials("AK2", "SK2", ""));
  // Shutdown ends the refresh task at once (it sleeps 600 s otherwise).
  run(provided->shutdown());
  // A repeated shutdown has to return as well and leave the client closed.
  run(provided->shutdown());
  EXPECT_TRUE(provided->closed->load());
}

TEST_F(AsyncPipelineTest, FailingProviderGivesLoadCredentialsError) {
  struct Failing : orb_qel_sdk::asynchronous::common::CredentialsProvider {
    asio::awaitable<std::expected<aq::Credentials, std::string>> credentials(
        std::int64_t) override {
      // The plain string becomes the source of the client error, under the fixed message "load
      // credentials error".
      co_return std::unexpected(std::string("vault down"));
    }
  };
  auto c0 = make_client(
      rt, [](aq::QelClientBuilder& b) { b.credentials_provider = std::make_shared<Failing>(); });
  orb_qel_sdk::object::ListObjectsType2Input in;
  in.bucket = "bkt";
  auto l = call(*c0, in);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "load credentials error");
  EXPECT_EQ(l.error().source()->text(), "vault down");
  // Without credentials there is nothing to sign with, so the request fails before it is sent.
  EXPECT_EQ(emulator().journal(), "[]");
  run(c0->shutdown());
}

// Adds temporary files to the pipeline fixture. Every path handed out by make_file is remembered
// and removed in TearDown, also when a test stops early at an assertion.
class AsyncFileBodyTest : public AsyncPipelineTest {
 protected:
  std::string make_file(const std::string& name, std::size_t n) {
    // The process id keeps test processes that run side by side from using the same file. Within
    // one process the name has to differ, or the earlier file is overwritten.
    auto path = std::filesystem::temp_directory_path() /
                ("qel_async_" + std::to_string(::getpid()) + "_" + name);
    std::string data;
    // The content runs through a to z again and again, so comparing it reveals a shift unless the
    // shift is a multiple of 26 bytes.
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('a' + i % 26));
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is returned.
    std::ofstream(path, std::ios::binary) << data;
    files.push_back(path);
    return path.string();
  }
  void TearDown() override {
    for (auto& f : files) std::filesystem::remove(f);
    // The base class shuts the client down and clears the faults, so an override has to call it.
    AsyncPipelineTest::TearDown();
  }
  std::vector<std::filesystem::path> files;
};

TEST_F(AsyncFileBodyTest, DeclaredLengthCutsALongerFileWithOrWithoutCrc) {
  const auto path = make_file("long", 5000);
  // The two switches give four combinations, and each one gets a new client and has to store the
  // same 1024 bytes.
  for (bool crc : {true, false}) {
    for (bool blocking : {true, false}) {
      SCOPED_TRACE(testing::Message() << "crc " << crc << " blocking " << blocking);
      auto c = make_client(rt, nullptr);
      // The current configuration is copied, changed and then stored as a whole, before this
      // client sends its first request. The snapshot itself is not modified.
      auto cfg = std::make_shared<orb_qel_sdk::config::ConfigHolder>(*c->config_snapshot());
      cfg->enable_crc = crc;
      cfg->use_blocking_file_reader = blocking;
      c->config.store(cfg);
      auto in = obj::PutObjectFromFileInput::new_input("bkt", "cut");
      in.file_path = path;
      // Declares 1024 of the file's 5000 bytes; the put must stop there instead of sending the
      // whole file.
      in.basic_input.content_length = 1024;
      auto p = call(*c, in);
      ASSERT_TRUE(p) << p.error();
      auto stored = emulator().object("bkt", "cut");
      ASSERT_EQ(stored.second.size(), 1024u);
      std::ifstream f(path, std::ios::binary);
      std::string whole((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      EXPECT_EQ(stored.second, whole.substr(0, 1024));
      // The next request on the kept-alive connection is answered normally.
      auto l = call(*c, [] {
        orb_qel_sdk::object::ListObjectsType2Input l;
        l.bucket = "bkt";
        return l;
      }());
      // Had the put sent bytes beyond the declared 1024, the server would have taken them for the
      // start of this request.
      EXPECT_TRUE(l) << l.error();
      run(c->shutdown());
    }
  }
}

TEST_F(AsyncFileBodyTest, EveryRetrySendsTheWholeFileAgain) {
  const auto path = make_file("retry", 200000);
  // The connection breaks in the middle of the first upload, so the retry must read the file from
  // its beginning again and not go on from where it stopped.
  emulator().add_fault(
      R"({"op":"PutObject","key":"retried","action":"drop_during_upload","cut":70000})");
  auto in = obj::PutObjectFromFileInput::new_input("bkt", "retried");
  in.file_path = path;
  auto p = call(*client, in);
  ASSERT_TRUE(p) << p.error();
  const auto j = emulator().journal();
  EXPECT_EQ(count_of(j, "\"op\": \"PutObject\""), 2u);
  // Two puts are in the journal, but only the second arrived with its full length.
  EXPECT_EQ(count_of(j, "\"body_length\": 200000"), 1u);
  auto stored = emulator().object("bkt", "retried");
  EXPECT_EQ(stored.second.size(), 200000u);

  // A buffer body is also sent whole again.
  emulator().reset_journal();
  emulator().add_fault(R"({"op":"PutObject","key":"buf","action":"status","status":500})");
  ASSERT_TRUE(put("buf", std::string(3000, 'q')));
  // Here the 500 comes after the body was received, so both attempts show the full 3000 bytes,
  // unlike the broken upload above.
  EXPECT_EQ(count_of(emulator().journal(), "\"body_length\": 3000"), 2u);
}

TEST_F(AsyncFileBodyTest, UploadPartFromFileSendsTheSlice) {
  const auto path = make_file("parts", 3000);
  orb_qel_sdk::multipart::CreateMultipartUploadInput create;
  create.bucket = "bkt";
  create.key = "mp-file";
  auto c = call(*client, create);
  ASSERT_TRUE(c) << c.error();
  // The output keeps the raw response text, so the upload id is cut out by searching instead of
  // parsing.
  const auto pos = c->body.find("\"UploadId\":\"");
  ASSERT_NE(pos, std::string::npos) << c->body;
  // 12 is the length of the searched text "UploadId":" with its three quotes and the colon. The id
  // runs from there to the next quote.
  const auto start = pos + 12;
  const std::string upload_id = c->body.substr(start, c->body.find('"', start) - start);
  auto part =
      orb_qel_sdk::multipart::UploadPartFromFileInput::new_input("bkt", "mp-file", upload_id);
  part.basic_input.part_number = 1;
  part.file_path = path;
  // Asks for bytes 1000 to 2023 of a 3000-byte file. A journal entry of 1024 shows that the part
  // size was respected, as the rest of the file would be 2000 bytes.
  part.offset = 1000;
  part.part_size = 1024;
  auto u = call(*client, part);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(count_of(emulator().journal(), "\"body_length\": 1024"), 1u);
}

TEST_F(AsyncPipelineTest, AppendPreCheckRoads) {
  const orb_qel_sdk::common::GenericInput none;
  // Absent key in a hierarchical bucket: put instead.
  auto absent = run(client->check_object_status("hbkt", "new-key", 0, 10, none));
  ASSERT_TRUE(absent) << absent.error();
  // The pair holds the etag to modify on and a flag that tells the caller to put the object
  // instead of appending.
  EXPECT_EQ(*absent, (std::pair<std::string, bool>{"", true}));
  // Existing empty object: modify on its etag.
  ASSERT_TRUE(put("empty", "", "hbkt"));
  auto empty = run(client->check_object_status("hbkt", "empty", 0, 10, none));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->first.empty());
  EXPECT_FALSE(empty->second);
  // Object with data: offset error naming its length.
  ASSERT_TRUE(put("five", "12345", "hbkt"));
  auto five = run(client->check_object_status("hbkt", "five", 0, 10, none));
  ASSERT_FALSE(five);
  // The expected offset is the object's current length, the five bytes of "12345". The double
  // space belongs to the message.
  EXPECT_EQ(five.error().message(), "invalid offset,  expected 5, actual 0");
  // A HEAD answer without a length is not taken for an empty object.
  emulator().add_fault(
      R"({"op":"HeadObject","key":"five","action":"delay","delay":0,"headers":{"Content-Length":null}})");
  auto unknown = run(client->check_object_status("hbkt", "five", 0, 10, none));
  EXPECT_FALSE(unknown);

  // A write of unknown length at the start is probed too.
  auto unsized = run(client->check_object_status("hbkt", "five", 0, -1, none));
  ASSERT_FALSE(unsized);
  EXPECT_EQ(unsized.error().message(), "invalid offset,  expected 5, actual 0");
  auto unsized_absent = run(client->check_object_status("hbkt", "new-key", 0, -1, none));
  ASSERT_TRUE(unsized_absent) << unsized_absent.error();
  EXPECT_TRUE(unsized_absent->second);

  // Emptied here so that the "[]" below speaks only for the next two calls. Offset 5 gives an
  // empty etag and no put, and -3 is refused, both without a HEAD.
  emulator().reset_journal();
  // Decided without a request.
  EXPECT_EQ(*run(client->check_object_status("hbkt", "five", 5, 10, none)),
            (std::pair<std::string, bool>{"", false}));
  auto negative = run(client->check_object_status("hbkt", "five", -3, 10, none));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "invalid offset for append object");
  EXPECT_EQ(emulator().journal(), "[]");

  // Other 404s and other failures pass through unchanged.
  emulator().add_fault(
      R"({"op":"HeadObject","key":"x","action":"status","status":404,"headers":{"x-qel-ec":"other"}})");
  auto other = run(client->check_object_status("hbkt", "x", 0, 10, none));
  ASSERT_FALSE(other);
  // A 404 alone doesn't mean that the key is absent: with a different ec value it stays an error,
  // while the absent key at the top led to a put.
  EXPECT_EQ(other.error().as_server_error()->ec, "other");
}

// Calls the static translation directly, so it needs neither the emulator nor a client. Sample
// values differ from field to field, so a mix-up between two compared fields would show.
TEST(AsyncAppendTranslation, PutInputCarriesTheCommonFields) {
  obj::AppendObjectBasicInput a;
  a.bucket = "b";
  a.key = "k";
  a.cache_control = "cc";
  a.content_disposition = "cd";
  a.content_encoding = "ce";
  a.content_language = "cl";
  a.content_type = "ct";
  a.grant_full_control = "g1";
  a.grant_read = "g2";
  a.grant_read_acp = "g3";
  a.grant_write = "g4";
  a.grant_write_acp = "g5";
  a.website_redirect_location = "w";
  a.notification_custom_parameters = "n";
  a.meta = {{"x", "1"}, {"y", "2"}};
  a.offset = 7;
  a.content_length = 99;
  a.traffic_limit = 5;
  a.object_expires = 3;
  a.if_match = "im";
  a.generic_input.request_host = "h";
  auto p = aq::QelClientImpl::trans_append_object_input(a);
  EXPECT_EQ(p.bucket, "b");
  EXPECT_EQ(p.key, "k");
  EXPECT_EQ(p.content_type, "ct");
  EXPECT_EQ(p.grant_write_acp, "g5");
  EXPECT_EQ(p.meta, a.meta);
  EXPECT_EQ(p.content_length, 99);
  EXPECT_EQ(p.traffic_limit, 5);
  EXPECT_EQ(p.object_expires, 3);
  EXPECT_EQ(p.notification_custom_parameters, "n");
  // The append's if_match "im" and request host "h" are not carried over, and the put does not
  // forbid overwriting.
  EXPECT_TRUE(p.if_match.empty());
  EXPECT_TRUE(p.generic_input.request_host.empty());
  EXPECT_FALSE(p.forbid_overwrite);
}

}  // namespace
