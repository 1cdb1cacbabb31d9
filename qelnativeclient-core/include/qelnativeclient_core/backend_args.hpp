// The arguments each back-end adapter's constructor takes, as the core client hands them over
// once it has checked the configuration against the back end (see QelClient::with_runtime_inner):
// OrbinelQelArgs for the public cloud, OrbinelPavArgs for the file service, MorvQelArgs for the
// internal object service. Only what a back end accepts is in its record: the file service
// takes either credential kind, the internal service either service-domain kind. An empty
// endpoint means none was configured. The adapters apply their own defaults to absent or
// non-positive time-outs (kDefaultTimeouts).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qelnativeclient_core/client_config.hpp"

namespace qelnativeclient_core {

struct OrbinelQelArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  std::string region;
  std::string endpoint;  // empty when not configured
  std::string ak;
  std::string sk;
  std::int64_t max_retry_count = 0;
  bool enable_crc = false;
  bool dns_cache_async_refresh = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  std::optional<std::string> security_token;
  bool enable_verify_ssl = true;  // TLS certificates of the service are checked
  bool is_custom_domain = false;
  std::optional<bool> use_blocking_file_reader;  // upload files read by blocking reads; absent: off
};

struct OrbinelPavArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  AuthType auth_type;
  std::string region;
  std::string endpoint;  // empty when not configured
  std::int64_t max_retry_count = 0;
  bool enable_crc = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  bool enable_verify_ssl = true;
  std::optional<bool> use_blocking_file_reader;
};

struct MorvQelArgs {
  std::shared_ptr<qel_platform::Runtime> runtime;
  ServiceDomainType service_domain_type;
  std::string ak;
  std::string sk;
  std::int64_t max_retry_count = 0;
  bool enable_crc = false;
  std::optional<Timeouts> timeouts;
  std::optional<UserAgentConf> user_agent_conf;
  bool enable_verify_ssl = true;
  std::optional<bool> use_blocking_file_reader;
};

}  // namespace qelnativeclient_core
