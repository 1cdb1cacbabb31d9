// The check every back end makes of a GET's answer before its bytes go anywhere: content coding,
// Content-Length against the range, a body of undeclared length held to the range, the status of
// a ranged answer and the ETag of an answer to an If-Match condition.
#include "backends/range_answer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_runtime.hpp"

namespace qelnativeclient_core {
namespace {

// A 206 answer for "bytes=10-14" of a 100-byte object, with the given headers and body pieces.
GetObjectOutput answer(std::vector<std::pair<std::string, std::string>> headers,
                       std::vector<std::string> pieces,
                       std::string content_range = "bytes 10-14/100", std::int64_t status = 206,
                       std::int64_t size = 5) {
  GetObjectOutput out;
  out.result.content_range = std::move(content_range);
  out.result.size = size;
  out.info.status_code = status;
  for (auto& [n, v] : headers) out.info.header.emplace(n, v);
  std::vector<ByteChunk> chunks;
  for (const auto& p : pieces) chunks.push_back(ByteChunk::copy_from(p));
  out.body = std::make_unique<qel_platform::BufferBodySource>(std::move(chunks));
  return out;
}

// What the body yields, in order: each piece, then "<end>" or "<error: text>".
std::vector<std::string> drain(ByteChunkStream& body) {
  return qel_test::run([&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (int i = 0; i < 20; ++i) {
      auto piece = co_await body.next();
      if (!piece) {
        seen.push_back("<error: " + piece.error() + ">");
        break;
      }
      if (!*piece) {
        seen.push_back("<end>");
        break;
      }
      seen.push_back((*piece)->to_string());
    }
    co_return seen;
  }());
}

using Seen = std::vector<std::string>;

TEST(RangeAnswer, AContentCodingIsNeverAskedFor) {
  for (const char* accepted : {"", "identity", "IDENTITY", " identity , identity", " "}) {
    SCOPED_TRACE(accepted);
    EXPECT_FALSE(check_content_coding(accepted));
  }
  for (const char* refused : {"gzip", "x-gzip", "br", "identity, gzip", "deflate,identity"}) {
    SCOPED_TRACE(refused);
    auto e = check_content_coding(refused);
    ASSERT_TRUE(e);
    EXPECT_NE(e->to_string().find("content coding"), std::string::npos) << e->to_string();
  }
  auto coded = range_checked(
      "bytes=10-14", answer({{"content-encoding", "gzip"}, {"content-length", "5"}}, {"abcde"}));
  ASSERT_FALSE(coded);
  EXPECT_NE(coded.error().to_string().find("content coding \"gzip\""), std::string::npos);
  // also on a read of the whole object, which asks no range
  EXPECT_FALSE(range_checked("", answer({{"content-encoding", "gzip"}}, {"abcde"}, "", 200)));
}

TEST(RangeAnswer, ContentLengthMustBeTheRangesLength) {
  auto exact = range_checked("bytes=10-14", answer({{"content-length", "5"}}, {"abcde"}));
  ASSERT_TRUE(exact) << exact.error().to_string();
  EXPECT_EQ(drain(*exact->body), (Seen{"abcde", "<end>"}));
  for (const char* length : {"9", "4", "", "5x"}) {
    SCOPED_TRACE(length);
    auto r = range_checked("bytes=10-14", answer({{"content-length", length}}, {"JUNKabcde"}));
    ASSERT_FALSE(r) << "accepted";
    EXPECT_NE(r.error().to_string().find("Content-Length"), std::string::npos)
        << r.error().to_string();
  }
  // A whole-object answer to a range (no Content-Range) holds the object's size.
  auto whole = answer({{"content-length", "9"}}, {"JUNKabcde"}, "", 200, 5);
  EXPECT_FALSE(range_checked("bytes=0-99", std::move(whole)));
  auto sound = answer({{"content-length", "5"}}, {"abcde"}, "", 200, 5);
  EXPECT_TRUE(range_checked("bytes=0-99", std::move(sound)));
}

// Without Content-Length (a chunked answer) the body is held to the range: none of it is handed
// on unless it ends with the range's last byte (junk in front shows only as an overrun at the end).
TEST(RangeAnswer, BodyOfUndeclaredLengthIsHeldToTheRange) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    Seen seen;
  };
  const std::string more = "<error: the answer's body brings more bytes than the 5 of its range>";
  const Case cases[] = {
      {"exact", {"abc", "", "de"}, {"abc", "de", "<end>"}},
      {"one piece too many", {"JUNKabcde"}, {more}},
      {"junk behind, in a piece of its own", {"abc", "de", "X"}, {more}},
      {"junk in front", {"JU", "NKa", "bcde"}, {more}},
      {"short", {"abc"}, {"<error: the answer's body ended after 3 of the 5 bytes of its range>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = range_checked("bytes=10-14", answer({}, c.pieces));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(drain(*r->body), c.seen);
  }
  // the object's size bounds a whole-object answer to a range
  auto whole = range_checked("bytes=0-99", answer({}, {"abcde", "fg"}, "", 200, 5));
  ASSERT_TRUE(whole);
  EXPECT_EQ(drain(*whole->body), (Seen{more}));
  // an answer to no range is not held to anything
  auto plain = range_checked("", answer({}, {"abcde", "fg"}, "", 200, 5));
  ASSERT_TRUE(plain);
  EXPECT_EQ(drain(*plain->body), (Seen{"abcde", "fg", "<end>"}));
}

TEST(RangeAnswer, ARangeIsAnswered206OrWhole200) {
  for (std::int64_t status : {201, 202, 203, 204, 205}) {
    SCOPED_TRACE(status);
    // An empty body that claims nothing: were it taken as the whole object, the object is empty.
    auto r = range_checked("bytes=0-1048575", answer({}, {}, "", status, 0));
    ASSERT_FALSE(r) << "accepted";
    const auto* server = r.error().as_server_error();
    ASSERT_NE(server, nullptr) << r.error().to_string();
    EXPECT_EQ(server->message, "unexpected status code: " + std::to_string(status));
    EXPECT_EQ(server->status_code, status);
    // also with a Content-Range that fits the range
    EXPECT_FALSE(range_checked("bytes=10-14", answer({}, {"abcde"}, "bytes 10-14/100", status)));
    // a GET of no range is not judged by its status
    EXPECT_TRUE(range_checked("", answer({}, {}, "", status, 0)));
  }
  EXPECT_TRUE(range_checked("bytes=10-14", answer({}, {"abcde"})));
  EXPECT_TRUE(range_checked("bytes=0-99", answer({}, {"abcde"}, "", 200, 5)));
}

TEST(RangeAnswer, AnAnswerOfAnotherETagFailsAsItsConditionDoes) {
  auto with_etag = [](std::string etag) {
    auto a = answer({}, {"abcde"});
    a.result.etag = std::move(etag);
    a.info.request_id = "r2";
    return a;
  };
  auto other = range_checked("bytes=10-14", with_etag("\"v2\""), "\"v1\"");
  ASSERT_FALSE(other) << "accepted";
  const auto* server = other.error().as_server_error();
  ASSERT_NE(server, nullptr) << other.error().to_string();
  EXPECT_EQ(server->status_code, 412);
  EXPECT_EQ(server->request_id, "r2");
  EXPECT_NE(server->message.find("\"v2\""), std::string::npos) << server->message;
  // the whole object of another version too
  auto whole = answer({}, {"abcde"}, "", 200, 5);
  whole.result.etag = "v2";
  EXPECT_FALSE(range_checked("", std::move(whole), "v1"));
  // quotes aside, the same ETag; an answer without one, or a GET without the condition, passes
  EXPECT_TRUE(range_checked("bytes=10-14", with_etag("v1"), "\"v1\""));
  EXPECT_TRUE(range_checked("bytes=10-14", with_etag("\"v1\""), "v1"));
  EXPECT_TRUE(range_checked("bytes=10-14", with_etag(""), "\"v1\""));
  EXPECT_TRUE(range_checked("bytes=10-14", with_etag("\"v2\""), ""));
}

}  // namespace
}  // namespace qelnativeclient_core
