// Error values, request helpers, signing, retry decisions, configuration and the rate limiter.
#include <gtest/gtest.h>

#include <map>
#include <qel_platform/crc64.hpp>

#include "morv_qel_sdk/config.hpp"
#include "morv_qel_sdk/constant.hpp"
#include "morv_qel_sdk/internal.hpp"
#include "morv_qel_sdk/signer.hpp"

using namespace morv_qel_sdk;
using common::TextMap;
using qel_platform::UtcDateTime;

namespace {

// Two minimal inputs, one with a key and one without, stand in for the real request types in the
// input checks.
struct KeyedInput {
  std::string key;
};
struct ListingInput {};

}  // namespace

// A specialization must be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before the two descriptors and opened again after them.
template <>
struct morv_qel_sdk::internal::InputDescriptor<KeyedInput> {
  static constexpr std::string_view operation = "GetObject";
  // The view points into the input, so the input has to live as long as the result is used.
  static Result<std::string_view> key(const KeyedInput& in) { return std::string_view(in.key); }
};
// KeylessInput supplies the key part, so for this type the check goes straight to the bucket.
template <>
struct morv_qel_sdk::internal::InputDescriptor<ListingInput> : KeylessInput {
  static constexpr std::string_view operation = "ListObjectsType2";
};

namespace {

// An error holds either a client or a server part. client() is tested first because the pointer of
// the absent part must not be followed.
std::string message_of(const QelError& e) {
  return e.client() ? e.client()->message : e.server()->message;
}

TEST(Error, DisplayTexts) {
  EXPECT_EQ(QelError::client_error("bad").error(), "message: bad");
  EXPECT_EQ(QelError::client_error_with_cause("stream read error", GenericError::io_error("reset"))
                .error(),
            "message: stream read error, cause: reset");
  // An empty code or message still prints its label, while the ec part is left out altogether when
  // it is empty, as the next case shows by contrast. The headers are kept in the error but do not
  // appear in its text.
  RequestInfo info{"r1", {{"x-a", "b"}}, 404};
  auto s = QelError::server_error("", info);
  EXPECT_EQ(s.error(), "status_code: 404, code: , request_id: r1, message: ");
  EXPECT_EQ(s.server()->header.at("x-a"), "b");
  QelServerError with_ec;
  with_ec.status_code = 403;
  with_ec.code = "403";
  with_ec.request_id = "r2";
  with_ec.ec = "E1";
  with_ec.message = "denied";
  EXPECT_EQ(QelError(with_ec).error(),
            "status_code: 403, code: 403, request_id: r2, ec: E1, message: denied");
  EXPECT_EQ(fmt::format("{}", QelError::client_error("x")), "message: x");
}

// On success the check yields the operation name from the descriptor. The key is looked at first
// and only for being empty, so a single space passes.
TEST(InputChecks, KeyThenTrimmedBucket) {
  using internal::check_bucket_and_key;
  EXPECT_EQ(*check_bucket_and_key(KeyedInput{" "}, "  bkt\t"), "GetObject");
  // Trimming covers Unicode white space too: here an ideographic space in front and a no-break
  // space behind.
  EXPECT_EQ(*check_bucket_and_key(KeyedInput{"k"}, "\u3000bkt\u00a0"), "GetObject");
  // Both values are bad, and the error names the object: the key is checked before the bucket.
  auto empty_key = check_bucket_and_key(KeyedInput{""}, "B!");
  ASSERT_FALSE(empty_key);
  EXPECT_EQ(empty_key.error().error(), "message: invalid object name");
  EXPECT_EQ(*check_bucket_and_key(ListingInput{}, "bkt"), "ListObjectsType2");
  EXPECT_EQ(message_of(check_bucket_and_key(ListingInput{}, "b").error()),
            "invalid bucket name, the length must be [3, 63]");
  EXPECT_EQ(*check_bucket_and_key(internal::MockAsyncInputTranslator{}, "bkt"),
            "MockAsyncInputTranslator");
}

TEST(InputChecks, BucketRules) {
  // The rules apply in the order length, dashes, characters, and the first broken one gives the
  // message. "-a" breaks two of them and reports the length. 63 characters pass and 64 do not; a
  // dash inside the name is fine. An empty expected text marks a valid name.
  const std::string len_msg = "invalid bucket name, the length must be [3, 63]";
  const std::string dash_msg =
      "invalid bucket name, the bucket name can be neither starting with '-' nor ending with '-'";
  const std::string set_msg = "invalid bucket name, the character set is illegal";
  const std::pair<std::string, std::string> cases[] = {
      {"ab", len_msg},
      {"-a", len_msg},
      {"-abc", dash_msg},
      {"abc-", dash_msg},
      {"aBc", set_msg},
      {"a_c", set_msg},
      {std::string(64, 'a'), len_msg},
      {std::string(63, 'a'), ""},
      {"a-0", ""},
  };
  for (const auto& [bucket, want] : cases) {
    auto r = common::check_bucket(bucket);
    if (want.empty())
      EXPECT_TRUE(r) << bucket;
    else
      EXPECT_EQ(r ? std::string("ok") : message_of(r.error()), want) << bucket;
  }
}

TEST(Helpers, MapInsertAndMetadata) {
  TextMap m;
  // map_insert ignores an empty value, so the second call leaves "1" in place. The plain insert
  // overwrites, and the entry keeps its position: "a" stays in front of "b" although it was
  // written last.
  common::map_insert(m, "a", "1");
  common::map_insert(m, "a", "");
  EXPECT_EQ(*m.find("a"), "1");
  m.insert("b", "2");
  m.insert("a", "3");
  EXPECT_EQ(m.items(), (std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "2"}}));

  // An empty input gives no map at all rather than an empty one.
  EXPECT_FALSE(common::trans_meta(std::map<std::string, std::string>{}));
  // Three rules meet here. The prefix test is case-sensitive, so "X-Qel-Meta-K" gets the prefix
  // put in front of it while "x-qel-meta-k" is kept. Names and values are percent-encoded, the
  // slash included. An empty name is dropped but an empty value is not. The order of the result is
  // the byte order of the std::map, capitals first.
  auto meta = common::trans_meta(std::map<std::string, std::string>{
      {"a b", "c/d"}, {"x-qel-meta-k", "v"}, {"X-Qel-Meta-K", ""}, {"", "dropped"}});
  ASSERT_TRUE(meta);
  EXPECT_EQ(
      meta->items(),
      (std::vector<std::pair<std::string, std::string>>{
          {"x-qel-meta-X-Qel-Meta-K", ""}, {"x-qel-meta-a%20b", "c%2Fd"}, {"x-qel-meta-k", "v"}}));
}

TEST(Helpers, PercentEncoding) {
  // The second argument lists characters to leave alone in addition to the unreserved ones;
  // without it the slash is encoded. Encoding works byte by byte with capital hex digits, so a
  // two-byte UTF-8 character becomes two escapes.
  EXPECT_EQ(common::url_encode_with_safe("a/b c\t~.", ""), "a%2Fb%20c%09~.");
  EXPECT_EQ(common::url_encode_with_safe("a/b", "/"), "a/b");
  EXPECT_EQ(common::url_encode_with_safe("\xC3\xA9", ""), "%C3%A9");
  EXPECT_EQ(common::url_encode_with_safe("", ""), "");
  // U+4E2D is encoded; a kana, a hangul syllable and a full-width comma are not.
  EXPECT_EQ(common::url_encode_chinese("\u4e2d \u3042\uac00\uff0c"),
            "%E4%B8%AD \u3042\uac00\uff0c");
}

TEST(Helpers, HeaderIntegers) {
  // Each value is read as unsigned and as signed with the default 9. An empty value, or one that
  // is not readable text such as 0x7f, counts as absent and gives the default. A sign is accepted
  // where the type can hold the result, blanks are not trimmed, and 18446744073709551615, the
  // largest unsigned 64-bit value, is too big for the signed type.
  struct Case {
    std::string value;
    std::optional<std::uint64_t> u;  // none: error
    std::optional<std::int64_t> s;
  };
  const Case cases[] = {
      {"", 9, 9},
      {"\x7f", 9, 9},
      {"-1", std::nullopt, -1},
      {"+7", 7, 7},
      {"18446744073709551615", 18446744073709551615ull, std::nullopt},
      {" 5", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The same header appears twice in different case. A result of 9 for the empty value shows
    // that the reader stops at the first entry and does not move on to the "1".
    qel_platform::HttpHeaders h{{"X-Num", c.value}, {"x-num", "1"}};
    auto u = common::get_header_value_from_str<std::uint64_t>(h, "x-num", 9);
    auto s = common::get_header_value_from_str<std::int64_t>(h, "X-NUM", 9);
    // 12345 is a value no case expects, so an unexpected error shows up as a plain mismatch.
    if (c.u)
      EXPECT_EQ(u.value_or(12345), *c.u) << c.value;
    else
      EXPECT_EQ(message_of(u.error()), "parse value error with input " + c.value);
    if (c.s)
      EXPECT_EQ(s.value_or(12345), *c.s) << c.value;
    else
      EXPECT_FALSE(s) << c.value;
  }
  EXPECT_EQ(*common::get_header_value_from_str<std::int64_t>({}, "x-num", 4), 4);
  // The first value wins for readers.
  EXPECT_EQ(common::get_header_value({{"etag", "a"}, {"etag", "b"}}, "ETag"), "a");
  // A value with a byte outside ASCII cannot be read as text and comes back empty.
  EXPECT_EQ(common::get_header_value({{"etag", "\x80"}}, "etag"), "");
}

TEST(Helpers, QueryValuesAndMultipartQuery) {
  // Unlike a header, a query entry that is present but empty is an error; the default applies only
  // when the name is missing.
  TextMap q{{"partNumber", ""}};
  EXPECT_EQ(message_of(internal::get_map_value_from_str(q, "partNumber", 1).error()),
            "parse value error with input ");
  EXPECT_EQ(*internal::get_map_value_from_str(TextMap{}, "partNumber", 1), 1);
  EXPECT_EQ(*internal::get_map_value_from_str(TextMap{{"partNumber", "-12"}}, "partNumber", 1),
            -12);
  EXPECT_FALSE(internal::get_map_value_from_str(TextMap{{"n", "99999999999999999999"}}, "n", 1));

  TextMap query;
  // Part number 0 is accepted; only negative numbers are refused.
  EXPECT_TRUE(internal::set_multipart_upload_query(query, "u1", 0));
  EXPECT_EQ(query.items(), (std::vector<std::pair<std::string, std::string>>{{"uploadID", "u1"},
                                                                             {"partNumber", "0"}}));
  // The upload id is checked and stored before the part number is looked at. A bad part number
  // therefore leaves the id in the map, while an empty id leaves the map untouched.
  TextMap neg;
  EXPECT_EQ(message_of(internal::set_multipart_upload_query(neg, "u2", -1).error()),
            "invalid part number");
  EXPECT_EQ(*neg.find("uploadID"), "u2");
  TextMap none;
  EXPECT_EQ(message_of(internal::set_multipart_upload_query(none, "", 3).error()),
            "empty upload id");
  EXPECT_TRUE(none.empty());
}

TEST(Helpers, TimesAndCrc) {
  // Two layers: parsing the empty text succeeds, but the value inside is absent. A text that is
  // not a date is an error instead, with the parse failure kept as its cause.
  EXPECT_FALSE(*common::parse_date_time_iso8601(""));
  auto t = common::parse_date_time_iso8601("2024-01-02T11:04:05+08:00");
  ASSERT_TRUE(t && *t);
  // 11:04:05 at +08:00 is 03:04:05 UTC, and that moment is the number expected here.
  EXPECT_EQ((*t)->seconds, 1704164645);
  auto bad = common::parse_date_time_iso8601("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().client()->message, "parse date time error with input yesterday");
  EXPECT_EQ(bad.error().client()->cause->kind(), GenericError::Kind::DateTimeParseError);

  const std::string a = "hello ", b = "world";
  // Joining needs the length of the second part, not of the first. An empty second part, with
  // checksum 0 and length 0, leaves the first checksum as it is.
  EXPECT_EQ(common::combine_crc64(qel_platform::crc64(a), qel_platform::crc64(b), b.size()),
            qel_platform::crc64(a + b));
  EXPECT_EQ(common::combine_crc64(77, 0, 0), 77u);
}

// ------------------------------------------------------------------- signer --

http::HttpRequest<int> request(http::HttpMethod m, std::string bucket, std::string key) {
  // The signer tests send nothing, so the body type is a mere int. Only method, bucket and key are
  // set; query and headers start empty.
  http::HttpRequest<int> r;
  r.method = m;
  r.bucket = std::move(bucket);
  r.key = std::move(key);
  return r;
}

// The string to sign is checked as text first, then its signature against a fixed value, so a
// failure tells whether the layout or the hashing changed.
TEST(Signer, KnownAnswer) {
  signer::SignerV1 s("", "sk", "");
  EXPECT_EQ(signer::SignerV1::string_to_sign("PUT", "/bkt/k", "", {}, {}, 1700000000),
            "PUT\n/bkt/k\n\n1700000000");
  EXPECT_EQ(*s.do_sign("PUT", "/bkt/k", "", {}, {}, 1700000000), "mTF_Vrkja31C1Yr8ipVmokcmGFlHFT");
  // Through the request signer: expiration = now + 3600, no access key: no credentials part.
  auto impl = signer::create_signer(credential::StaticCredentials{"", "sk"});
  // Signing 3600 seconds before 1700000000 gives exactly the expiration used above, so the same
  // signature must come out. The one header in the request shows that an empty token adds none.
  auto r = request(http::HttpMethod::Put, "bkt", "k");
  ASSERT_TRUE(impl->sign_header(r, config::ConfigHolder{},
                                UtcDateTime::from_unix_seconds(1700000000 - 3600)));
  EXPECT_EQ(
      *r.header.find("X-Qel-Signature"),
      "QEL-HMAC-SHA256 expiration=1700000000,signame=,signature=mTF_Vrkja31C1Yr8ipVmokcmGFlHFT");
  EXPECT_EQ(r.header.size(), 1u);
}

TEST(Signer, StringToSignParts) {
  TextMap headers{{"Range", "bytes=0-9"}, {"Content-Type", "x"}, {"X-Qel-Copy-Source", "/b/s"}};
  // Names are put in lower case. Range and the x-qel- header are signed, Content-Type is not.
  auto signed_headers = signer::SignerV1::get_signed_headers(headers);
  EXPECT_EQ(signed_headers, (signer::Pairs{{"range", "bytes=0-9"}, {"x-qel-copy-source", "/b/s"}}));
  std::optional<TextMap> query =
      TextMap{{"timeout", "1"}, {"qel-signature", "x"}, {"Timeout", "2"}, {"b", "2"}, {"a", ""}};
  // The entries "timeout" and "qel-signature" do not reach the signed query, while "Timeout" with
  // a capital does.
  auto signed_query = signer::SignerV1::get_signed_query(query);
  EXPECT_EQ(signed_query, (signer::Pairs{{"Timeout", "2"}, {"b", "2"}, {"a", ""}}));
  // string_to_sign sorts the query itself: the pairs arrive as Timeout, b, a and are written as
  // Timeout, a, b, capitals first. A parameter without a value keeps its equals sign, and a
  // negative expiration is written as it is.
  EXPECT_EQ(signer::SignerV1::string_to_sign("GET", "/b/k", "", signed_headers, signed_query, -5),
            "GET\n/b/k\nTimeout=2&a=&b=2\nrange:bytes=0-9\nx-qel-copy-source:/b/s\n\n-5");
  // The signature has a fixed length of 30 and uses only characters that need no escaping in a
  // URL.
  auto sig = *signer::SignerV1("ak", "sk", "").do_sign("GET", "/b", "", {}, {}, 1);
  EXPECT_EQ(sig.size(), 30u);
  EXPECT_EQ(
      sig.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(Signer, HeaderForms) {
  config::ConfigHolder cfg;
  // 23:59:59 UTC: the scope carries that day, the expiration is past midnight.
  const auto at = *UtcDateTime::from_civil(2024, 3, 9, 23, 59, 59);
  auto token = signer::create_signer(credential::TokenCredentials{"AK", "SK", "TOK"});
  // An empty key signs the path "/bkt", without a slash at the end.
  auto r = request(http::HttpMethod::Get, "bkt", "");
  ASSERT_TRUE(token->sign_header(r, cfg, at));
  EXPECT_EQ(*r.header.find("x-qel-security-token"), "TOK");
  // Computed with no signed headers, so the token header is sent but is not part of the signature.
  // The expected text takes its day from the signing time, not from the expiration, and an empty
  // region leaves two slashes next to each other.
  const std::string sig =
      *signer::SignerV1("AK", "SK", "TOK").do_sign("GET", "/bkt", "", {}, {}, at.seconds + 3600);
  EXPECT_EQ(
      *r.header.find("X-Qel-Signature"),
      fmt::format("QEL-HMAC-SHA256 "
                  "expiration={},signame=,signature={},credentials=AK/20240309//qel/sig_request",
                  at.seconds + 3600, sig));

  // With a region set, its name fills the gap in the scope. Credentials without a token add no
  // token header.
  cfg.region = "cn-north";
  auto keys = signer::create_signer(credential::KeyPairCredentials{"AK", "SK"});
  EXPECT_EQ(keys->dialect(), 0);
  auto r2 = request(http::HttpMethod::Head, "bkt", "a/b");
  ASSERT_TRUE(keys->sign_header(r2, cfg, at));
  EXPECT_FALSE(r2.header.contains("x-qel-security-token"));
  EXPECT_TRUE(r2.header.find("X-Qel-Signature")
                  ->ends_with(",credentials=AK/20240309/cn-north/qel/sig_request"));

  // Anonymous signing succeeds without doing anything: neither call may leave a header behind.
  auto anon = signer::create_signer(credential::AnonymousCredentials{});
  EXPECT_EQ(anon->dialect(), 3);
  auto r3 = request(http::HttpMethod::Get, "bkt", "k");
  ASSERT_TRUE(anon->sign_header(r3, cfg, at));
  ASSERT_TRUE(anon->sign_copy(r3, cfg, "/src/k", at));
  EXPECT_TRUE(r3.header.empty());
}

TEST(Signer, CopyCarriesBothSignatures) {
  config::ConfigHolder cfg;
  const auto at = UtcDateTime::from_unix_seconds(1000);
  auto s = signer::create_signer(credential::TokenCredentials{"AK", "SK", "TOK"});
  auto r = request(http::HttpMethod::Post, "dst", "k");
  // The order matters. The source is signed on its own first, then the source header is added, and
  // only then is the request signed, because that header is among the signed ones.
  ASSERT_TRUE(s->sign_copy(r, cfg, "/src/a%20b", at));
  r.header.insert("x-qel-copy-source", "/src/a%20b");
  ASSERT_TRUE(s->sign_header(r, cfg, at));
  signer::SignerV1 v1("AK", "SK", "TOK");
  // The copy signature covers the source path with the method of the request itself and no
  // headers. Both expire at 1000 + 3600 = 4600.
  EXPECT_EQ(
      *r.header.find("X-Qel-Copy-Signature"),
      fmt::format("QEL-HMAC-SHA256 "
                  "expiration=4600,signame=,signature={},credentials=AK/19700101//qel/sig_request",
                  *v1.do_sign("POST", "/src/a%20b", "", {}, {}, 4600)));
  // Of the headers now present only the copy source enters the signature; the copy signature and
  // the token do not.
  EXPECT_EQ(
      *r.header.find("X-Qel-Signature"),
      fmt::format(
          "QEL-HMAC-SHA256 "
          "expiration=4600,signame=,signature={},credentials=AK/19700101//qel/sig_request",
          *v1.do_sign("POST", "/dst/k", "", {{"x-qel-copy-source", "/src/a%20b"}}, {}, 4600)));
}

// -------------------------------------------------------------------- retry --

TEST(Retry, Table) {
  // Takes the headers as a plain unordered map, so their names keep the exact spelling of the
  // table.
  auto server = [](std::int64_t status, std::unordered_map<std::string, std::string> h = {}) {
    QelServerError e;
    e.status_code = status;
    e.header = std::move(h);
    return QelError(e);
  };
  // retries is the number already made, against the limit of 3 used in the loop below. wait is the
  // expected delay in seconds, compared even when no retry is allowed.
  struct Case {
    QelError error;
    std::int64_t retries;
    std::string op;
    std::int64_t wait;
    bool retry;
  };
  // Limit and operation come first: 3 retries made ends it, and a 408 is repeated for
  // PutObjectFromBuffer's kind of buffered upload or a read, but not for PutObject or an append.
  // Retry-After is taken as a whole signed number, so "7.5" and " 7" count as 0 and still retry.
  // Its name matches in two spellings only, not in capitals, and the 502 row ignores it. Client
  // errors depend on the cause: an io or request failure may be repeated, a json error or no cause
  // may not.
  const Case cases[] = {
      {server(503), 3, "GetObject", 0, false},
      {server(408), 0, "GetObject", 0, true},
      {server(408), 0, "AppendObjectFromBuffer", 0, false},
      {server(408), 0, "PutObject", 0, false},
      {server(503, {{"retry-after", "4"}}), 0, "PutObject", 4, false},
      {server(503, {{"Retry-After", "4"}}), 0, "PutObjectFromBuffer", 4, true},
      {server(429, {{"retry-after", "7"}}), 0, "GetObject", 7, true},
      {server(429, {{"retry-after", "+7"}}), 0, "GetObject", 7, true},
      {server(429, {{"retry-after", "-3"}}), 0, "GetObject", -3, true},
      {server(429, {{"retry-after", "7.5"}}), 0, "GetObject", 0, true},
      {server(429, {{"retry-after", " 7"}}), 0, "GetObject", 0, true},
      {server(429, {{"RETRY-AFTER", "7"}}), 0, "GetObject", 0, true},
      {server(502, {{"retry-after", "9"}}), 0, "CompleteMultipartUpload", 0, true},
      {server(500), 0, "UploadPart", 0, false},
      {server(404), 0, "GetObject", 0, false},
      {server(409), 0, "GetObject", 0, false},
      {QelError::client_error("Request failed: boom"), 0, "GetObject", 0, false},
      {QelError::client_error_with_cause("stream read error", GenericError::io_error("x")), 0,
       "GetObject", 0, true},
      {QelError::client_error_with_cause("stream read error", GenericError::io_error("x")), 0,
       "CompleteMultipartUpload", 0, false},
      {QelError::client_error_with_cause("send", GenericError::http_request_error("x")), 2,
       "HeadObject", 0, true},
      {QelError::client_error_with_cause("parse json error", GenericError::json_error("x")), 0,
       "GetObject", 0, false},
  };
  for (const auto& c : cases) {
    // The wait is reported separately from the decision: the 503 for PutObject gives 4 seconds and
    // still no retry, so a caller has to look at retry first.
    auto d = internal::check_need_retry(c.error, c.retries, 3, c.op);
    EXPECT_EQ(d.retry, c.retry) << c.error.error() << " " << c.op;
    EXPECT_EQ(d.wait_seconds, c.wait) << c.error.error() << " " << c.op;
  }
  EXPECT_EQ(constant::STREAM_UPLOAD_OPERATIONS().size(), 3u);
  EXPECT_TRUE(constant::ALL_UPLOAD_OPERATIONS().contains("UploadPartFromBuffer"));
  EXPECT_FALSE(internal::server_error_retryable("AppendObject"));
}

// ----------------------------------------------------------- configuration --

TEST(Config, UserAgentAndServiceName) {
  config::ConfigHolder c;
  // The text is rebuilt from the fields on each call, so a field set later takes effect only after
  // calling it again, and a second call replaces the tail instead of adding another.
  c.gen_user_agent();
  EXPECT_EQ(c.user_agent, "morv-qel-native-sdk/0.1.15 (linux/x86_64)");
  // As soon as one of the optional fields is set the tail appears, with "undefined" for those that
  // are not.
  c.user_agent_version = "1.1.20";
  c.gen_user_agent();
  EXPECT_EQ(c.user_agent,
            "morv-qel-native-sdk/0.1.15 (linux/x86_64) -- undefined/undefined/1.1.20");
  config::ConfigHolder e;
  // The extras are written as name/value pairs joined by semicolons. Being a std::map they come
  // out sorted, so "a" is in front of "z" although "z" was given first.
  e.user_agent_extra = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  e.gen_user_agent();
  EXPECT_EQ(e.user_agent,
            "morv-qel-native-sdk/0.1.15 (linux/x86_64) -- undefined/undefined/undefined(a/2;z/1)");
  config::ConfigHolder f;
  f.user_agent_product = "morv_qel";
  f.user_agent_module = "nativeclient";
  f.user_agent_version = "1.1.20";
  f.user_agent_extra = std::map<std::string, std::string>{{"qeltorchconnector", "1.1.20"}};
  f.gen_user_agent();
  EXPECT_EQ(f.user_agent,
            "morv-qel-native-sdk/0.1.15 (linux/x86_64) -- "
            "morv_qel/nativeclient/1.1.20(qeltorchconnector/1.1.20)");

  // Without an idc the name stands alone; with one, ".service." and the idc are appended.
  EXPECT_EQ(c.get_service_name(), "lumora.qel.qelapi");
  c.idc = "lf";
  EXPECT_EQ(c.get_service_name(), "lumora.qel.qelapi.service.lf");
  EXPECT_EQ(c.max_retry_count, 3);
  EXPECT_EQ(c.cluster, "default");
  EXPECT_EQ(c.remote_kaf, "-");
  EXPECT_TRUE(c.enable_crc);
}

TEST(RateLimiter, TokenBucket) {
  std::int64_t ms = 1'000'000;
  // Reads ms by reference, so the limiters see each change made below and no real time is
  // involved.
  auto clock = [&ms] { return UtcDateTime::from_unix_millis(ms); };
  // A zero in either number switches the limit off, and even amounts far above the other number
  // are granted.
  common::RateLimiter off(0, 1000, clock);
  EXPECT_TRUE(off.acquire(1 << 30).granted);
  common::RateLimiter no_rate(1000, 0, clock);
  EXPECT_TRUE(no_rate.acquire(5000).granted);

  common::RateLimiter l(1000, 1000, clock);
  // 1000 tokens per second is one per millisecond. The bucket starts empty, and each call adds the
  // tokens for the time passed plus one, so this call finds 1 of 500.
  auto a = l.acquire(500);
  EXPECT_FALSE(a.granted);
  EXPECT_EQ(a.wait.count(), 500);  // 499 missing, plus 1
  ms += 500;
  EXPECT_TRUE(l.acquire(500).granted);  // 1 + 500 + 1 = 502 tokens
  // 502 less the 500 granted. A refused call takes nothing but still adds its one token: the next
  // two calls find 3 and then 4 while the clock stands still.
  EXPECT_EQ(l.tokens(), 2);
  EXPECT_EQ(l.acquire(10).wait.count(), 10);  // 7 missing: at least 10 ms
  EXPECT_EQ(l.acquire(14).wait.count(), 11);  // 4 tokens now: 10 missing
  auto never = l.acquire(5000);               // above the capacity: always wait
  EXPECT_FALSE(never.granted);
  // 100 seconds would bring 100,000 tokens, but the bucket stops at 1000, so a request for 5000
  // can never be granted, however long the caller waits.
  ms += 100'000;
  EXPECT_FALSE(l.acquire(5000).granted);
  EXPECT_EQ(l.tokens(), 1000);

  // Arithmetic saturates instead of overflowing.
  common::RateLimiter big(std::numeric_limits<std::int64_t>::max(),
                          std::numeric_limits<std::int64_t>::max(), clock);
  // The limiter was built with ms near 1.1 million, so elapsed time multiplied by rate is far
  // beyond 64 bits. The bucket must come out full, and taking all but one token succeeds.
  ms = std::numeric_limits<std::int64_t>::max() / 2;
  EXPECT_TRUE(big.acquire(std::numeric_limits<std::int64_t>::max() - 1).granted);
  // The clock now jumps far back. Negative elapsed time must not fill the bucket, so the request
  // is refused, with a wait no shorter than the 10 ms minimum.
  ms = std::numeric_limits<std::int64_t>::min() / 4;
  auto back = big.acquire(std::numeric_limits<std::int64_t>::max());
  EXPECT_FALSE(back.granted);
  EXPECT_GE(back.wait.count(), 10);
}

}  // namespace
