// Configuration of one internal SDK client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace morv_qel_sdk::config {

inline constexpr const char* SDK_PRODUCT = "morv-qel-native-sdk";
inline constexpr const char* SDK_VERSION = "0.1.15";

struct ConfigHolder {
  std::string endpoint;
  std::string scheme = "http";
  std::string service_name = "lumora.qel.qelapi";
  std::string idc;
  std::string ruk_idc;
  std::string region;
  std::string cluster = "default";
  std::string addr_family;
  std::string remote_kaf = "-";
  std::string user_agent_product;
  std::string user_agent_module;
  std::string user_agent_version;
  std::string user_agent;
  std::int64_t max_retry_count = 3;
  std::chrono::milliseconds request_timeout{10000};
  std::chrono::milliseconds connection_timeout{10000};
  std::size_t max_connections = 1024;
  std::int64_t idle_connection_time = 60000;
  std::optional<std::map<std::string, std::string>> user_agent_extra;
  bool use_ruk = false;
  bool enable_crc = true;
  bool no_proxy = false;
  bool blocking_file_read = false;

  static ConfigHolder default_config() { return {}; }

  // Builds `user_agent` from the caller parts and extra pairs.
  void gen_user_agent();
  // `service_name`, then ".service." and `idc` when `idc` is not empty.
  std::string get_service_name() const;
};

}  // namespace morv_qel_sdk::config
