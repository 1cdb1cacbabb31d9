/*
 * Checks request signing from the canonical text up to the finished Authorization header. Most
 * tests build a config, a bare request and a pinned time, pass them to sign_header and then read
 * the request, which is changed in place. Other tests call the inner steps directly: header
 * selection, the canonical request, the credential scope and the digests. The log test adds a
 * logger to the process-wide spdlog registry and has to take it out again.
 */
#include "orb_qel_sdk/signer.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

using namespace orb_qel_sdk;
using namespace std::chrono;
using orb_qel_sdk::config::ConfigHolder;

namespace {

// Given in UTC, this is the source of the 20240102T030405Z and 20240102 strings expected
// throughout the tests.
const DateTime kFixed = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;

ConfigHolder config_for(std::string endpoint = "https://example.com") {
  ConfigHolder c;
  // The check also fills the config from the endpoint and region, so it must run even though it
  // looks like a plain assertion. ASSERT cannot stand here because it returns without a value.
  EXPECT_TRUE(c.check(endpoint, "cn-beijing"));
  return c;
}

common::GenericInput fixed_time() {
  common::GenericInput g;
  // Setting the date replaces the clock; without it the signature would change from second to
  // second and could not be compared with a literal.
  g.request_date = kFixed;
  return g;
}

http::HttpRequest<int> request(http::HttpMethod m, std::string bucket, std::string key) {
  http::HttpRequest<int> r;
  r.method = m;
  r.bucket = std::move(bucket);
  r.key = std::move(key);
  return r;
}

}  // namespace

// The signature depends on each byte of the canonical text, so a change in ordering, encoding or
// line layout shows up here even when the readable parts still match. The key "a/b c" brings in
// both a kept slash and an encoded space.
TEST(Signer, KnownAnswerGet) {
  auto cfg = config_for();
  auto req = request(http::HttpMethod::Get, "bkt", "a/b c");
  ASSERT_TRUE(auth::sign_header(req, "AK", "SK", "", cfg, fixed_time()));
  EXPECT_EQ(req.header.at("Authorization"),
            "QEL4-HMAC-SHA256 Credential=AK/20240102/cn-beijing/qel/request, "
            "SignedHeaders=host;x-qel-date, "
            "Signature=829c497a7b3950d05c2b9c1f2bfbdc9e376793e541c2d72587763dbed62018fc");
  EXPECT_EQ(req.header.at("Host"), "bkt.example.com");
  EXPECT_EQ(req.header.at("x-qel-date"), "20240102T030405Z");
  EXPECT_FALSE(req.header.contains("x-qel-security-token"));
  // Signing must not create an empty query map on a request that came without one.
  EXPECT_FALSE(req.query.has_value());
}

TEST(Signer, KnownAnswerWithTokenQueryAndMetadata) {
  auto cfg = config_for();
  auto req = request(http::HttpMethod::Put, "bkt", "obj");
  // Content-Type is signed and its outer blanks do not count; Content-Length is set too but does
  // not appear among the signed headers.
  req.header["Content-Type"] = "  text/plain ";
  req.header["Content-Length"] = "10";
  req.query_map()["uploadId"] = "u 1";
  req.query_map()["partNumber"] = "2";
  req.query_map()["acl"] = "";
  // The metadata map is optional and has to be created before the next line dereferences it. Its
  // entries are signed alongside the ordinary headers.
  req.meta.emplace();
  (*req.meta)["x-qel-meta-k"] = "v v";
  ASSERT_TRUE(auth::sign_header(req, "AK", "SK", "TOK", cfg, fixed_time()));
  EXPECT_EQ(req.header.at("x-qel-security-token"), "TOK");
  EXPECT_EQ(req.header.at("Authorization"),
            "QEL4-HMAC-SHA256 Credential=AK/20240102/cn-beijing/qel/request, "
            "SignedHeaders=content-type;host;x-qel-date;x-qel-meta-k;x-qel-security-token, "
            "Signature=5ea30ec25e4d371d945c3f792fc5880ce538f71f87395e9d0c8c54ec7816eb8d");
  // Query values stay encoded for the URL.
  EXPECT_EQ(req.query->at("uploadId"), "u%201");
  EXPECT_EQ(req.query->at("partNumber"), "2");
  EXPECT_EQ(req.query->at("acl"), "");
}

// Either credential missing is enough to skip signing, and the token is then left out as well.
// Host, date and query encoding still happen, since the request is sent all the same.
TEST(Signer, AnonymousRequestsStayUnsigned) {
  struct Case {
    const char* ak;
    const char* sk;
  } cases[] = {{"", "SK"}, {"AK", ""}, {"", ""}};
  auto cfg = config_for();
  for (auto& c : cases) {
    auto req = request(http::HttpMethod::Get, "bkt", "k");
    req.query_map()["a"] = "x y";
    ASSERT_TRUE(auth::sign_header(req, c.ak, c.sk, "TOKEN", cfg, fixed_time()));
    EXPECT_EQ(req.header.at("Host"), "bkt.example.com");
    EXPECT_EQ(req.header.at("x-qel-date"), "20240102T030405Z");
    EXPECT_FALSE(req.header.contains("Authorization"));
    EXPECT_FALSE(req.header.contains("x-qel-security-token"));
    EXPECT_EQ(req.query->at("a"), "x%20y");
  }
}

// By default content-type, host and names starting with x-qel- are selected, then lower-cased and
// sorted. Outer blanks go but inner ones stay, so " private  x " becomes "private  x". x-qe is too
// short for the prefix and hostname is not host. The ACL appears in both maps under different
// spellings, and the header wins over the metadata.
TEST(Signer, CanonicalHeaderSelection) {
  http::HeaderMap h{{"Content-Length", "5"}, {"Range", "bytes=0-1"},
                    {"Content-MD5", "abc"},  {"If-Match", "e"},
                    {"Content-Type", "a/b"}, {"X-Qel-Acl", " private  x "},
                    {"Host", "h"},           {"x-qel-content-sha256", " abc "},
                    {"x-qe", "short"},       {"hostname", "no"}};
  http::MetaMap meta{{"x-qel-meta-n", "1"}, {"X-QEL-ACL", "from meta"}};
  auto ch = auth::calc_canonical_headers(h, &meta);
  EXPECT_EQ(
      ch.canonical_headers,
      "content-type:a/b\nhost:h\nx-qel-acl:private  x\nx-qel-content-sha256:abc\nx-qel-meta-n:1\n");
  EXPECT_EQ(ch.signed_headers, "content-type;host;x-qel-acl;x-qel-content-sha256;x-qel-meta-n");
  EXPECT_EQ(ch.content_hash, "abc");

  // The third argument lifts the selection, so Range is signed too.
  auto all =
      auth::calc_canonical_headers(http::HeaderMap{{"Range", "r"}, {"Host", "h"}}, nullptr, true);
  EXPECT_EQ(all.signed_headers, "host;range");

  auto none = auth::calc_canonical_headers(http::HeaderMap{{"Range", "r"}}, nullptr);
  EXPECT_EQ(none.canonical_headers, "");
  EXPECT_EQ(none.signed_headers, "");
  // No x-qel-content-sha256 header gives no hash at all, which differs from an empty one.
  EXPECT_FALSE(none.content_hash);
}

// The header block already ends in a line break, so joining it with another leaves the blank line
// before the signed names. An empty key gives the path "/", and a key starting with a slash keeps
// it, giving "//lead". Query names are sorted, and a slash is kept in the path but becomes %2F in
// a query value.
TEST(Signer, CanonicalRequestLines) {
  struct Case {
    const char* key;
    std::optional<http::QueryMap> query;
    const char* want;
  } cases[] = {
      {"", std::nullopt, "GET\n/\n\nhost:h\n\nhost\nPH"},
      {"a/b c", http::QueryMap{}, "GET\n/a/b%20c\n\nhost:h\n\nhost\nPH"},
      {"/lead", http::QueryMap{{"uploadId", "1"}, {"partNumber", "2"}, {"x y", "a/b"}},
       "GET\n//lead\npartNumber=2&uploadId=1&x%20y=a%2Fb\nhost:h\n\nhost\nPH"},
  };
  for (auto& c : cases) {
    // The call gets a copy, so the table row stays as written whatever happens to the map.
    auto q = c.query;
    EXPECT_EQ(auth::calc_canonical_request("GET", q, c.key, "host:h\n", "host", "PH"), c.want)
        << c.key;
  }
}

TEST(Signer, ExtraHeadersQueryAndHost) {
  auto cfg = config_for();
  auto req = request(http::HttpMethod::Get, "bkt", "k");
  req.header["x-qel-acl"] = "private";
  req.query_map()["versionId"] = "v1";
  common::GenericInput extras = fixed_time();
  extras.request_header.emplace();
  // These names are dropped quietly in whatever spelling: the call succeeds and the request simply
  // lacks them.
  for (auto* refused : {"authorization", "HOST", "Range", "X-Qel-Date", "content-length",
                        "Connection", "transfer-encoding", "DATE"})
    (*extras.request_header)[refused] = "evil";
  (*extras.request_header)["x-qel-acl"] = "public";  // same exact name: ours stays
  (*extras.request_header)["X-Qel-Acl"] = "other";   // other spelling: added
  (*extras.request_header)["x-qel-extra"] = "1";
  extras.request_query.emplace();
  (*extras.request_query)["versionId"] = "v2";
  (*extras.request_query)["added"] = "a b";
  extras.request_host = "custom.host";
  ASSERT_TRUE(auth::sign_header(req, "AK", "SK", "", cfg, extras));
  EXPECT_EQ(req.header.at("Host"), "custom.host");
  EXPECT_EQ(req.header.at("x-qel-date"), "20240102T030405Z");
  EXPECT_EQ(req.header.at("x-qel-acl"), "private");
  EXPECT_EQ(req.header.at("X-Qel-Acl"), "other");
  EXPECT_EQ(req.header.at("x-qel-extra"), "1");
  // Looks for the exact spellings that were passed in; the request's own Host and x-qel-date are
  // spelled differently and do not disturb the check.
  for (auto* refused : {"authorization", "HOST", "Range", "X-Qel-Date", "content-length",
                        "Connection", "transfer-encoding", "DATE"})
    EXPECT_FALSE(req.header.contains(refused)) << refused;
  // On a clash the request's own parameter wins over the extra one, and added extras are encoded
  // like the rest.
  EXPECT_EQ(req.query->at("versionId"), "v1");
  EXPECT_EQ(req.query->at("added"), "a%20b");

  // Extras create the query map when the request has none.
  auto bare = request(http::HttpMethod::Get, "bkt", "k");
  ASSERT_TRUE(auth::sign_header(bare, "AK", "SK", "", cfg, extras));
  ASSERT_TRUE(bare.query.has_value());
  EXPECT_EQ(bare.query->size(), 2u);
}

// A malformed extra fails the whole call, unlike a reserved name, which is just skipped. The
// explicit size of 3 keeps the NUL inside the string.
TEST(Signer, ExtraHeadersThatWouldBreakTheHeaderLineAreRefused) {
  auto cfg = config_for();
  struct Case {
    std::string name, value, message;
  } cases[] = {
      {"x-qel-extra", "a\r\nx-injected: 1", "invalid header value for x-qel-extra"},
      {"x-qel-extra", std::string("a\0b", 3), "invalid header value for x-qel-extra"},
      {"x-qel-extra\nx-injected", "1", "invalid header name"},
      {"", "1", "invalid header name"},
  };
  for (const auto& c : cases) {
    auto req = request(http::HttpMethod::Get, "bkt", "k");
    common::GenericInput extras = fixed_time();
    extras.request_header.emplace();
    (*extras.request_header)[c.name] = c.value;
    auto r = auth::sign_header(req, "AK", "SK", "", cfg, extras);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().to_string().find(c.message) != std::string::npos, true)
        << r.error().to_string();
    // The refusal comes before the signature is written, so the failed request carries no
    // Authorization.
    EXPECT_FALSE(req.header.contains("Authorization"));
  }
}

TEST(Signer, FixedTimeIsReproducibleAndHostsFollowConfig) {
  auto cfg = config_for("http://example.com:9000");
  ASSERT_TRUE(cfg.check_control("http://ctl.example.com:9000"));
  auto a = request(http::HttpMethod::Head, "bkt", "k");
  auto b = request(http::HttpMethod::Head, "bkt", "k");
  ASSERT_TRUE(auth::sign_header(a, "AK", "SK", "T", cfg, fixed_time()));
  ASSERT_TRUE(auth::sign_header(b, "AK", "SK", "T", cfg, fixed_time()));
  EXPECT_EQ(a.header, b.header);
  EXPECT_EQ(a.header.at("Host"), "bkt.example.com:9000");

  auto ctl = request(http::HttpMethod::Get, "bkt", "");
  // The last argument selects the control endpoint, which check_control had to set first; the
  // bucket is still put in front and the port kept.
  ASSERT_TRUE(auth::sign_header(ctl, "AK", "SK", "", cfg, fixed_time(), true));
  EXPECT_EQ(ctl.header.at("Host"), "bkt.ctl.example.com:9000");

  // A custom domain stands for the bucket already, so the host is used without the bucket in
  // front.
  cfg.is_custom_domain = true;
  auto custom = request(http::HttpMethod::Get, "bkt", "k");
  ASSERT_TRUE(auth::sign_header(custom, "AK", "SK", "", cfg, fixed_time()));
  EXPECT_EQ(custom.header.at("Host"), "example.com:9000");

  // Without a fixed time the current time is used.
  auto now = request(http::HttpMethod::Get, "bkt", "k");
  ASSERT_TRUE(auth::sign_header(now, "AK", "SK", "", cfg, common::GenericInput{}));
  // Eight date digits, a T, six time digits and a Z make 16 characters.
  EXPECT_EQ(now.header.at("x-qel-date").size(), 16u);
  EXPECT_NE(now.header.at("x-qel-date"), "20240102T030405Z");
}

TEST(Signer, DebugLogMasksSecrets) {
  auto cfg = config_for();
  std::ostringstream out;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  auto logger = std::make_shared<spdlog::logger>(std::string(auth::LOG_TARGET), sink);
  logger->set_level(spdlog::level::debug);
  // Just the message text is printed, without time or level, so the searches below can span line
  // breaks.
  logger->set_pattern("%v");
  // Registered under LOG_TARGET, the name by which the signing code finds its logger.
  spdlog::register_logger(logger);

  auto req = request(http::HttpMethod::Put, "bkt", "k");
  req.header["x-qel-server-side-encryption-customer-key"] = "c2VjcmV0a2V5";
  req.header["X-Qel-Copy-Source-Server-Side-Encryption-Customer-Key"] = "Y29weWtleQ==";
  req.header["x-qel-server-side-encryption-customer-key-md5"] = "md5value";
  auto ok = auth::sign_header(req, "AK", "SK", "SECRET-TOKEN", cfg, fixed_time());
  // Dropped before the assertion, because a failing ASSERT returns at once and would leave a
  // registered logger writing to the destroyed local stream.
  spdlog::drop(std::string(auth::LOG_TARGET));
  ASSERT_TRUE(ok);

  const std::string text = out.str();
  EXPECT_NE(text.find("canonical_request: PUT\n/k\n"), std::string::npos) << text;
  EXPECT_NE(text.find("string_to_sign: QEL4-HMAC-SHA256\n20240102T030405Z\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("SECRET-TOKEN"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2VjcmV0a2V5"), std::string::npos) << text;
  EXPECT_EQ(text.find("Y29weWtleQ=="), std::string::npos) << text;
  EXPECT_NE(text.find("x-qel-security-token:******\n"), std::string::npos) << text;
  // Masking replaces the value and keeps the name, so the log still shows which headers were
  // signed. Both key headers are masked whatever their letter case, while the MD5 of the key stays
  // readable.
  EXPECT_NE(text.find("x-qel-server-side-encryption-customer-key:******\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("x-qel-server-side-encryption-customer-key-md5:md5value\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("host:bkt.example.com\n"), std::string::npos) << text;
  // The real request still carries the secrets.
  EXPECT_EQ(req.header.at("x-qel-security-token"), "SECRET-TOKEN");
}

TEST(Signer, Digests) {
  EXPECT_EQ(internal::hex_sha256(""), auth::EMPTY_PAYLOAD_HASH);
  auto mac =
      internal::hmac_sha256(std::string_view("key"), "The quick brown fox jumps over the lazy dog");
  ASSERT_TRUE(mac);
  // A digest can serve as the key of the next call, which is what chained key derivation needs.
  auto again = internal::hmac_sha256(*mac, "x");
  ASSERT_TRUE(again);
  // A key longer than the block size is hashed first.
  auto long_key = internal::hmac_sha256(std::string(100, 'k'), "d");
  ASSERT_TRUE(long_key);
  // SHA-256 works on 64-byte blocks. If a 100-byte key were cut to 64 bytes, both results would be
  // equal.
  EXPECT_NE(*long_key, *internal::hmac_sha256(std::string(64, 'k'), "d"));
  auto ds = auth::calc_date_and_credential_scope("cn-beijing", kFixed);
  EXPECT_EQ(ds.date_time, "20240102T030405Z");
  EXPECT_EQ(ds.date, "20240102");
  EXPECT_EQ(ds.credential_scope, "20240102/cn-beijing/qel/request");
}
