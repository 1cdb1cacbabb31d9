/*
 * Checks how a request's bucket, key and query are joined with a scheme and domain into the final
 * URL. Most tests pass a plain struct as the configuration and vary one field at a time. The last
 * one fills a ConfigHolder from an endpoint string, so both types must offer the fields the URL
 * builder reads.
 */
#include "orb_qel_sdk/url.hpp"

#include <gtest/gtest.h>

#include "orb_qel_sdk/config.hpp"

using namespace orb_qel_sdk;

namespace {

// The schemes carry their "://", and empty control fields mean that no separate control endpoint
// is set.
struct FakeConfig {
  std::string scheme = "https://";
  std::string domain = "qel-cn-beijing.example.com";
  std::string control_scheme;
  std::string control_domain;
  bool is_custom_domain = false;
};

http::HttpRequest<std::string> request(std::string bucket, std::string key) {
  return internal::new_request<std::string>("GetObject", bucket, key);
}

}  // namespace

TEST(RequestUrlTest, Forms) {
  FakeConfig cfg;
  FakeConfig custom;
  custom.is_custom_domain = true;
  FakeConfig port;
  port.scheme = "http://";
  port.domain = "127.0.0.1:9000";
  struct Case {
    const FakeConfig* cfg;
    std::string bucket, key, want;
  };
  // The slash before the key is added even when the key starts with one, so "/lead" gives
  // "//lead"; an empty key adds no slash at all.
  const Case cases[] = {
      {&cfg, "photos", "a b/c.txt", "https://photos.qel-cn-beijing.example.com/a%20b/c.txt"},
      {&custom, "photos", "a b/c.txt", "https://qel-cn-beijing.example.com/a%20b/c.txt"},
      {&cfg, "photos", "/lead", "https://photos.qel-cn-beijing.example.com//lead"},
      {&cfg, "", "", "https://qel-cn-beijing.example.com"},
      {&cfg, "photos", "", "https://photos.qel-cn-beijing.example.com"},
      {&port, "b1", "k", "http://b1.127.0.0.1:9000/k"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(internal::get_request_url(request(c.bucket, c.key), *c.cfg, false), c.want);
}

TEST(RequestUrlTest, QueryAppendedAsStored) {
  FakeConfig cfg;
  auto r = request("photos", "k");
  // A query that is present but empty must not leave a trailing "?".
  r.query.emplace();
  EXPECT_EQ(internal::get_request_url(r, cfg, false),
            "https://photos.qel-cn-beijing.example.com/k");
  // The value is stored already encoded; encoding it again would turn %2F into %252F.
  r.query_map()["prefix"] = "a%2Fb";
  EXPECT_EQ(internal::get_request_url(r, cfg, false),
            "https://photos.qel-cn-beijing.example.com/k?prefix=a%2Fb");
  r.query_map()["uploadId"] = "u1";
  const std::string url = internal::get_request_url(r, cfg, false);
  // Either order of the two parameters passes, so the test does not depend on how the map
  // iterates.
  EXPECT_TRUE(url == "https://photos.qel-cn-beijing.example.com/k?prefix=a%2Fb&uploadId=u1" ||
              url == "https://photos.qel-cn-beijing.example.com/k?uploadId=u1&prefix=a%2Fb")
      << url;
}

TEST(RequestUrlTest, ControlEndpointFallsBackToConfigured) {
  FakeConfig cfg;
  EXPECT_EQ(internal::get_request_url(request("b12", "k"), cfg, true),
            "https://b12.qel-cn-beijing.example.com/k");
  cfg.control_scheme = "http://";
  cfg.control_domain = "control.example.com";
  EXPECT_EQ(internal::get_request_url(request("b12", "k"), cfg, true),
            "http://b12.control.example.com/k");
  // With the control endpoint still set, the flag alone brings the ordinary domain back.
  EXPECT_EQ(internal::get_request_url(request("b12", "k"), cfg, false),
            "https://b12.qel-cn-beijing.example.com/k");
}

TEST(RequestUrlTest, FromClientConfiguration) {
  config::ConfigHolder cfg;
  // The URLs below are built from what check() stores, so a failure here ends the test.
  ASSERT_TRUE(cfg.check("http://127.0.0.1:9000", "cn-beijing"));
  auto r = request("bkt", "dir/\xE4\xB8\xAD 1.txt");
  EXPECT_EQ(internal::get_request_url(r, cfg, false),
            "http://bkt.127.0.0.1:9000/dir/%E4%B8%AD%201.txt");
  // The same request now loses its bucket from the host, and the path does not gain it.
  cfg.is_custom_domain = true;
  EXPECT_EQ(internal::get_request_url(r, cfg, false),
            "http://127.0.0.1:9000/dir/%E4%B8%AD%201.txt");
}
