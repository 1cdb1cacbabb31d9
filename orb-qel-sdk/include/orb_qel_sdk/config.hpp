// Client configuration: endpoints and region tables, host and URL
// composition, the user agent, TLS file loading and common credentials.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "orb_qel_sdk/error.hpp"

namespace orb_qel_sdk::config {

struct ConfigHolder {
  std::optional<std::uint16_t> endpoint_port;  // set by check
  std::string proxy_host;
  std::string proxy_user;
  std::string proxy_password;
  std::string user_agent_product_name;
  std::string user_agent_soft_name;
  std::string user_agent_soft_version;
  std::string client_identity_file;
  std::string client_key_file;
  std::string ca_certificate_file;
  std::string user_agent;  // set by gen_user_agent
  std::string region = "cn-beijing";
  std::string scheme;          // "http://" or "https://", set by check
  std::string domain;          // host[:port], set by check
  std::string control_scheme;  // set by check_control
  std::string control_domain;  // set by check_control
  std::int64_t max_retry_count = 3;
  std::int64_t request_timeout = 120000;    // ms; <= 0: none
  std::int64_t connection_timeout = 10000;  // ms
  std::int64_t max_connections = 1024;
  std::int64_t idle_connection_time = 60000;  // ms
  std::int64_t dns_cache_time = 15;
  std::int64_t proxy_port = -1;
  std::int64_t expect_continue_threshold = 65536;
  std::int64_t high_latency_log_threshold = 100;
  std::optional<std::map<std::string, std::string>> user_agent_customized_key_values;
  std::int64_t max_redirects = 0;
  bool enable_crc = true;
  bool enable_verify_ssl = true;
  bool auto_recognize_content_type = true;
  bool is_custom_domain = false;
  bool dns_cache_async_refresh = true;
  bool disable_encoding_meta = false;
  bool use_blocking_file_reader = false;

  static ConfigHolder default_config() { return {}; }

  // Validates and stores region, scheme, domain and endpoint port; an empty
  // endpoint takes the region's default. Leaves the record unchanged on failure.
  std::expected<void, QelError> check(std::string endpoint, std::string region);
  // Validates and stores the control scheme and domain (after check).
  std::expected<void, QelError> check_control(std::string control_endpoint);

  // (scheme "http://" or "https://", domain host[:port], port)
  static std::expected<std::tuple<std::string, std::string, std::optional<std::uint16_t>>, QelError>
  split_endpoint(std::string_view endpoint);
  // (domain host[:port], scheme name, port) of an absolute URL.
  static std::expected<std::tuple<std::string, std::string, std::optional<std::uint16_t>>, QelError>
  parse_domain(std::string_view url_text);

  std::string get_host(std::string_view bucket) const;
  std::string get_host_with_domain(std::string_view bucket, std::string_view domain,
                                   bool custom) const;
  std::string get_endpoint(std::string_view bucket, std::string_view key) const;
  std::string get_endpoint_with_domain(std::string_view bucket, std::string_view key,
                                       std::string_view scheme, std::string_view domain,
                                       bool with_key, bool custom) const;

  // Builds the user agent and stores it in `user_agent`.
  std::string gen_user_agent();
};

// The proxy URL the HTTP client is given; empty when no proxy is set
// (`proxy_host` empty or only slashes). Lower-cased, "http://" put in front
// when it names neither http nor https, ":" and `proxy_port` appended when
// that is 0 or more; the user name and password, when both are given, are
// percent-encoded. A text that is no URL is an error.
std::expected<std::string, QelError> build_proxy_url(const ConfigHolder& config);

// Default endpoints per region and the refused S3-compatible hosts.
const std::map<std::string, std::string, std::less<>>& region_endpoints();
const std::map<std::string, std::string, std::less<>>& region_control_endpoints();
bool is_qel_s3_endpoint(std::string_view domain);

// Access key id, secret access key and security token (empty when none).
struct CommonCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string security_token;
};

// Hands out the credentials it holds.
class CommonCredentialsProvider {
 public:
  explicit CommonCredentialsProvider(CommonCredentials credentials)
      : credentials_(std::make_shared<const CommonCredentials>(std::move(credentials))) {}

  // Completes at once with the held credentials; `expiry_seconds` is not used.
  asio::awaitable<std::expected<std::shared_ptr<const CommonCredentials>, QelError>> credentials(
      std::int64_t expiry_seconds) const;
  const std::shared_ptr<const CommonCredentials>& current() const { return credentials_; }

 private:
  std::shared_ptr<const CommonCredentials> credentials_;
};

}  // namespace orb_qel_sdk::config

namespace orb_qel_sdk::internal {

// The whole file, or "open file {} error" / "read file {} error".
std::expected<std::string, QelError> load_file_to_buf(const std::string& path);
// The PEM text of the identity file, which must hold a certificate and its
// private key ("build identity error" otherwise). The key path is not read.
std::expected<std::string, QelError> build_identity(const std::string& identity_file,
                                                    const std::string& key_file);
// The DER bytes of one certificate ("build certificate error" otherwise).
std::expected<std::string, QelError> build_certificate(const std::string& path);

}  // namespace orb_qel_sdk::internal
