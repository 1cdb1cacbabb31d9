// The request pipeline against the emulator: signing, retries, error
// answers, size limits, bearer tokens and their refresh worker.
#include <thread>

#include "emulator_fixture.hpp"
#include "orb_pav_sdk/client.hpp"
#include "orb_pav_sdk/dns.hpp"

using namespace orb_pav_sdk;
using namespace std::chrono_literals;
using pav_test::emulator;
using pav_test::emulator_config;
using pav_test::journal;
using pav_test::make_client;
using pav_test::PavEmulatorTest;
using pav_test::run;

namespace {

// Runs SDK clients against a local emulator and checks what the caller gets back together with
// what the emulator wrote to its journal. Tests steer the emulator through faults and
// /__emulator__/ posts, finish coroutines with run, and count the SDK's own log lines in one
// shared recording sink. Many journal sizes and log counts are exact, so a step that sends or logs
// more has to come after the count or be followed by a reset. The work of the background token
// worker is waited for by bounded polling. For failure messages, error_text turns a result into
// text, with "(ok)" for a success.
template <class T>
std::string error_text(const std::expected<T, Error>& r) {
  return r ? std::string("(ok)") : r.error().to_string();
}

// Gives a status for Error::Api alone; another error kind, or an Api error without a status,
// yields nullopt. Comparing the result with 403 or 401 therefore also shows that the service
// answered and the transport did not fail.
std::optional<std::uint16_t> api_status(const Error& e) {
  if (auto* a = std::get_if<Error::Api>(&e.kind())) return a->error.status;
  return std::nullopt;
}

// Waits (polling, bounded) until `cond` holds.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
  // steady_clock, so that a change of the wall clock cannot stretch or shorten the wait.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline: a condition that came true during the final 20 ms sleep
  // still counts, and with a limit of zero the condition is still tested once.
  return cond();
}

}  // namespace

// The emulator checks signatures itself, so a success here means that both sides computed the same
// one; looking at the header text could not show that.
TEST_F(PavEmulatorTest, SignedRequestsAndCommonHeaders) {
  // The endpoint ends in two slashes while the target expected below starts with a single one, so
  // trailing slashes must be dropped before the path is joined.
  auto c =
      make_client(Credentials::static_keys("AK", "SK"),
                  emulator_config().endpoint(emulator().endpoint() + "//").user_agent_product("p"));
  auto r = run(c.get_space("inst-1", "sp-1"));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_EQ(r->space.space_id, "sp-1");
  EXPECT_EQ(r->response_info.status, 200);
  EXPECT_EQ(r->response_info.request_id.size(), 24u);
  auto j = journal();
  // ASSERT and not EXPECT, because j[0] is read next and must exist.
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].target, "/v1/instances/inst-1/spaces/sp-1");
  EXPECT_EQ(j[0].header("host"), "127.0.0.1:" + std::to_string(emulator().port()));
  // Sixteen characters is the length of the compact UTC form, as in 20240102T030405Z: eight date
  // digits, T, six time digits and Z.
  EXPECT_EQ(j[0].header("x-date")->size(), 16u);
  // The part after the dashes is product/module/version. With the product alone set, the other two
  // places are filled with UNDEFINED. The literal also fixes the platform on which this test can
  // pass.
  EXPECT_EQ(j[0].header("user-agent"), "orb-pav-sdk/2.0.1 (linux/x86_64) -- p/UNDEFINED/UNDEFINED");
  // The retry header belongs to repeated attempts, so a first attempt must go without it.
  EXPECT_FALSE(j[0].header("x-sdk-retry-count"));
  EXPECT_FALSE(j[0].header("content-type"));
  EXPECT_TRUE(j[0].header("authorization")->starts_with("HMAC-SHA256 Credential=AK/"));

  // A wrong secret is refused by the service's own check; a swapped key pair
  // is used by the next request.
  c.refresh_credential(Credentials::static_keys("AK", "wrong"));
  auto bad = run(c.get_space("inst-1", "sp-1"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(api_status(bad.error()), 403);
  EXPECT_NE(bad.error().to_string().find("[SignatureDoesNotMatch]"), std::string::npos);
  c.refresh_credential(Credentials::static_keys("AK", "SK"));
  EXPECT_TRUE(run(c.get_space("inst-1", "sp-1")).has_value());

  // A security token travels in x-security-token and is signed.
  emulator().post("/__emulator__/credentials", R"({"ak":"TAK","sk":"TSK","token":"tok"})");
  auto tc = make_client(Credentials::static_keys("TAK", "TSK", "tok"));
  EXPECT_TRUE(run(tc.get_space("inst-1", "sp-1")).has_value());
  // The journal still holds the earlier requests, so the entry to look at is the last one. The
  // names in the list are sorted, which puts the token header after x-date.
  EXPECT_NE(
      journal().back().header("authorization")->find("SignedHeaders=host;x-date;x-security-token"),
      std::string::npos);
  // The same key pair without its token: the secret is right, yet the answer is 403, so the token
  // is a required part of these credentials.
  auto no_token = make_client(Credentials::static_keys("TAK", "TSK"));
  EXPECT_EQ(api_status(run(no_token.get_space("inst-1", "sp-1")).error()), 403);

  // Without credentials applied: x-date and host only.
  emulator().reset_journal();
  auto plain =
      make_client(Credentials::static_keys("AK", "SK"), emulator_config().apply_credentials(false));
  EXPECT_EQ(api_status(run(plain.get_space("inst-1", "sp-1")).error()), 403);
  // The reset above makes index 0 the unsigned request.
  auto e = journal().at(0);
  EXPECT_TRUE(e.header("x-date") && e.header("host"));
  EXPECT_FALSE(e.header("authorization"));
  EXPECT_FALSE(e.header("x-security-token"));
}

// The pipeline repeats an attempt on narrower grounds than Error::is_retryable states: a 503
// answer is retryable by that method, yet it ends the call here after one request. Changing one of
// the two rules does not change the other.
TEST_F(PavEmulatorTest, RetriesOnlyTimeoutsAndConnectFailures) {
  auto c =
      make_client(Credentials::static_keys("AK", "SK"), emulator_config().request_timeout(300ms));
  // Answers come after 1.5 s, well past the 300 ms timeout. With times set to null the fault stays
  // active, so the retries run into it as well.
  fault(R"({"action":"delay","delay":1.5,"op":"GetSpace","times":null})");
  auto r = run(c.get_space("inst-1", "sp-1"));
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<Error::Http>(r.error().kind())) << r.error().to_string();
  EXPECT_EQ(std::get<Error::Http>(r.error().kind()).kind, qel_platform::HttpErrorKind::Timeout);
  auto j = journal();
  // The first attempt plus three retries. The emulator journals a request even though the client
  // gave up waiting for its answer.
  ASSERT_EQ(j.size(), 4u);
  EXPECT_FALSE(j[0].header("x-sdk-retry-count"));
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(j[i].header("x-sdk-retry-count"), fmt::format("attempt={}; max=3", i));
  // Three and not four: the last failure has no attempt after it to announce.
  EXPECT_EQ(pav_test::log_sink()->count("request failed, will retry"), 3u);
  EXPECT_EQ(pav_test::log_sink()->count("retrying PAV request attempt=3"), 1u);
  // The delay does not run out by itself; left in place it would also time out the requests of the
  // table below.
  emulator().clear_faults();

  // An answer of any status, or a connection dropped before the head, is sent
  // once (a fresh client each time: the HTTP engine itself resends once on a
  // reused connection that closes before answering).
  struct Case {
    const char* fault;
    // True where the answer must surface as Error::Api, false where the call must end in another
    // error kind.
    bool api;
  } cases[] = {{R"({"action":"status","status":503,"op":"GetSpace"})", true},
               {R"({"action":"status","status":500,"op":"GetSpace"})", true},
               {R"({"action":"drop_before_head","op":"GetSpace"})", false}};
  for (const auto& k : cases) {
    // Reset per row, so that a journal of one entry means one attempt for this row.
    emulator().reset_journal();
    fault(k.fault);
    auto fresh =
        make_client(Credentials::static_keys("AK", "SK"), emulator_config().request_timeout(300ms));
    auto once = run(fresh.get_space("inst-1", "sp-1"));
    ASSERT_FALSE(once.has_value()) << k.fault;
    EXPECT_EQ(std::holds_alternative<Error::Api>(once.error().kind()), k.api)
        << once.error().to_string();
    EXPECT_EQ(journal().size(), 1u) << k.fault;
  }
  // An answer with an error status is still logged as a completed request, since the exchange
  // itself worked. The sink is not cleared between the rows, hence a lower bound.
  EXPECT_GE(pav_test::log_sink()->count(
                "request completed method=GET path=/v1/instances/inst-1/spaces/sp-1 status=503"),
            1u);

  // A refused connection: retried with back-off, or once with max_retries 0.
  pav_test::log_sink()->clear();
  auto refused = make_client(Credentials::static_keys("AK", "SK"),
                             emulator_config().endpoint("http://127.0.0.1:1").max_retries(0));
  auto rr = run(refused.get_space("i", "s"));
  ASSERT_FALSE(rr.has_value());
  // is_retryable describes the error and not what the client did with it: it stays true although
  // max_retries 0 allowed no second attempt.
  EXPECT_TRUE(rr.error().is_retryable());
  EXPECT_EQ(pav_test::log_sink()->count("request failed method=GET"), 1u);
  // Attempts are numbered from 0 in this line. The sink was cleared just before, so the count
  // covers this one call.
  EXPECT_EQ(pav_test::log_sink()->count("attempt=0"), 1u);
  pav_test::log_sink()->clear();
  auto refused3 = make_client(Credentials::static_keys("AK", "SK"),
                              emulator_config().endpoint("http://127.0.0.1:1"));
  EXPECT_FALSE(run(refused3.get_space("i", "s")).has_value());
  EXPECT_EQ(pav_test::log_sink()->count("request failed, will retry"), 3u);
  // However many attempts a call takes, its final failure is logged once.
  EXPECT_EQ(pav_test::log_sink()->count("request failed method=GET"), 1u);
}

// Failures that come up before a request leaves the client. The empty journal is the main check:
// an error text alone would not show that nothing was sent.
TEST_F(PavEmulatorTest, BodyPreparationAndHeaderChecks) {
  auto c = make_client();
  PutFileInput in;
  in.instance_id = "inst-1";
  in.space_id = "sp-1";
  in.file_path = "missing.bin";
  in.body = Body::file("/nonexistent/pav/file");
  auto r = run(c.put_file(std::move(in)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().to_string().starts_with("client error: failed to prepare body: "))
      << r.error().to_string();
  // A body that cannot be opened gets the same three retries as a timeout, although no request
  // exists yet. The closing line is a different message, which carries the method.
  EXPECT_EQ(pav_test::log_sink()->count("body preparation failed, will retry"), 3u);
  EXPECT_EQ(pav_test::log_sink()->count("body preparation failed method=POST"), 1u);
  EXPECT_TRUE(journal().empty());

  PutFileInput lf;
  lf.instance_id = "inst-1";
  lf.space_id = "sp-1";
  lf.file_path = "x";
  // A line feed ends a header line, so this value must be refused; the text behind it would
  // otherwise become a header of its own.
  lf.content_type = "text/plain\nx: y";
  auto bad_type = run(c.put_file(std::move(lf)));
  EXPECT_EQ(error_text(bad_type),
            "client error: invalid content-type: failed to parse header value");
  EXPECT_TRUE(journal().empty());
  // The call is logged with its method and path although it failed before sending.
  EXPECT_EQ(pav_test::log_sink()->count(
                "request failed method=POST path=/v1/instances/inst-1/spaces/sp-1/files/x "
                "error=client error: invalid content-type"),
            1u);

  // A bad endpoint fails before anything is sent.
  auto nohost =
      make_client(Credentials::static_keys("AK", "SK"), emulator_config().endpoint("not a url"));
  EXPECT_TRUE(
      error_text(run(nohost.get_space("i", "s"))).starts_with("client error: invalid url: "));
}

TEST_F(PavEmulatorTest, ErrorAnswersAndSizeLimits) {
  auto c = make_client();
  // The request id in the body wins over the header: the 409 row reports r1 from RequestId, the
  // 404 row has none in its body and takes r2 from the header. The limit is 50 * 1024 * 1024 =
  // 52428800 bytes. Going one byte over is caught first from the declared Content-Length and then
  // from the size of the body itself, and the two texts differ. In the last row the size error
  // replaces the server error of the 404.
  struct Case {
    std::string fault;
    // Compared as a prefix, so the actual text may go on with further detail.
    std::string text;
  } cases[] = {
      {R"({"action":"status","status":404,"op":"GetSpace","body":{"error":{"code":"C","message":"M"}},"headers":{"x-pav-request-id":"r2"}})",
       "pav server error: [C] M (request_id=r2) (status=404)"},
      {R"({"action":"status","status":409,"op":"GetSpace","body":{"Code":"C","Message":"M","RequestId":"r1"}})",
       "pav server error: [C] M (request_id=r1) (status=409)"},
      {R"({"action":"status","status":502,"op":"GetSpace","body":"<html>bad gateway</html>","headers":{"x-pav-request-id":"r3"}})",
       "pav server error: [UnknownError] <html>bad gateway</html> (request_id=r3) (status=502)"},
      {R"({"action":"status","status":500,"op":"GetSpace","body":"","headers":{"x-pav-request-id":"r4"}})",
       "pav server error: [UnknownError]  (request_id=r4) (status=500)"},
      {R"({"action":"status","status":200,"op":"GetSpace","body":""})",
       "invalid response: empty response body"},
      {R"({"action":"status","status":200,"op":"GetSpace","body":"{\"Space\":{}} x"})",
       "json error: trailing characters"},
      {R"({"action":"status","status":200,"op":"GetSpace","headers":{"Content-Length":"52428801"},"body":"{}"})",
       "invalid response: response body too large: 52428801 bytes, max allowed: 52428800 bytes"},
      {R"({"action":"status","status":200,"op":"GetSpace","cut":52428801})",
       "invalid response: response body exceeds max allowed size: 52428800 bytes"},
      {R"({"action":"status","status":404,"op":"GetSpace","cut":52428801})",
       "invalid response: response body exceeds max allowed size: 52428800 bytes"},
  };
  for (const auto& k : cases) {
    fault(k.fault);
    auto r = run(c.get_space("inst-1", "sp-1"));
    EXPECT_TRUE(error_text(r).starts_with(k.text)) << error_text(r) << " for " << k.fault;
    // Cleared per row, so that a leftover fault cannot answer the request of the next one.
    emulator().clear_faults();
  }
  // A body of exactly the limit is read whole.
  fault(R"({"action":"status","status":200,"op":"DeleteFile","cut":52428800})");
  emulator().post("/__emulator__/spaces", R"({"instance":"inst-1","space":"sp-1"})");
  auto whole = run(c.delete_file(DeleteFileInput{"inst-1", "sp-1", "anything", std::nullopt}));
  // One byte fewer than the failing rows above, so the limit is inclusive.
  EXPECT_TRUE(whole.has_value()) << error_text(whole);
}

// One OAuth credential is followed from its first token to the end of its worker. The steps share
// one token state and one emulator set-up, so their order matters.
TEST_F(PavEmulatorTest, BearerTokensAndRefresh) {
  emulator().post(
      "/__emulator__/oauth",
      R"({"refresh_token":"R0","rotate":false,"expires_in":3600,"token_type":"Bearer"})");
  EXPECT_EQ(Credentials::new_oauth("a", "").error().to_string(),
            "client error: oauth: refresh_token must not be empty");
  // The access token may be empty, the refresh token may not. With no access token yet, the first
  // request has to fetch one, which is the OAuthToken entry checked below.
  auto made = Credentials::new_oauth("", "R0");
  ASSERT_TRUE(made.has_value());
  // Kept in an optional, so that this handle can be released at a chosen point before the test
  // ends.
  std::optional<Credentials> creds(std::move(*made));
  // A reference into creds, valid only until creds.reset() below.
  auto& oauth = std::get<OAuthCredentials>(creds->value());
  // Outside a runtime the worker cannot start.
  auto outside = oauth.ensure_refresh_worker(nullptr, "http://x");
  ASSERT_FALSE(outside.has_value());
  EXPECT_TRUE(
      outside.error().to_string().starts_with("client error: oauth requests require an active"));

  // A weak pointer, since a shared one would itself keep the state alive and the expiry awaited at
  // the end would not come.
  std::weak_ptr<OAuthCredentialState> weak = oauth.state();
  {
    // Clones share one token state, so the counters read through oauth show what was done for both
    // clients. The clients live in an inner scope and are gone before creds is reset; a handle
    // left in one of them would hold the state.
    auto c1 = make_client(creds->clone(), emulator_config().endpoint(emulator().endpoint() + "//"));
    auto c2 = make_client(creds->clone());
    auto r = run(c1.get_space("inst-1", "sp-1"));
    ASSERT_TRUE(r.has_value()) << error_text(r);
    EXPECT_TRUE(run(c2.get_space("inst-1", "sp-1")).has_value());
    auto j = journal();
    // Two calls, three entries: the token request comes first, and c2 then uses the token that c1
    // fetched.
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0].op, "OAuthToken");
    EXPECT_EQ(j[0].target, "/v2/oauth/token");
    // The token request goes out without authorization, as it is the one that obtains the token.
    EXPECT_FALSE(j[0].header("authorization"));
    EXPECT_EQ(j[0].header("content-type"), "application/json");
    EXPECT_EQ(j[1].header("authorization"), "Bearer " + oauth.current_tokens().access_token);
    EXPECT_TRUE(oauth.state()->worker_started.load());
    EXPECT_EQ(oauth.state()->refreshes.load(),
              1u);  // one on-demand refresh, one worker for both clients

    // Rotation: the next refresh sends the refresh token of the last answer.
    emulator().post("/__emulator__/oauth",
                    R"({"rotate":true,"token_type":"bearer","expires_in":null})");
    // The refresh is called directly through the client's HTTP handle, so that it happens now and
    // not when the worker is due.
    auto http = c1.inner()->http;
    ASSERT_TRUE(run(refresh_oauth_tokens(oauth.state(), http, emulator().endpoint())).has_value());
    auto first = oauth.current_tokens();
    EXPECT_NE(first.refresh_token, "R0");
    // A null expires_in must read as an unknown lifetime and not as zero.
    EXPECT_FALSE(first.expires_in);
    ASSERT_TRUE(run(refresh_oauth_tokens(oauth.state(), http, emulator().endpoint())).has_value());
    EXPECT_NE(oauth.current_tokens().refresh_token, first.refresh_token);
    emulator().reset_journal();
    ASSERT_TRUE(run(c1.get_space("inst-1", "sp-1")).has_value());
    // The scheme is written as the service last spelled it in token_type: "Bearer" earlier,
    // "bearer" since the last set-up.
    EXPECT_EQ(journal().at(0).header("authorization"),
              "bearer " + oauth.current_tokens().access_token);

    // A refused refresh keeps the token set.
    emulator().post("/__emulator__/oauth", R"({"refresh_token":"other"})");
    // A copy taken before the failing refresh, to compare with afterwards.
    auto before = oauth.current_tokens().access_token;
    auto refused = run(refresh_oauth_tokens(oauth.state(), http, emulator().endpoint()));
    EXPECT_TRUE(error_text(refused).starts_with(
        "client error: oauth: refresh failed (status=401): {\"error\":\"invalid_grant\"}"))
        << error_text(refused);
    EXPECT_EQ(oauth.current_tokens().access_token, before);
    // A live token the service no longer knows is refused with 401.
    emulator().post("/__emulator__/reset", "{}");
    EXPECT_EQ(api_status(run(c1.get_space("inst-1", "sp-1")).error()), 401);
    emulator().post("/__emulator__/spaces", R"({"instance":"inst-1","space":"sp-1"})");
    emulator().post("/__emulator__/spaces", R"({"instance":"inst-1","space":"sp-2"})");
    emulator().post("/__emulator__/spaces", R"({"instance":"inst-2","space":"other"})");
  }
  // Releasing the last credentials handle stops the worker, which then lets go of the state.
  creds.reset();
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  EXPECT_GE(pav_test::log_sink()->count("oauth refresh worker stopped"), 1u);
}

// The token's life is shorter than the renewal lead, so a renewal by the worker shows up within
// seconds. The later checks need no emulator: they call the wait calculation and the bearer header
// code directly.
TEST_F(PavEmulatorTest, RefreshWorkerRenewsBeforeExpiry) {
  emulator().post("/__emulator__/oauth",
                  R"({"refresh_token":"W","rotate":false,"expires_in":100})");
  std::weak_ptr<OAuthCredentialState> weak;
  OAuthTokens t;
  {
    auto creds = *Credentials::new_oauth("", "W");
    auto& oauth = std::get<OAuthCredentials>(creds.value());
    weak = oauth.state();
    auto c = make_client(creds.clone());
    // This request makes the on-demand refresh and starts the worker, so the count of 2 awaited
    // below includes one renewal by the worker.
    ASSERT_TRUE(run(c.get_space("inst-1", "sp-1")).has_value());
    // expires_in 100 is inside the 120 s lead: the worker renews after 1 s.
    EXPECT_TRUE(eventually([&] { return oauth.state()->refreshes.load() >= 2; }, 8s));
    // Copied out, because the state is released at the end of this scope.
    t = oauth.current_tokens();
  }
  // The worker stops with the last credentials handle: waited for, so that it does not log
  // while the process exits.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
  auto now = std::chrono::steady_clock::now();
  // 100 s of life minus a lead of 120 s is negative, so the wait is raised to its floor of 1 s;
  // without a floor the worker would refresh without pause.
  EXPECT_EQ(oauth_refresh_wait(t, 120s, now), 1s);
  OAuthTokens long_lived;
  long_lived.expires_in = 3600;
  // No expires_at yet, so the wait comes from the full lifetime: 3600 - 120 = 3480 s.
  EXPECT_EQ(oauth_refresh_wait(long_lived, 120s, now), 3480s);
  long_lived.expires_at = now + 3600s;
  // With expires_at set 3600 s after now, the time left gives the same 3480 s.
  EXPECT_EQ(oauth_refresh_wait(long_lived, 120s, now), 3480s);
  // No lifetime is known at all, so a fixed wait of 5 s applies.
  EXPECT_EQ(oauth_refresh_wait(OAuthTokens{}, 120s, now), 5s);
  // Bearer header rules.
  HeaderMap h;
  OAuthCredentials bad(OAuthTokens{"tok\n", "r", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(bad.apply_bearer_auth(h).error().to_string(),
            "client error: oauth: invalid bearer token header: failed to parse header value");
  OAuthCredentials plain(OAuthTokens{"tok", "r", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(plain.apply_bearer_auth(h).has_value());
  // No token type was given, so the scheme falls back to Bearer.
  EXPECT_EQ(h.get("authorization"), "Bearer tok");
  OAuthCredentials empty(OAuthTokens{"", "r", std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(
      empty.apply_bearer_auth(h).error().to_string(),
      "client error: oauth: access_token is empty; refresh is required before sending requests");
}

TEST_F(PavEmulatorTest, NamesResolvedThroughTheShufflingResolver) {
  // The counter is shared by the whole process, so the test compares with a value read just before
  // and asks for growth, not for a fixed number.
  auto before = dns_shuffle_counter().load();
  // A name in place of the numeric address, so that connecting needs a lookup.
  auto c = make_client(
      Credentials::static_keys("AK", "SK"),
      emulator_config().endpoint("http://localhost:" + std::to_string(emulator().port())));
  auto r = run(c.get_space("inst-1", "sp-1"));
  ASSERT_TRUE(r.has_value()) << error_text(r);
  EXPECT_GT(dns_shuffle_counter().load(), before);
  // The Host header keeps the name from the endpoint and not the address it resolved to.
  EXPECT_EQ(journal().at(0).header("host"), "localhost:" + std::to_string(emulator().port()));

  // A ready-made HTTP client is used as it is (its own user agent).
  qel_platform::HttpSettings s;
  s.user_agent = "own-agent/1";
  auto http = *qel_platform::HttpClient::create(s);
  auto built = Client::builder(Credentials::static_keys("AK", "SK"))
                   .config(emulator_config())
                   .http_client(http)
                   .runtime(pav_test::test_runtime())
                   .build();
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(run(built->get_space("inst-1", "sp-1")).has_value());
  // The SDK's assembled user agent does not replace the one that the supplied HTTP client was
  // created with.
  EXPECT_EQ(journal().back().header("user-agent"), "own-agent/1");
}
