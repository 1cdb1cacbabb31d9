// Response checking over canned responses: request facts, user metadata, service errors and
// bounded body reading.
#include <gtest/gtest.h>

#include "morv_qel_sdk/internal.hpp"
#include "test_support.hpp"

using namespace morv_qel_sdk;
using morv_test::canned;
using morv_test::run;

namespace {

// An output record that keeps what its parser was handed.
struct Probe {
  RequestInfo info;
  internal::UserMeta meta;
  std::uint8_t dialect = 0;
  std::string request;
  std::string body;
};

}  // namespace

// The specialization has to be visible before check() below instantiates check_and_parse<Probe>,
// and it must sit outside the unnamed namespace, which is why that namespace is closed above and
// reopened after it.
template <>
struct morv_qel_sdk::internal::OutputParser<Probe> {
  static asio::awaitable<Result<Probe>> parse(std::string request, http::Response response,
                                              RequestInfo info, UserMeta meta,
                                              std::uint8_t dialect) {
    // Reading the body here lets a success test cover read_response as well; a read failure
    // becomes the parser's own error, so no half-filled Probe comes back.
    auto body = co_await read_response(std::move(response));
    if (!body) co_return std::unexpected(std::move(body.error()));
    // Aggregate initialization goes by position, so these values must stay in the order in which
    // Probe declares its fields.
    Probe p{std::move(info), std::move(meta), dialect, std::move(request), std::move(*body)};
    co_return p;
  }
};

namespace {

// Blocks until the coroutine finishes. The request text is fixed at "req" so that a test can
// recognise it in Probe::request.
Result<Probe> check(http::Response r, std::uint8_t dialect = 0) {
  return run(internal::check_and_parse<Probe>(std::string("req"), std::move(r), dialect));
}

// The result refers into r, so r must outlive it. ADD_FAILURE does not stop the test, and the
// static empty error gives the caller something valid to compare against when r holds no server
// error.
const QelServerError& server_of(const Result<Probe>& r) {
  static QelServerError none;
  if (r || !r.error().server()) {
    ADD_FAILURE() << "expected a server error";
    return none;
  }
  return *r.error().server();
}

asio::ip::tcp::endpoint ep(const char* addr, unsigned short port) {
  return asio::ip::tcp::endpoint(asio::ip::make_address(addr), port);
}

TEST(CheckAndParse, SuccessHandsFactsToTheParser) {
  // 299 is the highest status still treated as success; the next test shows 300 failing. The two
  // body chunks "o" and "k" add up to the declared length of 2.
  auto r = check(canned(299,
                        {{"X-Qel-Request-Id", "r1"},
                         {"x-qel-request-id", "r2"},
                         {"x-qel-meta-a%20b", "c%2Bd"},
                         {"x-qel-meta-k", "a+b"},
                         {"x-qel-meta-x", "%FF"},
                         {"x-qel-meta-", "empty"},
                         {"x-bin", "caf\xc3\xa9"},
                         {"content-length", "2"}},
                        {"o", "k"}),
                 3);
  // The streamed text is evaluated only when the assertion fails, so error() is never called on a
  // successful result.
  ASSERT_TRUE(r) << r.error().error();
  EXPECT_EQ(r->request, "req");
  EXPECT_EQ(r->dialect, 3);
  EXPECT_EQ(r->body, "ok");
  // Header names are matched without regard to case and the later duplicate wins: r1 under the
  // mixed-case name gives way to r2.
  EXPECT_EQ(r->info.request_id, "r2");
  EXPECT_EQ(r->info.status_code, 299);
  EXPECT_EQ(r->info.header.at("x-qel-request-id"), "r2");
  EXPECT_EQ(r->info.header.at("x-qel-meta-x"), "%FF");
  // A value with non-ASCII bytes keeps its key in the header map but reads as an empty string.
  EXPECT_EQ(r->info.header.at("x-bin"), "");
  // Keys and values are percent-decoded, while a literal plus stays a plus. "%FF" decodes to a
  // byte that is not valid UTF-8, and that entry is absent here although the raw header is kept
  // above. A bare prefix yields an empty key.
  EXPECT_EQ(r->meta, (internal::UserMeta{{"a b", "c+d"}, {"k", "a+b"}, {"", "empty"}}));
}

TEST(CheckAndParse, ServiceErrors) {
  // Differs from v1_int only in Success, false here and 0 there. That alone decides whether the
  // document parses or the answer falls back to the status message.
  const std::string v1 =
      R"({"Success": false, "error": {"code": 7, "message": "denied", "ec": "E1", "request_id": "other"}})";
  struct Case {
    const char* name;
    std::uint16_t status;
    qel_platform::HttpHeaders headers;
    std::vector<std::string> body;
    std::string message;
    std::string code;
    std::string ec;
  };
  auto cl = [](std::size_t n) {
    return std::pair<std::string, std::string>{"content-length", std::to_string(n)};
  };
  const std::string v1_int =
      R"({"Success": 0, "error": {"code": 7, "message": "denied", "ec": "E1", "request_id": "other"}})";
  // An empty expected code marks the fallback, where the body was unread or unusable. A parsed
  // document instead reports the HTTP status as its code, so the V1 case expects "403" and not the
  // 7 in its body. "{}" also counts as parsed: its message is empty, but its code is "400".
  const Case cases[] = {
      {"300 takes the error path", 300, {cl(0)}, {}, "unexpected status code: 300", "", ""},
      {"no length: body unread",
       500,
       {},
       {R"({"error":{"message":"m"}})"},
       "unexpected status code: 500",
       "",
       ""},
      {"V1 document", 403, {cl(v1_int.size())}, {v1_int}, "denied", "403", "E1"},
      {"Success false is not a 32-bit integer",
       403,
       {cl(v1.size())},
       {v1},
       "unexpected status code: 403",
       "",
       ""},
      {"empty object", 400, {cl(2)}, {"{}"}, "", "400", ""},
      {"lower-case success skipped", 400, {cl(16)}, {R"({"success":true})"}, "", "400", ""},
      {"html", 503, {cl(13)}, {"<html></html>"}, "unexpected status code: 503", "", ""},
      {"error null", 400, {cl(14)}, {R"({"error":null})"}, "unexpected status code: 400", "", ""},
      {"fractional code",
       404,
       {cl(24)},
       {R"({"error":{"code":17.5}})"},
       "unexpected status code: 404",
       "",
       ""},
      {"trailing text", 404, {cl(3)}, {"{}x"}, "unexpected status code: 404", "", ""},
      {"short body", 502, {cl(100)}, {"{}"}, "unexpected status code: 502", "", ""},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    // Sent in every case, so the request id is known even without a usable body; in the V1 case it
    // also prevails over the "other" in the document.
    headers.emplace_back("x-qel-request-id", "r2");
    auto r = check(canned(c.status, headers, c.body, std::nullopt, ep("10.0.0.5", 9000)));
    const auto& s = server_of(r);
    EXPECT_EQ(s.message, c.message) << c.name;
    EXPECT_EQ(s.code, c.code) << c.name;
    EXPECT_EQ(s.ec, c.ec) << c.name;
    EXPECT_EQ(s.request_id, "r2") << c.name;
    EXPECT_EQ(s.status_code, c.status) << c.name;
    // The peer address is filled in only when the error document was parsed, hence the test on the
    // expected code.
    EXPECT_EQ(s.host_id, c.code.empty() ? "" : "10.0.0.5:9000") << c.name;
    EXPECT_EQ(s.resource, "") << c.name;
    EXPECT_EQ(s.header.at("x-qel-request-id"), "r2") << c.name;
  }
}

TEST(CheckAndParse, HostIdOfIpv6PeerAndNoPeer) {
  const std::string doc = R"({"error":{"message":"gone"}})";
  // An IPv6 address is bracketed to keep its colons apart from the port.
  auto r = check(canned(404, {{"content-length", std::to_string(doc.size())}}, {doc}, std::nullopt,
                        ep("::1", 80)));
  EXPECT_EQ(server_of(r).host_id, "[::1]:80");
  // Without a peer the host id stays empty, yet the document's message still arrives.
  auto n = check(canned(404, {{"content-length", std::to_string(doc.size())}}, {doc}));
  EXPECT_EQ(server_of(n).host_id, "");
  EXPECT_EQ(server_of(n).message, "gone");
}

Result<std::string> read(http::Response r) { return run(internal::read_response(std::move(r))); }

TEST(ReadResponse, PrematureEndFailureAndLimit) {
  auto early = read(canned(200, {{"content-length", "100"}}, {std::string(40, 'a')}));
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().error(),
            "message: stream read error, cause: premature end, expected 100, actual 40");
  EXPECT_EQ(early.error().client()->cause->kind(), GenericError::Kind::IoError);

  // The chunk "abc" arrives before the failure, but the read yields the error and not the partial
  // text.
  auto failed = read(canned(200, {}, {"abc"}, "connection reset"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error(), "message: stream read error, cause: connection reset");

  // An empty chunk in the middle does not end the body.
  EXPECT_EQ(*read(canned(200, {}, {"ab", "", "c"})), "abc");

  // A body of unknown length beyond the bound fails instead of being cut.
  const std::string mib(1 << 20, 'x');
  // 60 chunks of 1 MiB make 62914560 bytes, above the bound of 52428800.
  std::vector<std::string> sixty(60, mib);
  auto big = read(canned(200, {}, sixty));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().error(),
            "message: response body too large: more than 52428800 bytes of unknown length");
  // 50 * 1048576 is exactly 52428800, so the bound itself is still accepted.
  std::vector<std::string> fifty(50, mib);
  EXPECT_EQ(read(canned(200, {}, fifty))->size(), 52428800u);
  // One byte over the bound with no chunks at all: the error is about size and not a premature
  // end, so the declared length is checked before the body is consumed.
  auto declared = read(canned(200, {{"content-length", "52428801"}}, {}));
  ASSERT_FALSE(declared);
  EXPECT_EQ(declared.error().error(),
            "message: response body too large: 52428801 bytes, max allowed: 52428800 bytes");

  // An error answer too large to read falls back to the status message.
  auto r = check(canned(500, {{"content-length", "60000000"}}, {}));
  EXPECT_EQ(server_of(r).message, "unexpected status code: 500");
}

TEST(ParseJson, WholeTextOnly) {
  // Whitespace after the document is accepted; any other trailing text, like the x below, is a
  // parse error.
  EXPECT_TRUE(internal::parse_json_by_buf<error::V1ErrorResponse>("{} \n\t"));
  auto bad = internal::parse_json_by_buf<error::V1ErrorResponse>("{}x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().client()->message, "parse json error");
  EXPECT_EQ(bad.error().client()->cause->kind(), GenericError::Kind::JsonError);
  EXPECT_NE(bad.error().client()->cause->text().find("trailing characters"), std::string::npos);
  // A repeated known field is rejected rather than letting the last one win, unlike the repeated
  // headers above.
  auto dup = internal::parse_json_by_buf<error::V1ErrorResponse>(R"({"error":{},"error":{}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().client()->cause->text().find("duplicate field `error`"), std::string::npos);
}

TEST(MockTranslator, RefusesToTranslate) {
  // The asynchronous form has to be driven by run(), while trans_sync returns its result directly;
  // both report refusal as an error value.
  auto r = run(internal::MockAsyncInputTranslator::trans<int>(1, "x"));
  EXPECT_EQ(r.error().error(), "message: invoke MockAsyncInputTranslator.trans");
  EXPECT_EQ(internal::MockAsyncInputTranslator::trans_sync<int>().error().error(),
            "message: invoke InputTranslator.trans");
}

}  // namespace
