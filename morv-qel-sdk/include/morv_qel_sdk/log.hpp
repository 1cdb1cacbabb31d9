// Log targets of the internal SDK.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>
#include <string_view>

namespace morv_qel_sdk::log {

// The logger registered for a target or for its nearest parent module ("a::b", then "a"); null
// while no logging set-up registered one, and then nothing is written.
inline std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  for (;;) {
    if (auto l = spdlog::get(std::string(target))) return l;
    auto sep = target.rfind("::");
    if (sep == std::string_view::npos) return nullptr;
    target = target.substr(0, sep);
  }
}

}  // namespace morv_qel_sdk::log
