// The configuration a core client is built from: QelClient::with_cloud_type takes one
// ClientConfig, whose members are the constructor's arguments in their order.
//
// - cloud_type picks the back end: kCloudTypePav the file service, kCloudTypeMorvQel the
//   internal object service, kCloudTypeQel (and any other code) the public cloud.
// - AuthType: a key pair (every back end) or an OAuth token (the file service only).
// - ServiceDomainType: region and optional endpoint (every back end) or a discovered service
//   (the internal back end only). A back end refuses a variant it does not take when the client
//   is built.
// - PartSizes and the task counts are stored unchanged, also when zero or negative: the streams
//   that use them apply their own defaults. Timeouts and UserAgentConf are forwarded to the back
//   end unchanged; kDefaultTimeouts is what every back end takes for an absent triple or a
//   member below 1.
// - CacheFileConfig and TempFileConfig name base folders; the client adds its own component
//   below them and creates nothing while it is built.
// Plain values: nothing here runs, allocates beyond its members or talks to a service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace qel_platform {
class Runtime;
}  // namespace qel_platform

namespace qelnativeclient_core {

struct KeyPair {
  std::string ak;
  std::string sk;
  std::optional<std::string> security_token;
};
struct OAuth {
  std::string access_token;
  std::optional<std::string> refresh_token;
};
// Credentials: a key pair (every back end) or an OAuth token (file service only).
using AuthType = std::variant<KeyPair, OAuth>;

struct Endpoint {
  std::string region;
  std::optional<std::string> endpoint;
};
struct Kaf {
  std::string service_name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<std::string> service_option;
  std::optional<std::string> addr_family;
  bool service_flag = false;
};
// How the service is addressed: region and endpoint (every back end) or a discovered service
// (internal back end only).
using ServiceDomainType = std::variant<Endpoint, Kaf>;

struct PartSizes {
  std::int64_t read = 0;
  std::int64_t write = 0;
  std::int64_t copy = 0;
};

// Milliseconds; forwarded unchanged to the back end, which applies its own defaults.
struct Timeouts {
  std::int64_t connection_timeout = 0;
  std::int64_t request_timeout = 0;
  std::int64_t idle_timeout = 0;
};

// The time-outs every back end takes when none are given, and that a member below 1 stands for.
inline constexpr Timeouts kDefaultTimeouts{10000, 120000, 10000};

struct UserAgentConf {
  std::string product;
  std::string version;
};

struct CacheFileConfig {
  std::string cache_file_folder;
  std::int64_t block_size = 0;
  std::int64_t block_expire_seconds = 0;
  std::int64_t cache_quota_size = 0;
};

struct TempFileConfig {
  std::string temp_file_folder;
  std::int64_t temp_file_quota_size = 0;
};

inline constexpr std::uint8_t kCloudTypeQel = 0;
inline constexpr std::uint8_t kCloudTypePav = 1;
inline constexpr std::uint8_t kCloudTypeMorvQel = 2;

// The arguments of QelClient::with_cloud_type, in its order.
struct ClientConfig {
  std::uint8_t cloud_type = kCloudTypeQel;  // any value other than 1 and 2 is the public cloud
  AuthType auth_type = KeyPair{};
  ServiceDomainType service_domain_type = Endpoint{};
  PartSizes part_sizes;
  std::int64_t max_retry_count = 3;
  std::int64_t max_prefetch_tasks = 3;
  std::int64_t shared_prefetch_tasks = 32;
  bool enable_crc = true;
  std::int64_t max_upload_part_tasks = 3;
  std::int64_t shared_upload_part_tasks = 32;
  std::int64_t max_upload_part_copy_tasks = 3;
  std::int64_t shared_upload_part_copy_tasks = 32;
  std::int64_t runtime_threads = 0;
  bool dns_cache_async_refresh = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  std::shared_ptr<qel_platform::Runtime> runtime;  // absent: the client builds its own
  std::optional<CacheFileConfig> cache_file_config;
  std::optional<TempFileConfig> temp_file_config;
  std::int64_t buffer_quota = 0;  // bytes; 0 unlimited
  std::int64_t rate_limit = 0;    // bytes per second; 0 none
  std::int64_t rate_limit_burst = 0;
};

}  // namespace qelnativeclient_core
