// The back ends a core client can be built on, one registration each: its cloud_type code, the
// cloud_type text the Python module maps to that code, the name its refusals give, its default
// time-outs and the function that checks a configuration against it and builds it.
//
// - Construction (QelClient::with_runtime_inner) takes the registration of the configuration's
//   cloud_type from its factories' `backends`; an unregistered code takes the public cloud's
//   (kCloudTypeQel). The Python module reads the default registrations for the code of a
//   cloud_type text and for the time-outs that stand in for values below 1.
// - A registration's build checks, in the back end's own order, what the back end refuses (each
//   refusal a client error built from its message alone), builds the rate limiter when a rate is
//   set and then the adapter with the factory it was registered with; an adapter's error is
//   returned unchanged. It sends no request.
// - Adding a back end: its code constant, its RateLimiter variant when it has a limiter, its
//   argument record and adapter, and one registration in default_backends().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "qelnativeclient_core/backend_args.hpp"
#include "qelnativeclient_core/client_config.hpp"
#include "qelnativeclient_core/uni_client.hpp"

namespace orb_pav_sdk {
class RateLimiter;
}  // namespace orb_pav_sdk

namespace qelnativeclient_core {

// What a back end is built from: the client's configuration (its runtime present), the settings
// with_cloud_type fixes, and the rate-limit values already corrected (neither negative).
struct BackendRequest {
  const ClientConfig& config;
  bool is_custom_domain = false;
  bool enable_verify_ssl = true;
  std::optional<bool> use_blocking_file_reader;
  std::int64_t rate_limit = 0;
  std::int64_t rate_limit_burst = 0;
};

// A built back end and the rate limiter the client hands to its data operations.
struct BuiltBackend {
  RateLimiter rate_limiter = NoRateLimiter{};
  std::shared_ptr<UniClient> uni_client;
};

struct BackendRegistration {
  std::uint8_t code = kCloudTypeQel;
  std::string_view name;          // the module's cloud_type text
  std::string_view display_name;  // as the refusals name the back end
  Timeouts default_timeouts = kDefaultTimeouts;
  std::function<QelResult<BuiltBackend>(const BackendRequest&)> build;
};

// The adapters' constructors as the registrations take them (tests hand in their own).
using OrbinelQelFactory = std::function<QelResult<std::shared_ptr<UniClient>>(OrbinelQelArgs)>;
using OrbinelPavFactory = std::function<QelResult<std::shared_ptr<UniClient>>(OrbinelPavArgs)>;
using MorvQelFactory = std::function<QelResult<std::shared_ptr<UniClient>>(MorvQelArgs)>;
// The file-service SDK limiter from (rate, burst).
using PavRateLimiterFactory =
    std::function<std::shared_ptr<orb_pav_sdk::RateLimiter>(std::int64_t, std::int64_t)>;

// The public cloud (code 0, "qel", "OrbinelQel"): refuses OAuth credentials and a discovered
// service; its limiter is the object-storage SDK's.
BackendRegistration orbinel_qel_backend(OrbinelQelFactory make);
// The file service (code 1, "pav", "OrbinelPav"): refuses a custom domain, the DNS cache's
// asynchronous refresh and a discovered service; takes either credential kind.
BackendRegistration orbinel_pav_backend(OrbinelPavFactory make, PavRateLimiterFactory limiter);
// The internal service (code 2, "morv_qel", "MorvaneQel"): refuses OAuth credentials, a custom
// domain, the DNS cache's asynchronous refresh and any rate limit; takes either service domain.
BackendRegistration morv_qel_backend(MorvQelFactory make);

// The three back ends with their adapters' own constructors (the default factories' `backends`).
const std::vector<BackendRegistration>& default_backends();

// The registration of `code` in `backends`, else the public cloud's; null when neither is there.
const BackendRegistration* find_backend(const std::vector<BackendRegistration>& backends,
                                        std::uint8_t code);

// The code of a cloud_type text among the default back ends: the one registered under that
// name, else (any other text, or none) the public cloud's.
std::uint8_t cloud_type_code(std::optional<std::string_view> name);

}  // namespace qelnativeclient_core
