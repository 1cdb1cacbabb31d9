#include "orb_pav_sdk/config.hpp"

#include <fmt/format.h>

namespace orb_pav_sdk {

namespace {

constexpr std::string_view kOs =
#if defined(__linux__)
    "linux";
#elif defined(__APPLE__)
    "macos";
#else
    "unknown";
#endif

constexpr std::string_view kArch =
#if defined(__x86_64__)
    "x86_64";
#elif defined(__aarch64__)
    "aarch64";
#else
    "unknown";
#endif

}  // namespace

ClientConfigBuilder ClientConfigBuilder::add_user_agent_kv(std::string key, std::string value) && {
  if (!c_.user_agent_kvs) c_.user_agent_kvs.emplace();
  (*c_.user_agent_kvs)[std::move(key)] = std::move(value);
  return std::move(*this);
}

ClientConfig ClientConfigBuilder::build() && {
  if (c_.user_agent.empty()) {
    std::string ua = fmt::format("{} ({}/{})", kSdkVersionToken, kOs, kArch);
    const bool no_kvs = !c_.user_agent_kvs || c_.user_agent_kvs->empty();
    if (!(c_.user_agent_product.empty() && c_.user_agent_module.empty() &&
          c_.user_agent_version.empty() && no_kvs)) {
      auto part = [](const std::string& s) { return s.empty() ? std::string("UNDEFINED") : s; };
      ua += fmt::format(" -- {}/{}/{}", part(c_.user_agent_product), part(c_.user_agent_module),
                        part(c_.user_agent_version));
    }
    if (c_.user_agent_kvs) {
      ua += "(";
      bool first = true;
      for (const auto& [k, v] : *c_.user_agent_kvs) {  // std::map: byte-wise ascending keys
        if (!first) ua += ";";
        first = false;
        ua += k + "/" + v;
      }
      ua += ")";
    }
    c_.user_agent = std::move(ua);
  }
  return std::move(c_);
}

}  // namespace orb_pav_sdk
