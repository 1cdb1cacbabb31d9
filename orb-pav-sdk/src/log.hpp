// The SDK's log targets.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace orb_pav_sdk::detail {

inline constexpr const char* kClientTarget = "orb_pav_sdk::client";
inline constexpr const char* kCredentialTarget = "orb_pav_sdk::credential";

// The logger registered for a target, or a silent one when none is.
std::shared_ptr<spdlog::logger> logger(const char* target);

inline std::shared_ptr<spdlog::logger> client_log() { return logger(kClientTarget); }
inline std::shared_ptr<spdlog::logger> credential_log() { return logger(kCredentialTarget); }

}  // namespace orb_pav_sdk::detail
