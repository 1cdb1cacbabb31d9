#include "orb_qel_sdk/config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio.hpp>
#include <filesystem>
#include <fstream>

using orb_qel_sdk::config::build_proxy_url;
using orb_qel_sdk::config::CommonCredentials;
using orb_qel_sdk::config::CommonCredentialsProvider;
using orb_qel_sdk::config::ConfigHolder;
namespace internal = orb_qel_sdk::internal;
namespace fs = std::filesystem;

namespace {

std::string message_of(const orb_qel_sdk::QelError& e) { return e.message(); }

}  // namespace

TEST(ConfigHolder, Defaults) {
  ConfigHolder c;
  EXPECT_EQ(c.region, "cn-beijing");
  EXPECT_EQ(c.max_retry_count, 3);
  EXPECT_EQ(c.request_timeout, 120000);
  EXPECT_EQ(c.connection_timeout, 10000);
  EXPECT_EQ(c.max_connections, 1024);
  EXPECT_EQ(c.idle_connection_time, 60000);
  EXPECT_EQ(c.dns_cache_time, 15);
  EXPECT_EQ(c.proxy_port, -1);
  EXPECT_EQ(c.expect_continue_threshold, 65536);
  EXPECT_EQ(c.high_latency_log_threshold, 100);
  EXPECT_EQ(c.max_redirects, 0);
  EXPECT_TRUE(c.enable_crc && c.enable_verify_ssl && c.auto_recognize_content_type &&
              c.dns_cache_async_refresh);
  EXPECT_FALSE(c.is_custom_domain || c.disable_encoding_meta || c.use_blocking_file_reader);
  EXPECT_FALSE(c.endpoint_port.has_value());
}

TEST(ConfigHolder, CheckTable) {
  struct Case {
    const char* endpoint;
    const char* region;
    const char* error;  // nullptr: success
    const char* scheme;
    const char* domain;
    std::optional<std::uint16_t> port;
    const char* stored_region;
  } cases[] = {
      {"", "  cn-beijing  ", nullptr, "https://", "qel-cn-beijing.orbinel.com", std::nullopt,
       "cn-beijing"},
      {"", "cn-nowhere", "no endpoint specified"},
      {"", "CN-BEIJING", "no endpoint specified"},  // table lookup keeps the letter case
      {"qel.example.com", "   ", "no region specified"},
      {"HTTP://QEL.Example.COM:8080///", "r1", nullptr, "http://", "qel.example.com:8080", 8080,
       "r1"},
      {"https://qel.example.com:443", "r1", nullptr, "https://", "qel.example.com", std::nullopt,
       "r1"},
      {"http://qel.example.com:80/", "r1", nullptr, "http://", "qel.example.com", std::nullopt,
       "r1"},
      {"qel.example.com", "r1", nullptr, "https://", "qel.example.com", std::nullopt, "r1"},
      {"http://127.0.0.1:9000", "r1", nullptr, "http://", "127.0.0.1:9000", 9000, "r1"},
      {"http://[::1]:9000", "r1", nullptr, "http://", "[::1]:9000", 9000, "r1"},
      {"qel-s3-cn-beijing.orbinel.com", "cn-beijing",
       "invalid endpoint, please use QEL endpoint rather than S3 endpoint"},
      {"https://qel-s3-ap-southeast-1.ivolces.orbinel.com/", "cn-beijing",
       "invalid endpoint, please use QEL endpoint rather than S3 endpoint"},
      {"   ", "r1", "no endpoint specified"},
      {"///", "r1", "invalid endpoint"},
      {"http://exa mple.com", "r1", "parse domain error"},
      {"http://example.com:99999", "r1", "parse domain error"},
      {"http://:80", "r1", "parse domain error"},
  };
  for (auto& c : cases) {
    ConfigHolder cfg;
    auto r = cfg.check(c.endpoint, c.region);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(message_of(r.error()), c.error) << c.endpoint;
      EXPECT_EQ(cfg.domain, "") << "record unchanged on failure";
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.endpoint << ": " << r.error();
    EXPECT_EQ(cfg.scheme, c.scheme) << c.endpoint;
    EXPECT_EQ(cfg.domain, c.domain) << c.endpoint;
    EXPECT_EQ(cfg.endpoint_port, c.port) << c.endpoint;
    EXPECT_EQ(cfg.region, c.stored_region) << c.endpoint;
  }
}

TEST(ConfigHolder, ParseErrorCarriesUrlCause) {
  auto r = ConfigHolder::split_endpoint("http://bad host");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().source(), nullptr);
  EXPECT_EQ(r.error().source()->kind(), orb_qel_sdk::GenericError::Kind::UrlParseError);
}

TEST(ConfigHolder, CheckControlPorts) {
  struct Case {
    const char* endpoint;
    const char* control;
    const char* error;
    const char* control_domain;
  } cases[] = {
      {"https://qel.example.com:443", "https://ctl.example.com:8443",
       "mismatched port between control endpoint and endpoint"},
      {"http://qel.example.com:8080", "http://ctl.example.com",
       "mismatched port between control endpoint and endpoint"},
      {"http://qel.example.com:8080", "http://ctl.example.com:8080", nullptr,
       "ctl.example.com:8080"},
      {"qel.example.com", "CTL.example.com/", nullptr, "ctl.example.com"},
  };
  for (auto& c : cases) {
    ConfigHolder cfg;
    ASSERT_TRUE(cfg.check(c.endpoint, "r1"));
    auto r = cfg.check_control(c.control);
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.control;
      EXPECT_EQ(message_of(r.error()), c.error);
      EXPECT_EQ(cfg.control_domain, "");
    } else {
      ASSERT_TRUE(r.has_value()) << c.control;
      EXPECT_EQ(cfg.control_domain, c.control_domain);
    }
  }
}

TEST(ConfigHolder, CheckControlDefaults) {
  ConfigHolder known;
  ASSERT_TRUE(known.check("", "cn-shanghai"));
  ASSERT_TRUE(known.check_control(""));
  EXPECT_EQ(known.control_scheme, "https://");
  EXPECT_EQ(known.control_domain, "qel-control-cn-shanghai.orbinel.com");

  ConfigHolder unknown;
  ASSERT_TRUE(unknown.check("qel.example.com", "moon-1"));
  ASSERT_TRUE(unknown.check_control(""));
  EXPECT_EQ(unknown.control_domain, "");

  ConfigHolder no_region;
  no_region.region = "";
  auto r = no_region.check_control("ctl.example.com");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(message_of(r.error()), "no region specified");
}

TEST(ConfigHolder, RegionTablesAreComplete) {
  for (auto region : {"cn-beijing", "cn-shanghai", "cn-guangzhou", "cn-hongkong", "ap-southeast-1",
                      "ap-southeast-3"}) {
    ASSERT_TRUE(orb_qel_sdk::config::region_endpoints().contains(region)) << region;
    ASSERT_TRUE(orb_qel_sdk::config::region_control_endpoints().contains(region)) << region;
    ConfigHolder c;
    EXPECT_TRUE(c.check("", region)) << region;
    EXPECT_TRUE(c.check_control("")) << region;
  }
  EXPECT_EQ(orb_qel_sdk::config::region_endpoints().size(), 6u);
  EXPECT_TRUE(orb_qel_sdk::config::is_qel_s3_endpoint("qel-s3-cn-beijing2.ivolces.orbinel.com"));
}

TEST(ConfigHolder, HostsAndEndpoints) {
  ConfigHolder c;
  ASSERT_TRUE(c.check("https://d.example.com", "r1"));
  EXPECT_EQ(c.get_host("bkt"), "bkt.d.example.com");
  EXPECT_EQ(c.get_host(""), "d.example.com");
  EXPECT_EQ(c.get_endpoint("bkt", "a b/c"), "https://bkt.d.example.com/a%20b/c");
  EXPECT_EQ(c.get_endpoint("bkt", ""), "https://bkt.d.example.com");
  EXPECT_EQ(c.get_endpoint_with_domain("bkt", "k", "http://", "other.com", false, false),
            "http://bkt.other.com");
  EXPECT_EQ(c.get_host_with_domain("bkt", "other.com", true), "other.com");
  c.is_custom_domain = true;
  EXPECT_EQ(c.get_host("bkt"), "d.example.com");
  EXPECT_EQ(c.get_endpoint("bkt", "k"), "https://d.example.com/k");
}

TEST(ConfigHolder, UserAgent) {
  struct Case {
    const char* product;
    const char* soft;
    const char* version;
    std::optional<std::map<std::string, std::string>> kv;
    const char* want;
  } cases[] = {
      {"", "", "", std::nullopt, "orb-qel-sdk/2.9.19 (linux/x86_64)"},
      {"", "", "", std::map<std::string, std::string>{}, "orb-qel-sdk/2.9.19 (linux/x86_64)"},
      {"p", "", "v", std::nullopt, "orb-qel-sdk/2.9.19 (linux/x86_64) -- p/undefined/v"},
      {"", "", "", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}},
       "orb-qel-sdk/2.9.19 (linux/x86_64) -- undefined/undefined/undefined(a/1;b/2)"},
      {"p", "s", "v", std::map<std::string, std::string>{},
       "orb-qel-sdk/2.9.19 (linux/x86_64) -- p/s/v()"},
      {"p", "s", "v", std::map<std::string, std::string>{{"B", "x"}, {"a", "y"}},
       "orb-qel-sdk/2.9.19 (linux/x86_64) -- p/s/v(B/x;a/y)"},
  };
  for (auto& c : cases) {
    ConfigHolder cfg;
    cfg.user_agent_product_name = c.product;
    cfg.user_agent_soft_name = c.soft;
    cfg.user_agent_soft_version = c.version;
    cfg.user_agent_customized_key_values = c.kv;
    EXPECT_EQ(cfg.gen_user_agent(), c.want);
    EXPECT_EQ(cfg.user_agent, c.want);
  }
}

TEST(ConfigHolder, ProxyUrl) {
  struct Case {
    const char* host;
    std::int64_t port;
    const char* user;
    const char* password;
    const char* want;
  } cases[] = {
      {"", 8080, "u", "p", ""},
      {"Proxy.Example.com", -1, "", "", "http://proxy.example.com"},
      {"proxy.example.com", 3128, "", "", "http://proxy.example.com:3128"},
      {"https://proxy.example.com", 0, "", "", "https://proxy.example.com:0"},
      {"proxy.example.com", 3128, "user", "", "http://proxy.example.com:3128"},
      {"proxy.example.com", 3128, "us@er", "p:ss/w%rd",
       "http://us%40er:p%3Ass%2Fw%25rd@proxy.example.com:3128"},
      {"///", 3128, "", "", ""},
      {"HTTPS://Proxy.Example.com//", -1, "", "", "https://proxy.example.com"},
      {"http://[::1", -1, "", "", "error"},
  };
  for (auto& c : cases) {
    ConfigHolder cfg;
    cfg.proxy_host = c.host;
    cfg.proxy_port = c.port;
    cfg.proxy_user = c.user;
    cfg.proxy_password = c.password;
    EXPECT_EQ(build_proxy_url(cfg).value_or("error"), c.want) << c.host;
  }
}

TEST(ConfigHolder, CredentialsProviderAnswersAtOnce) {
  CommonCredentialsProvider provider(CommonCredentials{"AK", "SK", "TOKEN"});
  asio::io_context io;
  std::shared_ptr<const CommonCredentials> got;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await provider.credentials(36000);
        EXPECT_TRUE(r.has_value());
        if (r) got = *r;
        auto again = co_await provider.credentials(-1);
        EXPECT_EQ(again->get(), got.get());
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_key_id, "AK");
  EXPECT_EQ(got->secret_access_key, "SK");
  EXPECT_EQ(got->security_token, "TOKEN");
}

TEST(TlsFiles, LoadAndCheck) {
  const fs::path dir = fs::temp_directory_path() / ("orb_tls_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto write = [&](const char* name, const std::string& data) {
    std::ofstream(dir / name, std::ios::binary) << data;
    return (dir / name).string();
  };
  auto missing = internal::load_file_to_buf((dir / "nope").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open file " + (dir / "nope").string() + " error");
  ASSERT_NE(missing.error().source(), nullptr);
  EXPECT_EQ(missing.error().source()->kind(), orb_qel_sdk::GenericError::Kind::IoError);

  auto folder = internal::load_file_to_buf(dir.string());  // opening works, reading a folder fails
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "read file " + dir.string() + " error");

  const std::string pem =
      "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n"
      "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";
  auto id = internal::build_identity(write("id.pem", pem), "");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, pem);
  auto bad_id = internal::build_identity(
      write("cert_only.pem", pem.substr(0, pem.find("-----BEGIN PRIVATE"))), "");
  ASSERT_FALSE(bad_id.has_value());
  EXPECT_EQ(bad_id.error().message(), "build identity error");

  std::string der = std::string("\x30\x03\x02\x01\x05", 5);
  EXPECT_TRUE(internal::build_certificate(write("c.der", der)).has_value());
  auto bad_cert = internal::build_certificate(write("c.pem", pem));
  ASSERT_FALSE(bad_cert.has_value());
  EXPECT_EQ(bad_cert.error().message(), "build certificate error");
  fs::remove_all(dir);
}
