// Pure parts of the file-service SDK: signing, settings and user agents,
// back-off, errors, bodies and the token bucket, name shuffling, paths,
// content types and JSON records.
#include <fstream>
#include <qel_platform/crc64.hpp>
#include <qel_platform/digest.hpp>
#include <set>

#include "orb_pav_sdk/auth.hpp"
#include "orb_pav_sdk/dns.hpp"
#include "orb_pav_sdk/path.hpp"
#include "orb_pav_sdk/recognize_content_type.hpp"
#include "test_util.hpp"

using namespace orb_pav_sdk;
using namespace std::chrono_literals;
using pav_test::drain;
using pav_test::run;
namespace qp = qel_platform;

// ---------------------------------------------------------------- signing

TEST(PavAuth, KnownAnswer) {
  // The entries are unsorted and one value has extra blanks, so the result depends on sorting and
  // on blank handling too. content-type and content-length do not appear in SignedHeaders below
  // and may change without breaking the signature.
  auth::HeaderEntries h = {{"x-pav-meta-color", "  dark   red "},
                           {"content-type", "text/plain"},
                           {"content-length", "5"},
                           {"x-date", "20250314T150926Z"},
                           {"host", "127.0.0.1:9000"}};
  // The path is passed decoded, with a plain space, next to the URL that has it as %20. The
  // payload hash is that of the literal UNSIGNED-PAYLOAD, so the signature does not cover the body
  // bytes.
  std::string v = auth::sign_request(
      "POST",
      "http://127.0.0.1:9000/v1/instances/inst-1/spaces/sp-2/files/dir/a%20b.txt?autoIndex=true",
      "/v1/instances/inst-1/spaces/sp-2/files/dir/a b.txt", "20250314T150926Z", h,
      auth::sha256_hex_str("UNSIGNED-PAYLOAD"), "AKID", "SECRET", "cn-beijing", "qel");
  // A fixed answer for fixed input: a change in the canonical text, the key derivation or the
  // layout of the header breaks it. The date in the credential scope, 20250314, is the first eight
  // characters of the x-date value.
  EXPECT_EQ(v,
            "HMAC-SHA256 Credential=AKID/20250314/cn-beijing/qel/request, "
            "SignedHeaders=host;x-date;x-pav-meta-color, "
            "Signature=e7dc40b5b80024f30c1545d929b857c49c78e46125d814da4a805afe910f3905");
}

TEST(PavAuth, CanonicalRequestParts) {
  // Method, date and payload hash are fixed here, so each check varies just the URL, the path or
  // the headers.
  auto canon = [](std::string url, std::string path, auth::HeaderEntries h = {}) {
    return auth::build_canonical_request("GET", url, path, "20240102T030405Z", h, "PH");
  };
  // URI: empty path, spaces and "%", slashes kept.
  EXPECT_EQ(canon("http://h/", "").canonical_request.substr(0, 6), "GET\n/\n");
  // The path is taken as unencoded text, so a bare percent sign becomes %25 and the slashes stay
  // as separators.
  EXPECT_NE(canon("http://h/", "/a b/c%").canonical_request.find("\n/a%20b/c%25\n"),
            std::string::npos);
  // Query table.
  struct Q {
    const char* query;
    // The expected query line. Pairs are sorted by name and then value, so b=2&a=1&a=0 gives
    // a=0&a=1&b=2. An empty pair is dropped and a name without a value gets an equals sign. A plus
    // is read as a space and written as %20. The broken escape %zz stays text, with its percent
    // sign encoded, and the fragment is cut off.
    const char* canonical;
  } queries[] = {{"b=2&a=1&a=0", "a=0&a=1&b=2"}, {"x&&y=", "x=&y="},
                 {"k=a+b%2Fc", "k=a%20b%2Fc"},   {"k=%zz", "k=%25zz"},
                 {"a=1#frag=2", "a=1"},          {"=v", "=v"}};
  for (const auto& q : queries) {
    auto c = canon(std::string("http://h/p?") + q.query, "/p").canonical_request;
    // Finds the start of the third line, which holds the query. In "GET\n/p\n..." the line feeds
    // are at 3 and 6, so the query starts at 7.
    auto lines_start = c.find('\n', c.find('\n') + 1) + 1;
    EXPECT_EQ(c.substr(lines_start, c.find('\n', lines_start) - lines_start), q.canonical)
        << q.query;
  }
  // Header selection and normalisation; host from the URL; duplicates kept in order.
  auto c = canon("http://h:8443/p", "/p",
                 {{"X-Pav-Meta-A", "  a   b "},
                  {"content-type", "x"},
                  {"x-pavx", "y"},
                  {"x-pav-m", "1"},
                  {"x-pav-m", "2"}});
  // Host and x-date were not passed in: they come from the URL, with its port, and from the date
  // argument. x-pavx is left out, as the prefix needs its second dash, and so is content-type.
  // Names are put in lower case, and "  a   b " becomes "a b".
  EXPECT_NE(c.canonical_request.find(
                "host:h:8443\nx-date:20240102T030405Z\nx-pav-m:1\nx-pav-m:2\nx-pav-meta-a:a b\n\n"),
            std::string::npos)
      << c.canonical_request;
  // A header given twice is also named twice, in step with the header lines.
  EXPECT_EQ(c.signed_headers, "host;x-date;x-pav-m;x-pav-m;x-pav-meta-a");
  // The token header is signed although it does not start with x-pav-.
  EXPECT_EQ(canon("http://h/", "/", {{"x-security-token", "t"}}).signed_headers,
            "host;x-date;x-security-token");
  EXPECT_EQ(c.short_date, "20240102");
  EXPECT_EQ(c.canonical_request.back(), 'H');  // no final line feed
}

TEST(PavAuth, EncodingAndDates) {
  // Encoding works on UTF-8 bytes, so the accented letter becomes two escapes, C3 and A9. The flag
  // decides whether a slash is encoded, as the next check shows.
  EXPECT_EQ(auth::uri_encode("a/b c~%é", false), "a/b%20c~%25%C3%A9");
  EXPECT_EQ(auth::uri_encode("a/b", true), "a%2Fb");
  // A percent sign without two hex digits after it is kept as it stands.
  EXPECT_EQ(auth::url_decode("a+b%2fc%"), "a b/c%");
  // A decoded byte that is not valid UTF-8 becomes the replacement character U+FFFD, whose bytes
  // are EF BF BD.
  EXPECT_EQ(auth::url_decode("%ff"), "\xEF\xBF\xBD");
  EXPECT_EQ(auth::format_x_date(*qp::UtcDateTime::from_civil(2024, 1, 2, 3, 4, 5)),
            "20240102T030405Z");
  auto key = auth::derive_signing_key("SECRET", "20240102", "r", "qel");
  // Checks the size alone: 32 key bytes make 64 hex digits. The known answer above covers the
  // value.
  EXPECT_EQ(qp::hex_encode(qp::ByteSpan(key.data(), key.size())).size(), 64u);
}

// ---------------------------------------------------------------- settings

TEST(PavConfig, DefaultsAndUserAgents) {
  // A default-constructed config, without the builder, so these values come from the struct
  // itself.
  ClientConfig d;
  EXPECT_EQ(d.request_timeout, 60s);
  EXPECT_EQ(d.connect_timeout, 10s);
  EXPECT_EQ(d.retry.base_delay, 100ms);
  EXPECT_EQ(d.retry.max_delay, 30s);
  EXPECT_EQ(d.retry.max_retries, 3u);
  EXPECT_EQ(d.pool_max_idle_per_host, 1024u);
  EXPECT_TRUE(d.verify_tls && d.apply_credentials && d.enable_crc64_check && d.auto_content_type &&
              d.async_file_read);
  EXPECT_EQ(d.region, "cn-beijing");

  const std::string base = "orb-pav-sdk/2.0.1 (linux/x86_64)";
  // With no part set, the whole suffix after the dashes is left out.
  EXPECT_EQ(ClientConfigBuilder().build().user_agent, base);
  // As soon as one part is set, the missing ones are filled with UNDEFINED, so that product,
  // module and version keep their places.
  EXPECT_EQ(ClientConfigBuilder().user_agent_module("m").build().user_agent,
            base + " -- UNDEFINED/m/UNDEFINED");
  EXPECT_EQ(ClientConfigBuilder().add_user_agent_kv("a", "1").build().user_agent,
            base + " -- UNDEFINED/UNDEFINED/UNDEFINED(a/1)");
  // The pairs are sorted by key, and a repeated key keeps its last value: b=2, a=1, b=3 comes out
  // as a/1;b/3.
  EXPECT_EQ(ClientConfigBuilder()
                .user_agent_product("tarnel")
                .user_agent_module("nativeclient")
                .user_agent_version("1.1.20")
                .add_user_agent_kv("b", "2")
                .add_user_agent_kv("a", "1")
                .add_user_agent_kv("b", "3")
                .build()
                .user_agent,
            base + " -- tarnel/nativeclient/1.1.20(a/1;b/3)");
  // A complete user agent given by the caller wins over the assembled one, even though a product
  // is set after it.
  EXPECT_EQ(ClientConfigBuilder().user_agent("mine/1").user_agent_product("p").build().user_agent,
            "mine/1");
}

TEST(PavConfig, BackOff) {
  // The delay is the base doubled once per attempt and cut at the maximum. Attempt 8 gives 100 ms
  // * 256 = 25600 ms; attempt 9 would give 51200 ms and is cut to 30 s. The last two rows check
  // that huge attempt numbers reach the cap and do not overflow.
  RetryConfig r;
  std::pair<std::uint32_t, std::chrono::nanoseconds> cases[] = {
      {0, 100ms},   {1, 200ms}, {2, 400ms}, {3, 800ms},
      {8, 25600ms}, {9, 30s},   {32, 30s},  {4000000000u, 30s}};
  for (auto [n, d] : cases) EXPECT_EQ(r.delay_for_attempt(n), d) << n;
  // A base of 100 years is about 3.15e18 ns, while the type ends near 9.22e18, so the second
  // doubling already overflows. The result has to stop at the maximum; a wrapped value could be
  // negative.
  RetryConfig huge{std::chrono::nanoseconds(std::chrono::hours(24 * 365 * 100)),
                   std::chrono::nanoseconds::max(), 3};
  EXPECT_EQ(huge.delay_for_attempt(40), std::chrono::nanoseconds::max());
}

// ---------------------------------------------------------------- errors

TEST(PavErrors, RetryClassesAndTexts) {
  auto api = [](std::optional<std::uint16_t> st) {
    PavError e;
    e.status = st;
    return Error(Error::Api{e});
  };
  // The retryable statuses are a list and not a range: 501 and 504 are 5xx answers too, yet they
  // are not in it.
  for (int s : {500, 502, 503, 429, 408}) EXPECT_TRUE(api(s).is_retryable()) << s;
  for (int s : {501, 504, 404, 400}) EXPECT_FALSE(api(s).is_retryable()) << s;
  EXPECT_FALSE(api(std::nullopt).is_retryable());
  EXPECT_FALSE(Error::invalid_response("x").is_retryable());
  EXPECT_FALSE(Error::client("x").is_retryable());
  EXPECT_TRUE(Error::http({qp::HttpErrorKind::Timeout, "timed out"}, true, false).is_retryable());
  EXPECT_TRUE(Error::http({qp::HttpErrorKind::Connect, "refused"}, true, false).is_retryable());
  EXPECT_FALSE(Error::http({qp::HttpErrorKind::Transport, "reset"}, false, true).is_retryable());

  // The two flags passed here come back in the text as request:true and body:false, while timeout
  // and connect follow from the error kind.
  Error one = Error::http({qp::HttpErrorKind::Timeout, "timed out"}, true, false);
  EXPECT_EQ(
      one.detailed_message(),
      "http error: timed out; http_engine={timeout:true, connect:false, request:true, body:false, "
      "status:None}; source_chain=timed out");
  // With nine causes the chain has ten links. The text shows the first eight, e and c1 to c7, and
  // puts dots for the rest.
  auto nine = Error::http({qp::HttpErrorKind::Transport, "e"}, false, true);
  std::get<Error::Http>(nine.kind()).causes = {"c1", "c2", "c3", "c4", "c5",
                                               "c6", "c7", "c8", "c9"};
  EXPECT_TRUE(nine.detailed_message().ends_with(
      "source_chain=e <- c1 <- c2 <- c3 <- c4 <- c5 <- c6 <- c7 <- ..."));
  // The wrapped error appears with its full details after "source=", whereas to_string below gives
  // just its short text.
  Error max(Error::MaxRetriesExceeded{4, std::make_shared<const Error>(one)});
  EXPECT_NE(
      max.detailed_message().find("; source=http error: timed out; http_engine={timeout:true"),
      std::string::npos);
  EXPECT_EQ(max.to_string(), "max retries exceeded (4 attempts): http error: timed out");
}

TEST(PavErrors, ErrorBodies) {
  qp::HttpHeaders headers = {{"x-pav-request-id", "r2"}, {"x-other", "1"}};
  // Meant for statuses that must fail, since it goes on to read the error; the 2xx checks below
  // call check_status themselves.
  auto api = [&](std::string body, std::uint16_t status = 404) {
    auto r = Client::check_status(status, headers, body);
    EXPECT_FALSE(r.has_value());
    return std::get<Error::Api>(r.error().kind()).error;
  };
  // The body names its own request id, r1, which wins over the r2 of the header.
  EXPECT_EQ(Error(Error::Api{api(R"({"Error":{"Code":"C","Message":"M","RequestId":"r1"}})")})
                .to_string(),
            "pav server error: [C] M (request_id=r1) (status=404)");
  // Lower-case names are accepted as well. This body has no request id, so the one from the header
  // is used.
  auto lower = api(R"({"error":{"code":"C","message":"M"}})");
  EXPECT_EQ(lower.request_id, "r2");
  EXPECT_EQ(lower.headers.at("x-other"), "1");
  auto bare = api(R"({"Code":"C","Message":"M"})");
  EXPECT_EQ(bare.code + bare.message, "CM");
  // A null envelope counts as absent and the fields are read from the top level. The message
  // missing there stays empty and is not replaced by the raw body.
  auto null_env = api(R"({"Error":null,"Code":"C"})");
  EXPECT_EQ(null_env.code, "C");
  EXPECT_EQ(null_env.message, "");
  // Both spellings name the same field, so this is a duplicate and the body does not count as an
  // error document. The raw text then becomes the message under UnknownError.
  auto dup = api(R"({"Code":"C","code":"D"})");
  EXPECT_EQ(dup.code, "UnknownError");
  EXPECT_EQ(dup.message, R"({"Code":"C","code":"D"})");
  // A code of the wrong type leaves the code empty, but the envelope is still recognised, so
  // UnknownError is not used here.
  auto numeric = api(R"({"Error":{"Code":5}})");
  EXPECT_EQ(numeric.code, "");
  EXPECT_EQ(api("").code, "UnknownError");
  EXPECT_EQ(api("").message, "");
  // The raw body used as a message is cut at 16384 bytes and marked, which bounds what ends up in
  // logs.
  auto big = api(std::string(20000, 'x'));
  EXPECT_EQ(big.message, std::string(16384, 'x') + "...(truncated)");
  // For a 2xx status the body is not looked at, so even junk passes; reading it is left to a later
  // step.
  EXPECT_TRUE(Client::check_status(200, headers, "junk").has_value());
  EXPECT_TRUE(Client::check_status(299, headers, "junk").has_value());
  // A 3xx passes for nothing: its body is a page, not an error document.
  for (std::uint16_t status : {300, 302, 304, 399}) {
    // This body would give code C under a 404. Here it is ignored, while the request id is still
    // taken from the header.
    auto moved = api(R"({"Code":"C","Message":"M"})", status);
    EXPECT_EQ(moved.code, "UnknownError");
    EXPECT_EQ(moved.message, fmt::format("unexpected status code: {}", status));
    EXPECT_EQ(moved.request_id, "r2");
  }
}

TEST(PavErrors, PreviewAndResponseInfo) {
  // Exactly 16384 bytes pass unmarked; one byte more is cut and gets the mark.
  EXPECT_EQ(body_preview(std::string(16384, 'a')), std::string(16384, 'a'));
  EXPECT_TRUE(body_preview(std::string(16385, 'a')).ends_with("...(truncated)"));
  // A character cut by the limit becomes one replacement character.
  EXPECT_EQ(body_preview(std::string(16383, 'a') + "\xC3\xA9").substr(16383),
            "\xEF\xBF\xBD...(truncated)");

  // The x-pav-request-id header wins by being present, even with an empty value, as the last row
  // shows; x-request-id is used when it is absent.
  struct Case {
    qp::HttpHeaders h;
    std::string id;
  } cases[] = {{{{"x-request-id", "b"}}, "b"},
               {{{"x-request-id", "b"}, {"x-pav-request-id", "a"}}, "a"},
               {{{"x-pav-request-id", ""}, {"x-request-id", "b"}}, ""}};
  for (const auto& c : cases) EXPECT_EQ(Client::build_response_info(200, c.h).request_id, c.id);
  auto info =
      Client::build_response_info(200, {{"x-pav-version-id", "1"}, {"x-pav-version-id", "2"}});
  // Of a repeated header the last value is kept.
  EXPECT_EQ(info.header("x-pav-version-id"), "2");
  // The lookup compares names exactly as they are stored, so callers have to ask in lower case.
  EXPECT_EQ(info.header("X-Pav-Version-Id"), std::nullopt);
  // Case and surrounding blanks are ignored, but the word itself has to match: "succeeded" is
  // refused, and the error quotes the status.
  EXPECT_TRUE(ensure_copy_file_success(" SUCCESS \t").has_value());
  EXPECT_EQ(ensure_copy_file_success("succeeded").error().to_string(),
            "invalid response: copy_file response status is not Success: succeeded");
  EXPECT_EQ(ensure_copy_file_success("").error().to_string(),
            "invalid response: copy_file response status is not Success: ");
  UploadPartCopyOutput blank;
  // An ETag made of blanks counts as missing.
  blank.etag = "  ";
  EXPECT_EQ(validate_response(blank).error().to_string(),
            "invalid response: upload_part_copy response missing ETag");
}

// ---------------------------------------------------------------- bodies and limiter

namespace {
std::vector<qp::Bytes> bufs(std::initializer_list<const char*> l) {
  std::vector<qp::Bytes> v;
  for (auto s : l) v.push_back(qp::Bytes::copy_from(std::string_view(s)));
  return v;
}

// Sends a body through an HTTP body source and returns what it produced.
std::string pull(std::shared_ptr<qp::HttpBodySource> src) {
  // The coroutine lambda takes the source as a parameter and captures nothing. Parameters are kept
  // in the coroutine frame, while captures would live in the lambda object, which may be gone
  // before the coroutine ends.
  return run([](std::shared_ptr<qp::HttpBodySource> s) -> asio::awaitable<std::string> {
    std::string out;
    for (;;) {
      auto c = co_await s->next();
      // An error and the end of the body both stop the loop, so the caller sees the bytes that
      // came before and not why it ended.
      if (!c || !*c) co_return out;
      out.append((*c)->view());
    }
  }(std::move(src)));
}
}  // namespace

TEST(PavBody, CutsAndChecksums) {
  auto rt = pav_test::test_runtime();
  struct Case {
    Body body;
    // The number of bytes to send; nullopt sends the whole body.
    std::optional<std::uint64_t> length;
    std::string sent;
  };
  std::vector<Case> cases;
  cases.push_back({Body::bytes(qp::Bytes::copy_from(std::string_view("0123456789"))), 4, "0123"});
  // The cut at 5 falls inside the second buffer: "abc" goes whole, then "de", and the third buffer
  // is not sent.
  cases.push_back({Body::bytes_list(bufs({"abc", "def", "ghi"})), 5, "abcde"});
  cases.push_back({Body::bytes_list(bufs({"abc", "def"})), std::nullopt, "abcdef"});
  cases.push_back({Body::bytes(qp::Bytes()), std::nullopt, ""});
  for (auto& c : cases) {
    auto cell = std::make_shared<Crc64Cell>();
    // A starting value that must not survive: the checksum compared below is that of the sent
    // bytes alone, also for the empty body.
    cell->value = 77;
    auto src = run(to_http_body(c.body, c.length, nullptr, cell, true, rt));
    ASSERT_TRUE(src.has_value());
    EXPECT_EQ(pull(*src), c.sent);
    EXPECT_EQ(cell->get(), qp::crc64(c.sent)) << c.sent;
    // The body is not consumed: a second attempt sends the same bytes.
    auto again = run(to_http_body(c.body, c.length, nullptr, nullptr, true, rt));
    EXPECT_EQ(pull(*again), c.sent);
  }
  // A stream is cut at the declared length and still drained to its end.
  std::vector<ChunkItem> items;
  // Three chunks of 50 bytes and then an error. With a declared length of 100, the chunks of a and
  // b fill it exactly and the rest lies past the cut.
  for (int i = 0; i < 3; ++i)
    items.emplace_back(std::optional<qp::Bytes>(qp::Bytes::copy_from(std::string(50, 'a' + i))));
  items.emplace_back(std::unexpected(IoError{IoErrorKind::Other, "late error"}));
  auto s = chunks_stream(std::move(items));
  auto* raw = s.get();
  (void)raw;
  auto cell = std::make_shared<Crc64Cell>();
  // This call takes the body over, as a stream can be read just once; to_http_body above leaves
  // its body usable for another attempt.
  auto src = run(into_http_body(Body::stream(std::move(s)), 100, nullptr, cell, rt));
  std::string sent = pull(*src);
  EXPECT_EQ(sent, std::string(50, 'a') + std::string(50, 'b'));
  // The checksum stops at the cut as well: the 50 drained bytes of c are not part of it.
  EXPECT_EQ(cell->get(), qp::crc64(sent));
}

TEST(PavBody, FilesAndLengths) {
  auto rt = pav_test::test_runtime();
  std::string path = ::testing::TempDir() + "pav_body_file.bin";
  {
    // The stream lives in its own scope, so the file is flushed and closed before it is read.
    std::ofstream f(path, std::ios::binary);
    f << std::string(200000, 'z');
  }
  for (bool async_mode : {false, true}) {
    // With UINT64_MAX as the piece limit, the reader's own size of 65536 applies: 3 * 65536 =
    // 196608, which leaves 3392 of the 200000 bytes. Both read modes must cut alike.
    auto st = run(open_file_upload_stream(path, UINT64_MAX, async_mode, rt));
    ASSERT_TRUE(st.has_value());
    std::vector<std::size_t> sizes;
    auto [bytes, err] = drain(**st, &sizes);
    EXPECT_EQ(err, "");
    EXPECT_EQ(sizes, (std::vector<std::size_t>{65536, 65536, 65536, 3392}));
  }
  EXPECT_EQ(run(Body::file(path).content_length(rt)), 200000u);
  // For a missing file the length is unknown, not an error; the failure shows up when the body is
  // prepared, as checked below.
  EXPECT_EQ(run(Body::file(path + ".missing").content_length(rt)), std::nullopt);
  EXPECT_EQ(run(Body::bytes_list(bufs({"ab", "c"})).content_length(rt)), 3u);
  auto missing =
      run(to_http_body(Body::file(path + ".missing"), std::nullopt, nullptr, nullptr, false, rt));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, IoErrorKind::NotFound);
  // The declared length cuts a file as it cuts buffers: 10 of 200000 bytes are sent.
  auto limited = run(to_http_body(Body::file(path), 10, nullptr, nullptr, true, rt));
  EXPECT_EQ(pull(*limited), std::string(10, 'z'));
  std::remove(path.c_str());
}

TEST(PavRateLimiter, Arithmetic) {
  // The first argument is the capacity and the second the rate. A capacity below the rate,
  // negative or just small, is raised to it, so the bucket can hold at least one second's worth.
  EXPECT_EQ(RateLimiter(-5, 100).capacity(), 100u);
  EXPECT_EQ(RateLimiter(-5, 100).rate(), 100u);
  EXPECT_EQ(RateLimiter(10, 100).capacity(), 100u);
  // A rate of zero turns the limiter off: pieces have no size limit, and 1 << 30 bytes are granted
  // without a wait although the capacity given was 500.
  RateLimiter off(500, 0);
  EXPECT_EQ(off.max_chunk_size(), UINT64_MAX);
  EXPECT_EQ(off.acquire(1 << 30), std::nullopt);

  // Worked example: capacity = rate = 1000.
  auto t0 = std::chrono::steady_clock::now();
  // The time is passed in, so the test can move the clock without sleeping.
  RateLimiter l(1000, 1000, t0);
  l.acquire_at(0, t0);  // n = 0: nothing changes
  // The bucket starts empty and this attempt adds one token, so 999 are short, which takes 999 ms
  // at 1000 per second. A refused request takes nothing, and the one token stays, as the next
  // check shows.
  EXPECT_EQ(l.acquire_at(1000, t0), std::optional(std::chrono::milliseconds(999)));
  EXPECT_EQ(l.tokens(), 1u);
  // After 999 ms the refill brings the bucket to 1000, which covers the request and leaves
  // nothing.
  EXPECT_EQ(l.acquire_at(1000, t0 + 999ms), std::nullopt);
  EXPECT_EQ(l.tokens(), 0u);
  // One token short waits 10 ms at rate 1000, 20 ms at rate 50.
  EXPECT_EQ(l.acquire_at(2, t0 + 999ms), std::optional(std::chrono::milliseconds(10)));
  auto t1 = std::chrono::steady_clock::now();
  // One missing token at rate 1000 would need just 1 ms, so the 10 ms above is a floor on the
  // wait. At rate 50 one token takes 1000 / 50 = 20 ms, which is above the floor and returned
  // unchanged.
  RateLimiter slow(50, 50, t1);
  slow.acquire_at(50, t1);  // banks 1 token
  EXPECT_EQ(slow.acquire_at(3, t1),
            std::optional(std::chrono::milliseconds(20)));  // 2 available, 1 short
  // Two acquisitions in the same millisecond each add one token.
  auto t2 = std::chrono::steady_clock::now();
  RateLimiter plus(1000, 1000, t2);
  // The bucket is empty at first, so the token added by the attempt itself is what grants it; the
  // second attempt repeats this with no time passed.
  EXPECT_EQ(plus.acquire_at(1, t2), std::nullopt);
  EXPECT_EQ(plus.acquire_at(1, t2), std::nullopt);
  EXPECT_EQ(plus.tokens(), 0u);
}

TEST(PavRateLimiter, StreamPieces) {
  // Pieces of at most the capacity, each granted first (about 2.5 s at 1000 B/s).
  auto limiter = RateLimiter::create(1000, 1000);
  auto start = std::chrono::steady_clock::now();
  std::vector<ChunkItem> items;
  items.emplace_back(std::optional<qp::Bytes>(qp::Bytes::copy_from(std::string(2500, 'x'))));
  // An empty chunk in the middle must neither end the stream nor appear as a piece of size 0.
  items.emplace_back(std::optional<qp::Bytes>(qp::Bytes()));
  items.emplace_back(std::optional<qp::Bytes>(qp::Bytes::copy_from(std::string(10, 'y'))));
  RateLimitedStream s(chunks_stream(std::move(items)), limiter);
  std::vector<std::size_t> sizes;
  auto [bytes, err] = drain(s, &sizes);
  // The 2500 bytes are cut into 1000, 1000 and 500. The next chunk is not joined to the 500,
  // although both would fit into one piece.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1000, 1000, 500, 10}));
  EXPECT_EQ(err, "");
  // Starting from an empty bucket, 2510 bytes need about 2.5 s. The bound sits a little lower to
  // allow for rounding, and there is no upper bound because a busy machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2400ms);
}

// ---------------------------------------------------------------- names, paths, types

TEST(PavDns, ShuffleKeepsFamilies) {
  auto a = asio::ip::make_address("10.0.0.1"), b = asio::ip::make_address("10.0.0.2");
  auto c = asio::ip::make_address("10.0.0.3");
  auto x = asio::ip::make_address("::1"), y = asio::ip::make_address("::2");
  // The families alternate, so a shuffle that mixed them would show up at some position.
  std::vector<asio::ip::address> in = {a, x, b, y, c};
  std::set<std::vector<asio::ip::address>> seen;
  // Fixed seeds make the outcome repeatable from run to run.
  for (std::uint64_t seed = 0; seed < 64; ++seed) {
    auto out = shuffle_by_family(in, seed);
    ASSERT_EQ(out.size(), in.size());
    // Each position must keep its family, so addresses may trade places only within their own.
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].is_v4(), in[i].is_v4());
    seen.insert(out);
  }
  // Three IPv4 addresses have 6 orders and two IPv6 addresses have 2, which makes 12 together.
  // More than 6 different results cannot come from the IPv4 addresses alone.
  EXPECT_GT(seen.size(), 6u);  // both families actually move
  // SipHash-1-3 reference vector (key 00..0f, empty message).
  EXPECT_EQ(siphash13(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, ""), 0xabac0158050fc4dcull);
  // A resolution counts even with a single address.
  ShufflingDnsResolver r(pav_test::test_runtime());
  auto before = dns_shuffle_counter().load();
  auto got = run(r.resolve("localhost"));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_FALSE(got->empty());
  // Exactly one more, which holds only while nothing else in the process resolves a name in
  // between.
  EXPECT_EQ(dns_shuffle_counter().load(), before + 1);
}

TEST(PavPaths, EncodingAndDotSegments) {
  struct Case {
    const char* path;
    // Added after the path has been encoded, so its colon stays. A colon in the path itself
    // becomes %3A, which keeps a file named "x:rename" apart from the rename action on a file
    // named "x".
    const char* suffix;
    // In the instance and space ids a slash is encoded, as each must stay one segment; in the file
    // path it is a separator and is kept.
    const char* text;
  } cases[] = {
      {"a/b.txt", ":rename", "/v1/instances/i%2F1/spaces/s%201/files/a/b.txt:rename"},
      {"x:rename", "", "/v1/instances/i%2F1/spaces/s%201/files/x%3Arename"},
      {"q?x#y%z\\w", "", "/v1/instances/i%2F1/spaces/s%201/files/q%3Fx%23y%25z%5Cw"},
      {"dir/", "", "/v1/instances/i%2F1/spaces/s%201/files/dir/"},
      {"..a/.b", "", "/v1/instances/i%2F1/spaces/s%201/files/..a/.b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_path_text("i/1", "s 1", c.path, c.suffix).value(), c.text);
  // A segment that is exactly one or two dots is refused wherever it stands, since URL handling
  // may resolve it and lead to another resource. Names that merely begin with dots, such as
  // "..a/.b" above, pass.
  for (const char* bad : {".", "..", "a/../b", "a/./b", "a/.."}) {
    auto r = file_path_text("i", "s", bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(std::holds_alternative<Error::Client>(r.error().kind()));
  }
  // The ids are checked too: here the two dots are the instance id.
  EXPECT_FALSE(folder_path_text("..", "s", "f").has_value());
}

TEST(PavContentType, Table) {
  // The extension is compared without regard to case and is looked for in the last path segment,
  // so the dot in "d.x/noext" does not count. A leading dot, as in ".bashrc", starts a name and
  // not an extension. nullopt means that no type is guessed.
  std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a/b.JPG", "image/jpeg"},
      {".bashrc", std::nullopt},
      {"x.TXT", "text/plain"},
      {"y.in", "text/plain"},
      {"noext", std::nullopt},
      {"d.x/noext", std::nullopt},
      {"p.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"z.tif", "image/tiff"},
      {"w.mkv", "video/x-matroska"}};
  for (const auto& [p, t] : cases) EXPECT_EQ(recognize_content_type(p), t) << p;
}

// ---------------------------------------------------------------- JSON records

TEST(PavRecords, ReadingRules) {
  auto list = [](std::string_view body) { return json::read_document<ListFilesOutput>(body); };
  // For bodies that must fail, as it reads the error without a check.
  auto e = [&](std::string_view body) { return list(body).error().message; };
  // No field of the listing itself is required; absent ones take their defaults.
  EXPECT_TRUE(list("{}").has_value());
  EXPECT_FALSE(list("{}")->is_truncated);
  EXPECT_TRUE(e(R"({"Prefix":"a","Prefix":"b"})").starts_with("duplicate field `Prefix`"));
  // The null is refused when the first value is read, before the second key could be reported as a
  // duplicate.
  EXPECT_TRUE(e(R"({"Prefix":null,"Prefix":"b"})").starts_with("invalid type: null"));
  EXPECT_TRUE(e(R"({"Files":[{"Size":1}]})").starts_with("missing field `FilePath`"));
  EXPECT_TRUE(e(R"({"Files":null})").starts_with("invalid type: null"));
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold.
  EXPECT_TRUE(e(R"({"MaxKeys":2147483648})").find("i32") != std::string::npos);
  EXPECT_TRUE(e(R"({"IsTruncated":null})").starts_with("invalid type: null"));
  EXPECT_TRUE(e(R"({} x)").starts_with("trailing characters"));
  auto files = list(R"({"Files":[{"FilePath":"a","HashCrc64Ecma":18446744073709551615,"Meta":null,
      "Unknown":{"deep":[[[{"x":1}]]]}}],"Folders":[{"Folder":"d/","UpdatedAt":5}]})");
  ASSERT_TRUE(files.has_value()) << files.error().message;
  // The largest unsigned 64-bit value must come through exactly; reading it by way of a double
  // would round it.
  EXPECT_EQ(files->files[0].hash_crc64_ecma, UINT64_MAX);
  EXPECT_TRUE(files->files[0].meta.empty());
  EXPECT_EQ(files->folders[0].folder, "d/");
  // Types are not converted: a number in quotes, a negative checksum, a time with a fraction and a
  // numeric metadata value are all refused.
  for (auto bad : {R"({"Files":[{"FilePath":"a","HashCrc64Ecma":"12"}]})",
                   R"({"Files":[{"FilePath":"a","HashCrc64Ecma":-1}]})",
                   R"({"Files":[{"FilePath":"a","UpdatedAt":1.0}]})",
                   R"({"Files":[{"FilePath":"a","Meta":{"k":1}}]})"})
    EXPECT_FALSE(list(bad).has_value()) << bad;
  // A size is a number of bytes: "Size" of a file, a write or a completion is never negative.
  EXPECT_TRUE(e(R"({"Files":[{"FilePath":"a","Size":-1}]})")
                  .starts_with("invalid value: integer `-1`, expected a non-negative size"));
  EXPECT_FALSE(json::read_document<PutFileOutput>(R"({"FilePath":"a","Size":-5})").has_value());
  EXPECT_FALSE(json::read_document<CompleteMultipartUploadOutput>(
                   R"({"FilePath":"a","Size":-9223372036854775808})")
                   .has_value());
  // Zero is a valid size, so an empty file can be listed.
  EXPECT_EQ(json::read_document<FileInfo>(R"({"FilePath":"a","Size":0})")->size, 0);
  // Inside a free map a repeated key is no error and the last value stays, unlike the named fields
  // of a record.
  auto meta = json::read_document<FileInfo>(R"({"FilePath":"a","Meta":{"k":"1","k":"2"}})");
  EXPECT_EQ(meta->meta.at("k"), "2");
  std::string deep = std::string(127, '[') + std::string(127, ']');
  // The outer object counts as a level: with 126 arrays there are 127 levels, which pass, and with
  // 127 arrays there are 128, which fail. The limit holds although X is an unknown field whose
  // value is skipped.
  EXPECT_TRUE(list("{\"X\":" + std::string(126, '[') + std::string(126, ']') + "}").has_value());
  EXPECT_TRUE(e("{\"X\":" + deep + "}").starts_with("recursion limit exceeded"));

  // Keys spelled exactly: "Etag" here, "ETag" elsewhere.
  auto complete =
      json::read_document<CompleteMultipartUploadOutput>(R"({"FilePath":"f","ETag":"x"})");
  // The differently spelled key is skipped as unknown, and the missing one is no error, so the
  // field is left empty.
  EXPECT_EQ(complete->etag, "");
  EXPECT_TRUE(json::read_document<InitiateMultipartUploadOutput>(R"({"FilePath":"f"})")
                  .error()
                  .message.starts_with("missing field `UploadId`"));
  EXPECT_TRUE(json::read_document<SetMetaOutput>("{}").error().message.starts_with(
      "missing field `FilePath`"));
  // Unlike the two records above, this one has no required field.
  EXPECT_TRUE(json::read_document<RenameFileOutput>("{}").has_value());
  EXPECT_EQ(json::read_document<CopyFileOutput>(R"({"CopyToInstanceId":"i","Status":"Success"})")
                ->copy_to_instance_id,
            "i");
}

TEST(PavRecords, Spaces) {
  auto get = [](std::string_view body) { return json::read_document<GetSpaceOutput>(body); };
  EXPECT_TRUE(get("{}").error().message.starts_with("missing field `Space`"));
  EXPECT_FALSE(get(R"({"Space":null})").has_value());
  // "Index" is read as another name for SpaceIndex and fills the same member.
  auto idx = get(R"({"Space":{"Index":{"IndexEnabled":true}}})");
  ASSERT_TRUE(idx.has_value());
  EXPECT_TRUE(idx->space.space_index->index_enabled);
  EXPECT_FALSE(idx->space.space_index->metadata_configuration);
  // Two names for one field, so giving both counts as a duplicate.
  EXPECT_TRUE(get(R"({"Space":{"Index":{},"SpaceIndex":{}}})")
                  .error()
                  .message.starts_with("duplicate field `SpaceIndex`"));
  // Search keeps free-form content: of the repeated key "a" the last value, 1.5, stays, and with
  // "c" that makes two fields.
  auto search = get(
      R"({"Space":{"Search":{"a":[{"b":null}],"a":1.5,"c":{}},"Meta":null,"Quota":{"Quota":"10"}}})");
  ASSERT_TRUE(search.has_value()) << search.error().message;
  EXPECT_EQ(search->space.search->fields.size(), 2u);
  EXPECT_EQ(std::get<double>(search->space.search->fields.at("a").v), 1.5);
  EXPECT_EQ(search->space.quota->quota, "10");
  // An empty object is present but has no fields; null, checked next, means that there is no
  // search part at all.
  EXPECT_TRUE(get(R"({"Space":{"Search":{}}})")->space.search.has_value());
  EXPECT_FALSE(get(R"({"Space":{"Search":null}})")->space.search.has_value());
  // Among these rows, 9223372036854775808 is 2^63, one past the signed 64-bit range. Null is
  // refused for the key list and for OwnerId, although Search and Meta accept it.
  for (auto bad :
       {R"({"Space":{"Quota":{"StorageSizeQuota":10}}})", R"({"Space":{"CreatedAt":"1"}})",
        R"({"Space":{"CreatedAt":9223372036854775808}})",
        R"({"Space":{"Index":{"MetadataConfiguration":{"KeyWordsMetadataKeys":null}}}})",
        R"({"Space":{"OwnerId":null}})"})
    EXPECT_FALSE(get(bad).has_value()) << bad;
  auto lst = json::read_document<ListSpacesOutput>("{}");
  EXPECT_TRUE(lst->spaces.empty() && lst->next_marker.empty() && !lst->is_truncated);
  EXPECT_FALSE(json::read_document<ListSpacesOutput>(R"({"NextMarker":null})").has_value());
  // A blank text is not a document, so it fails where an empty object passes.
  EXPECT_FALSE(json::read_document<ListSpacesOutput>(" ").has_value());
}

TEST(PavRecords, RequestBodiesAndQueries) {
  InitiateMultipartUploadInput init;
  EXPECT_EQ(to_json(init).value(), "{}");
  init.content_type = "";
  init.meta = StringMap{};
  // Unset and empty differ: a field that was set is written even when its value is empty, while
  // unset fields are left out.
  EXPECT_EQ(to_json(init).value(), R"({"ContentType":"","Meta":{}})");
  CompleteMultipartUploadInput done;
  done.upload_id = "u";
  EXPECT_EQ(to_json(done).value(), R"({"UploadId":"u","Parts":[]})");
  // Parts are written as given: not sorted, not stripped of repeats and with no check of the part
  // number. Putting them in order is up to the caller.
  done.parts = {{2, "b"}, {-1, "a"}, {2, "b"}};
  EXPECT_EQ(
      to_json(done).value(),
      R"({"UploadId":"u","Parts":[{"PartNumber":2,"ETag":"b"},{"PartNumber":-1,"ETag":"a"},{"PartNumber":2,"ETag":"b"}]})");
  UploadPartCopyInput copy;
  copy.from_path = "src";
  copy.range = "bytes=0-9";
  EXPECT_EQ(to_json(copy).value(), R"({"FromPath":"src","Range":"bytes=0-9"})");
  copy.range_start = 1;
  copy.range_end = 2;
  // The start and end numbers do not replace the range text; all three are written when all are
  // set.
  EXPECT_EQ(to_json(copy).value(),
            R"({"FromPath":"src","RangeStart":1,"RangeEnd":2,"Range":"bytes=0-9"})");
  // Fields that are not optional are written even at their default values, unlike the optional
  // ones above.
  EXPECT_EQ(to_json(RenameFileInput{}).value(), R"({"NewFilePath":"","ForbidOverwrite":false})");
  EXPECT_EQ(to_json(RenameFolderInput{.new_folder_path = "n"}).value(),
            R"({"NewFolderPath":"n","ForbidOverwrite":false})");
  EXPECT_EQ(to_json(CopyFileInput{}).value(),
            R"({"CopyToSpaceId":"","CopyToPath":"","AutoRename":false})");
  SetMetaInput meta;
  EXPECT_EQ(to_json(meta).value(), "{}");
  meta.modify_time = 5;
  EXPECT_EQ(to_json(meta).value(), R"({"ModifyTime":5})");
  meta = SetMetaInput{};
  meta.content_type = "t";
  meta.meta = StringMap{};
  EXPECT_EQ(to_json(meta).value(), R"({"ContentType":"t","Meta":{}})");

  ListFilesInput lf;
  EXPECT_TRUE(lf.to_query_pairs().empty());
  lf.marker = "m";
  lf.limit = -5;
  lf.prefix = "";
  lf.delimiter = "/";
  // The order of the pairs is fixed by the method and not by the order of assignment. The limit of
  // -5 goes out unchecked, and an empty prefix that was set is still sent.
  EXPECT_EQ(lf.to_query_pairs(),
            (QueryPairs{{"prefix", ""}, {"delimiter", "/"}, {"limit", "-5"}, {"marker", "m"}}));
  ListSpacesInput ls;
  ls.owner_id = "o";
  ls.marker = "";
  ls.limit = -1;
  ls.owner_type = "t";
  // The same rules hold here: a marker that is set but empty is kept, and ownerType comes before
  // ownerId although it was assigned last.
  EXPECT_EQ(ls.to_query_pairs(),
            (QueryPairs{{"limit", "-1"}, {"marker", ""}, {"ownerType", "t"}, {"ownerId", "o"}}));
}
