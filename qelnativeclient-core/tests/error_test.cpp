#include "qelnativeclient_core/error.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "qelnativeclient_core/metrics.hpp"

namespace qelnativeclient_core {
namespace {

using orb_pav_sdk::Error;
using orb_pav_sdk::PavError;

TEST(TransPavError, ApiErrorBecomesServerError) {
  PavError full{"NoSuchFile", "missing", "r1", {{"x-pav-request-id", "r1"}}, 404};
  const auto e = trans_pav_error(Error(Error::Api{full}));
  ASSERT_TRUE(e.is_server_error());
  const auto* s = e.as_server_error();
  EXPECT_EQ(s->message, "missing");
  EXPECT_EQ(s->code, "NoSuchFile");
  EXPECT_EQ(s->request_id, "r1");
  EXPECT_EQ(s->status_code, 404);
  EXPECT_EQ(s->header.at("x-pav-request-id"), "r1");
  EXPECT_TRUE(s->host_id.empty() && s->resource.empty() && s->ec.empty() && s->key.empty() &&
              s->id2.empty() && s->request_url.empty());

  const auto bare =
      trans_pav_error(Error(Error::Api{PavError{"C", "M", std::nullopt, {}, std::nullopt}}));
  EXPECT_EQ(bare.as_server_error()->request_id, "");
  EXPECT_EQ(bare.as_server_error()->status_code, 0);
  EXPECT_TRUE(bare.as_server_error()->header.empty());
}

TEST(TransPavError, OtherKindsBecomeClientErrorsWithTheDisplayText) {
  struct Case {
    Error error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Error(Error::Http{"connection refused"}), "http error: connection refused"},
      {Error(Error::Json{"bad"}), "json error: bad"},
      {Error::client("no creds"), "client error: no creds"},
      {Error(Error::InvalidResponse{"odd"}), "invalid response: odd"},
      {Error(Error::MaxRetriesExceeded{
           3, std::make_shared<const Error>(Error(Error::Api{PavError{"C", "M", "r1", {}, 503}}))}),
       "max retries exceeded (3 attempts): pav server error: [C] M (request_id=r1) (status=503)"},
  };
  for (const auto& c : cases) {
    const auto e = trans_pav_error(c.error);
    ASSERT_TRUE(e.is_client_error());
    EXPECT_EQ(e.as_client_error()->message, c.message);
    EXPECT_FALSE(e.as_client_error()->cause.has_value());
    EXPECT_EQ(e.as_client_error()->request_url, "");
  }
}

TEST(TransMorvQelError, KindForKind) {
  using MK = morv_qel_sdk::GenericError::Kind;
  using QK = orb_qel_sdk::error::GenericError::Kind;
  const std::pair<MK, QK> kinds[] = {{MK::UrlParseError, QK::UrlParseError},
                                     {MK::DateTimeParseError, QK::DateTimeParseError},
                                     {MK::HttpRequestError, QK::HttpRequestError},
                                     {MK::IoError, QK::IoError},
                                     {MK::JsonError, QK::JsonError},
                                     {MK::DefaultError, QK::DefaultError}};
  for (const auto& [from, to] : kinds) {
    const auto e = trans_morv_qel_error(
        morv_qel_sdk::QelClientError{"m", morv_qel_sdk::GenericError(from, "why")});
    ASSERT_TRUE(e.is_client_error());
    ASSERT_TRUE(e.as_client_error()->cause.has_value());
    EXPECT_EQ(e.as_client_error()->cause->kind(), to);
    EXPECT_EQ(e.as_client_error()->cause->text(), "why");
    EXPECT_EQ(e.as_client_error()->message, "m");
  }
  const auto plain = trans_morv_qel_error(morv_qel_sdk::QelClientError{"x", std::nullopt});
  EXPECT_FALSE(plain.as_client_error()->cause.has_value());
  // The metrics classify a converted I/O cause as "io".
  const auto io = trans_morv_qel_error(
      morv_qel_sdk::QelClientError{"m", morv_qel_sdk::GenericError(MK::IoError, "eof")});
  EXPECT_EQ(client_error_kind(*io.as_client_error()), "io");
}

TEST(TransMorvQelError, ServerFieldByField) {
  morv_qel_sdk::QelServerError s{"msg", "NoSuchKey", "h", "/r", "rid", "0017-1", {{"a", "b"}}, 404};
  const auto e = trans_morv_qel_error(s);
  ASSERT_TRUE(e.is_server_error());
  const auto* q = e.as_server_error();
  EXPECT_EQ(q->message, "msg");
  EXPECT_EQ(q->code, "NoSuchKey");
  EXPECT_EQ(q->host_id, "h");
  EXPECT_EQ(q->resource, "/r");
  EXPECT_EQ(q->request_id, "rid");
  EXPECT_EQ(q->ec, "0017-1");
  EXPECT_EQ(q->header.at("a"), "b");
  EXPECT_EQ(q->status_code, 404);
  EXPECT_TRUE(q->key.empty() && q->id2.empty() && q->request_url.empty());
}

}  // namespace
}  // namespace qelnativeclient_core
