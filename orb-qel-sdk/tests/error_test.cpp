/*
 * Pins down the texts, fields and copy behaviour of QelError, which holds either a client error or
 * a server error. The cases build errors through its factory functions, then read them back
 * through the display text, the debug text and the accessors. Only a client error made with a
 * cause has a source, and the request URL can be set on both kinds without changing the display
 * text.
 */
#include "orb_qel_sdk/error.hpp"

#include <gtest/gtest.h>

using orb_qel_sdk::common::RequestInfo;
using orb_qel_sdk::error::GenericError;
using orb_qel_sdk::error::QelError;

namespace {

// Only ec and the status vary between tests. The request id, id2, status and headers go in through
// RequestInfo, which the factory has to unpack into the error's own fields.
QelError server(std::string ec, std::int64_t status) {
  RequestInfo info{"req-1", "id2-1", status, {{"x-qel-request-id", "req-1"}, {"server", "qel"}}};
  return QelError::server_error_with_code("NoSuchKey", std::move(ec), "k", "not found", "host",
                                          "/b/k", std::move(info));
}

}  // namespace

TEST(QelErrorTest, DisplayTexts) {
  struct Case {
    QelError err;
    std::string want;
  };
  // The cause and the ec part appear only when there is one: an empty ec drops the whole "ec: "
  // part, label included. A status of -1 is printed like any other number.
  const Case cases[] = {
      {QelError::client_error(""), "message: "},
      {QelError::client_error("invalid object name"), "message: invalid object name"},
      {QelError::client_error_with_cause("parse json error",
                                         GenericError::json_error("expected value")),
       "message: parse json error, cause: expected value"},
      {server("", 404), "status_code: 404, code: NoSuchKey, request_id: req-1, message: not found"},
      {server("0017-00000001", 404),
       "status_code: 404, code: NoSuchKey, request_id: req-1, ec: 0017-00000001, message: not "
       "found"},
      {server("", -1), "status_code: -1, code: NoSuchKey, request_id: req-1, message: not found"},
  };
  // error(), fmt and the stream operator must give the same text, so that logs read alike
  // whichever is used.
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.error(), c.want);
    EXPECT_EQ(fmt::format("{}", c.err), c.want);
    std::ostringstream os;
    os << c.err;
    EXPECT_EQ(os.str(), c.want);
  }
}

TEST(QelErrorTest, ServerErrorTakesRequestInfo) {
  const QelError e = server("ec1", 503);
  const auto* s = e.as_server_error();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->request_id, "req-1");
  EXPECT_EQ(s->id2, "id2-1");
  EXPECT_EQ(s->status_code, 503);
  EXPECT_EQ(s->header.at("server"), "qel");
  EXPECT_EQ(s->host_id, "host");
  EXPECT_EQ(s->resource, "/b/k");
  EXPECT_EQ(s->key, "k");
  EXPECT_EQ(s->ec, "ec1");
  EXPECT_TRUE(s->request_url.empty());
  EXPECT_FALSE(e.is_client_error());
}

TEST(QelErrorTest, SourceOnlyForClientErrorWithCause) {
  EXPECT_EQ(QelError::client_error("x").source(), nullptr);
  EXPECT_EQ(server("", 500).source(), nullptr);
  const QelError e =
      QelError::client_error_with_cause("stream read error", GenericError::io_error("reset"));
  ASSERT_NE(e.source(), nullptr);
  EXPECT_EQ(e.source()->kind(), GenericError::Kind::IoError);
  EXPECT_EQ(e.source()->text(), "reset");
  EXPECT_EQ(e.source()->source(), nullptr);
}

TEST(QelErrorTest, RequestUrlReplacedAndNeverDisplayed) {
  // The loop variable is a copy because elements of an initializer list are const, and
  // set_request_url has to change the error.
  for (QelError e : {QelError::client_error("m"), server("", 500)}) {
    const std::string before = e.error();
    e.set_request_url("https://a.example.com/first");
    e.set_request_url("https://a.example.com/second");
    EXPECT_EQ(e.request_url(), "https://a.example.com/second");
    EXPECT_EQ(e.error(), before);
  }
}

TEST(QelErrorTest, CloneIsDeepAndEqual) {
  QelError a = server("ec", 404);
  QelError b = a;
  EXPECT_EQ(a, b);
  // Written through the copy's pointer: if both errors shared one server record, the new header
  // would show up in a as well.
  b.as_server_error()->header["extra"] = "1";
  EXPECT_EQ(a.as_server_error()->header.count("extra"), 0u);
  EXPECT_NE(a, b);
}

TEST(QelErrorTest, DebugNamesKindAndFields) {
  const QelError c = QelError::client_error_with_cause("m \"q\"", GenericError::default_error("d"));
  EXPECT_EQ(
      c.debug(),
      R"(QelClientError { message: "m \"q\"", cause: Some(DefaultError("d")), request_url: "" })");
  EXPECT_EQ(QelError::client_error("m").debug(),
            R"(QelClientError { message: "m", cause: None, request_url: "" })");
  const std::string s = server("e", 404).debug();
  // rfind with position 0 can match only at the start, so this is a prefix check. It stops at the
  // opening brace of the header, and the entry is looked up separately, so the order of the
  // headers doesn't matter.
  EXPECT_EQ(
      s.rfind("QelServerError { message: \"not found\", code: \"NoSuchKey\", host_id: \"host\", "
              "resource: \"/b/k\", status_code: 404, request_id: \"req-1\", ec: \"e\", key: \"k\", "
              "id2: \"id2-1\", header: {",
              0),
      0u)
      << s;
  EXPECT_NE(s.find("\"server\": \"qel\""), std::string::npos);
}
