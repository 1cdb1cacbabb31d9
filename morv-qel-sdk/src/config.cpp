#include "morv_qel_sdk/config.hpp"

#include <fmt/format.h>

namespace morv_qel_sdk::config {

namespace {
constexpr const char* kOs = "linux";
constexpr const char* kArch = "x86_64";
std::string_view or_undefined(const std::string& s) {
  return s.empty() ? std::string_view("undefined") : s;
}
}  // namespace

void ConfigHolder::gen_user_agent() {
  const bool no_extra = !user_agent_extra || user_agent_extra->empty();
  if (user_agent_product.empty() && user_agent_module.empty() && user_agent_version.empty() &&
      no_extra) {
    user_agent = fmt::format("{}/{} ({}/{})", SDK_PRODUCT, SDK_VERSION, kOs, kArch);
    return;
  }
  user_agent = fmt::format("{}/{} ({}/{}) -- {}/{}/{}", SDK_PRODUCT, SDK_VERSION, kOs, kArch,
                           or_undefined(user_agent_product), or_undefined(user_agent_module),
                           or_undefined(user_agent_version));
  if (!no_extra) {
    user_agent.push_back('(');
    bool first = true;
    for (const auto& [k, v] : *user_agent_extra) {  // std::map: sorted by name, bytewise
      if (!first) user_agent.push_back(';');
      first = false;
      user_agent.append(k).push_back('/');
      user_agent.append(v);
    }
    user_agent.push_back(')');
  }
}

std::string ConfigHolder::get_service_name() const {
  if (idc.empty()) return service_name;
  return service_name + ".service." + idc;
}

}  // namespace morv_qel_sdk::config
