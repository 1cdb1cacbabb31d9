// Settings of a file-service client and their builder; the user-agent text.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "orb_pav_sdk/retry.hpp"

namespace orb_pav_sdk {

inline constexpr std::string_view kSdkVersionToken = "orb-pav-sdk/2.0.1";

struct ClientConfig {
  std::string endpoint = "https://pav.cn-beijing.volcfile.com";
  std::string region = "cn-beijing";
  // Empty by default; ClientConfigBuilder::build() fills it, so a ClientConfig put together by
  // hand starts without this text.
  std::string user_agent;
  std::string user_agent_product;
  std::string user_agent_module;
  std::string user_agent_version;
  // Coarser durations convert implicitly and exactly: 60 s is held as 60,000,000,000 ns.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(10);
  RetryConfig retry;
  // Sorted by key on output; a key added twice keeps the later value.
  std::optional<std::map<std::string, std::string>> user_agent_kvs;
  std::size_t pool_max_idle_per_host = 1024;
  bool verify_tls = true;
  bool apply_credentials = true;
  bool enable_crc64_check = true;
  bool auto_content_type = true;
  bool async_file_read = true;
};

class ClientConfigBuilder {
 public:
  ClientConfigBuilder() = default;

// `name` becomes both the method and the ClientConfig field it sets, so the two must match. A type
// with a bare comma, such as a std::map with two arguments, would be split into extra macro
// arguments and cannot be used here. The setters need an rvalue and move the builder into the
// result, so use the returned object.
#define ORB_PAV_SETTER(name, type)     \
  ClientConfigBuilder name(type v)&& { \
    c_.name = std::move(v);            \
    return std::move(*this);           \
  }
  ORB_PAV_SETTER(endpoint, std::string)
  ORB_PAV_SETTER(region, std::string)
  ORB_PAV_SETTER(user_agent, std::string)
  ORB_PAV_SETTER(user_agent_product, std::string)
  ORB_PAV_SETTER(user_agent_module, std::string)
  ORB_PAV_SETTER(user_agent_version, std::string)
  ORB_PAV_SETTER(request_timeout, std::chrono::nanoseconds)
  ORB_PAV_SETTER(connect_timeout, std::chrono::nanoseconds)
  ORB_PAV_SETTER(retry, RetryConfig)
  ORB_PAV_SETTER(pool_max_idle_per_host, std::size_t)
  ORB_PAV_SETTER(verify_tls, bool)
  ORB_PAV_SETTER(apply_credentials, bool)
  ORB_PAV_SETTER(enable_crc64_check, bool)
  ORB_PAV_SETTER(auto_content_type, bool)
  ORB_PAV_SETTER(async_file_read, bool)
#undef ORB_PAV_SETTER
  ClientConfigBuilder base_delay(std::chrono::nanoseconds v) && {
    // Changes one field of the retry settings. A later retry(...) replaces the whole RetryConfig:
    // base_delay(x) followed by retry(r) ends with r's delay, while the reverse order keeps x.
    c_.retry.base_delay = v;
    return std::move(*this);
  }
  ClientConfigBuilder max_delay(std::chrono::nanoseconds v) && {
    c_.retry.max_delay = v;
    return std::move(*this);
  }
  ClientConfigBuilder max_retries(std::uint32_t v) && {
    c_.retry.max_retries = v;
    return std::move(*this);
  }
  ClientConfigBuilder add_user_agent_kv(std::string key, std::string value) &&;

  // Computes the user-agent text (unless one was set) and returns the settings.
  ClientConfig build() &&;

 private:
  ClientConfig c_;
};

}  // namespace orb_pav_sdk
