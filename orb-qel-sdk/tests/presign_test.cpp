#include "orb_qel_sdk/presign.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace orb_qel_sdk;
using namespace std::chrono;
using orb_qel_sdk::auth::PreSignedURLInput;
using orb_qel_sdk::config::ConfigHolder;

namespace {

const DateTime kFixed = sys_days{2024y / 1 / 2} + 3h + 4min + 5s;

ConfigHolder config_for(std::string endpoint = "https://example.com") {
  ConfigHolder c;
  EXPECT_TRUE(c.check(endpoint, "cn-beijing"));
  return c;
}

// Splits "base?a=1&b=2" into the base and its parameters.
std::pair<std::string, std::map<std::string, std::string>> split_url(const std::string& url) {
  std::map<std::string, std::string> params;
  auto q = url.find('?');
  if (q == std::string::npos) return {url, params};
  std::string rest = url.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto amp = rest.find('&', pos);
    std::string item = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = item.find('=');
    params[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {url.substr(0, q), params};
}

}  // namespace

TEST(PreSign, KnownAnswer) {
  auto cfg = config_for();
  PreSignedURLInput in;
  in.bucket = "bkt";
  in.key = "a/b c";
  in.expires = 600;
  auto out = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_TRUE(out) << out.error();
  auto [base, params] = split_url(out->signed_url);
  EXPECT_EQ(base, "https://bkt.example.com/a/b%20c");
  EXPECT_EQ(
      params,
      (std::map<std::string, std::string>{
          {"X-Qel-Algorithm", "QEL4-HMAC-SHA256"},
          {"X-Qel-Credential", "AK%2F20240102%2Fcn-beijing%2Fqel%2Frequest"},
          {"X-Qel-Date", "20240102T030405Z"},
          {"X-Qel-Expires", "600"},
          {"X-Qel-SignedHeaders", "host"},
          {"X-Qel-Signature", "bab907279111216780f64cf649201fbcab6b03bb792348de661feced46276252"},
      }));
  EXPECT_EQ(out->signed_header,
            (std::unordered_map<std::string, std::string>{{"Host", "bkt.example.com"}}));
}

TEST(PreSign, ExpiresDefaultsAndToken) {
  auto cfg = config_for();
  struct Case {
    std::int64_t expires;
    const char* want;
  } cases[] = {{0, "3600"}, {-5, "3600"}, {1, "1"}, {31536000000, "31536000000"}};
  for (auto& c : cases) {
    PreSignedURLInput in;
    in.bucket = "bkt";
    in.key = "k";
    in.expires = c.expires;
    auto out = auth::pre_signed_url(cfg, "AK", "SK", "TOK EN", in, kFixed);
    ASSERT_TRUE(out);
    auto params = split_url(out->signed_url).second;
    EXPECT_EQ(params.at("X-Qel-Expires"), c.want);
    EXPECT_EQ(params.at("X-Qel-Security-Token"), "TOK%20EN");
  }
  // The token is part of what is signed.
  PreSignedURLInput in;
  in.bucket = "bkt";
  auto with = split_url(auth::pre_signed_url(cfg, "AK", "SK", "T1", in, kFixed)->signed_url).second;
  auto other =
      split_url(auth::pre_signed_url(cfg, "AK", "SK", "T2", in, kFixed)->signed_url).second;
  EXPECT_NE(with.at("X-Qel-Signature"), other.at("X-Qel-Signature"));
}

TEST(PreSign, WithoutCredentialsPlainUrl) {
  auto cfg = config_for();
  for (auto [ak, sk] : {std::pair{"", "SK"}, std::pair{"AK", ""}}) {
    PreSignedURLInput in;
    in.bucket = "bkt";
    in.key = "a b";
    in.query["x"] = "1";
    in.header["Range"] = "bytes=0-1";
    auto out = auth::pre_signed_url(cfg, ak, sk, "T", in, kFixed);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->signed_url, "https://bkt.example.com/a%20b");
    EXPECT_TRUE(out->signed_header.empty());
  }
}

TEST(PreSign, SignAllHeaders) {
  auto cfg = config_for();
  PreSignedURLInput in;
  in.bucket = "bkt";
  in.key = "k";
  in.header = {{"Content-Length", "5"}, {"Range", "bytes=0-4"}, {"X-Qel-Acl", "private"}};
  auto some = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_TRUE(some);
  EXPECT_EQ(split_url(some->signed_url).second.at("X-Qel-SignedHeaders"), "host%3Bx-qel-acl");
  EXPECT_EQ(some->signed_header.at("Range"), "bytes=0-4");
  EXPECT_EQ(some->signed_header.at("Content-Length"), "5");
  EXPECT_EQ(some->signed_header.at("Host"), "bkt.example.com");
  in.sign_all_headers = true;
  auto all = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_TRUE(all);
  EXPECT_EQ(split_url(all->signed_url).second.at("X-Qel-SignedHeaders"),
            "content-length%3Bhost%3Brange%3Bx-qel-acl");
}

TEST(PreSign, BucketsDomainsAndEndpoints) {
  auto cfg = config_for();
  PreSignedURLInput in;
  in.bucket = "  bkt  ";
  in.key = "k";
  auto trimmed = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(split_url(trimmed->signed_url).first, "https://bkt.example.com/k");
  EXPECT_EQ(trimmed->signed_header.at("Host"), "bkt.example.com");

  in.bucket = "BK";
  auto bad = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid bucket name, the length must be [3, 63]");

  in.is_custom_domain = true;
  auto custom = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_TRUE(custom);
  EXPECT_EQ(split_url(custom->signed_url).first, "https://example.com/k");
  EXPECT_EQ(custom->signed_header.at("Host"), "example.com");

  in.is_custom_domain.reset();
  in.bucket = "bkt";
  in.alternative_endpoint = "other.example.org:8443/";
  auto alt = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_TRUE(alt);
  EXPECT_EQ(split_url(alt->signed_url).first, "https://bkt.other.example.org:8443/k");
  EXPECT_EQ(alt->signed_header.at("Host"), "bkt.other.example.org:8443");

  in.alternative_endpoint = "http://bad host";
  auto bad_ep = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_FALSE(bad_ep);
  EXPECT_EQ(bad_ep.error().message(), "parse domain error");
}

TEST(PreSign, ContentHashIsThePayloadHash) {
  auto cfg = config_for();
  PreSignedURLInput in;
  in.bucket = "bkt";
  in.key = "k";
  in.http_method = http::HttpMethod::Put;
  auto unsigned_payload = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  in.header["x-qel-content-sha256"] = " UNSIGNED-PAYLOAD ";
  auto same_hash = auth::pre_signed_url(cfg, "AK", "SK", "", in, kFixed);
  ASSERT_TRUE(unsigned_payload && same_hash);
  // The header is signed, so the signatures differ even with the same hash.
  EXPECT_EQ(split_url(same_hash->signed_url).second.at("X-Qel-SignedHeaders"),
            "host%3Bx-qel-content-sha256");
  EXPECT_NE(split_url(unsigned_payload->signed_url).second.at("X-Qel-Signature"),
            split_url(same_hash->signed_url).second.at("X-Qel-Signature"));
}
