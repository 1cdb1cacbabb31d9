// The back-end registrations: each back end's refusals, rate limiter and adapter arguments.
#include "qelnativeclient_core/backend_registry.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backends/morv/morv_backend.hpp"
#include "backends/pav/pav_backend.hpp"
#include "backends/qel/qel_backend.hpp"
#include "orb_qel_sdk/rate_limiter.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace {

// These names go into the registrations as well as into the refusal texts, so renaming one changes
// error messages: refuse("rate_limiter", kMorvName) reads "rate_limiter is not supported for
// MorvaneQel".
constexpr std::string_view kQelName = "OrbinelQel";
constexpr std::string_view kPavName = "OrbinelPav";
constexpr std::string_view kMorvName = "MorvaneQel";

// "<what> is not supported for <back end>".
std::unexpected<QelError> refuse(std::string_view what, std::string_view backend) {
  return std::unexpected(new_qel_error(fmt::format("{} is not supported for {}", what, backend)));
}
// "<back end> <part> is not available": no constructor was registered for it.
std::unexpected<QelError> unavailable(std::string_view backend, std::string_view part) {
  return std::unexpected(new_qel_error(fmt::format("{} {} is not available", backend, part)));
}

// The builders test these before calling std::get, which throws std::bad_variant_access when the
// variant holds another alternative.
bool is_oauth(const ClientConfig& c) { return std::holds_alternative<OAuth>(c.auth_type); }
bool is_kaf(const ClientConfig& c) { return std::holds_alternative<Kaf>(c.service_domain_type); }

// The adapter's outcome with the rate limiter chosen before it.
QelResult<BuiltBackend> built(QelResult<std::shared_ptr<UniClient>> backend, RateLimiter limiter) {
  if (!backend) return std::unexpected(std::move(backend.error()));
  return BuiltBackend{std::move(limiter), std::move(*backend)};
}

}  // namespace

// An empty `make` is accepted here and reported only when the back end is built, so registering
// never fails. The builder keeps its own copy of the factory and can run repeatedly.
BackendRegistration orbinel_qel_backend(OrbinelQelFactory make) {
  auto build = [make = std::move(make)](const BackendRequest& r) -> QelResult<BuiltBackend> {
    const ClientConfig& c = r.config;
    // Refusals come in a fixed order and the first one wins: a request with both OAuth and a kaf
    // domain is answered with the OAuth text.
    if (is_oauth(c)) return refuse("OAuth auth_type", kQelName);
    RateLimiter limiter = NoRateLimiter{};
    // A rate of 0 means no limiter, whatever the burst says.
    if (r.rate_limit != 0) {
      // The burst comes first here, while the limiter factory of the pav back end takes the rate
      // first.
      limiter = QelRateLimiter{
          orb_qel_sdk::common::RateLimiter::create(r.rate_limit_burst, r.rate_limit)};
    }
    // Has to stay ahead of the std::get<Endpoint> below. A limiter made above is simply dropped on
    // refusal.
    if (is_kaf(c)) return refuse("kaf service_domain_type", kQelName);
    if (!make) return unavailable(kQelName, "back end");
    const auto& keys = std::get<KeyPair>(c.auth_type);
    // Both references point into the request's config and hold only for this call. A domain
    // without an endpoint is passed on as an empty text.
    const auto& domain = std::get<Endpoint>(c.service_domain_type);
    return built(
        make(OrbinelQelArgs{c.runtime, domain.region, domain.endpoint.value_or(""), keys.ak,
                            keys.sk, c.max_retry_count, c.enable_crc, c.dns_cache_async_refresh,
                            c.timeouts, c.user_agent_conf, keys.security_token, r.enable_verify_ssl,
                            r.is_custom_domain, r.use_blocking_file_reader}),
        std::move(limiter));
  };
  return BackendRegistration{kCloudTypeQel, "qel", kQelName, kDefaultTimeouts, std::move(build)};
}

BackendRegistration orbinel_pav_backend(OrbinelPavFactory make, PavRateLimiterFactory limiter) {
  auto build = [make = std::move(make), make_limiter = std::move(limiter)](
                   const BackendRequest& r) -> QelResult<BuiltBackend> {
    const ClientConfig& c = r.config;
    // OAuth is not refused for this back end: auth_type is handed over whole, so no
    // std::get<KeyPair> is needed.
    if (r.is_custom_domain) return refuse("is_custom_domain", kPavName);
    if (c.dns_cache_async_refresh) {
      return refuse("dns_cache_async_refresh", kPavName);
    }
    RateLimiter limiter = NoRateLimiter{};
    if (r.rate_limit != 0) {
      // A missing limiter factory matters only when a rate is asked for; with rate 0 the build
      // goes on without it.
      if (!make_limiter) return unavailable(kPavName, "rate limiter");
      limiter = PavRateLimiter{make_limiter(r.rate_limit, r.rate_limit_burst)};
    }
    if (is_kaf(c)) return refuse("kaf service_domain_type", kPavName);
    if (!make) return unavailable(kPavName, "back end");
    const auto& domain = std::get<Endpoint>(c.service_domain_type);
    return built(
        make(OrbinelPavArgs{c.runtime, c.auth_type, domain.region, domain.endpoint.value_or(""),
                            c.max_retry_count, c.enable_crc, c.timeouts, c.user_agent_conf,
                            r.enable_verify_ssl, r.use_blocking_file_reader}),
        std::move(limiter));
  };
  return BackendRegistration{kCloudTypePav, "pav", kPavName, kDefaultTimeouts, std::move(build)};
}

BackendRegistration morv_qel_backend(MorvQelFactory make) {
  auto build = [make = std::move(make)](const BackendRequest& r) -> QelResult<BuiltBackend> {
    const ClientConfig& c = r.config;
    // Custom domains, asynchronous DNS refresh and any non-zero rate are refused as well, which is
    // why the result can carry NoRateLimiter unconditionally. A kaf domain is accepted, as
    // service_domain_type is passed on unopened.
    if (is_oauth(c)) return refuse("OAuth auth_type", kMorvName);
    if (r.is_custom_domain) return refuse("is_custom_domain", kMorvName);
    if (c.dns_cache_async_refresh) {
      return refuse("dns_cache_async_refresh", kMorvName);
    }
    if (r.rate_limit != 0) return refuse("rate_limiter", kMorvName);
    if (!make) return unavailable(kMorvName, "back end");
    const auto& keys = std::get<KeyPair>(c.auth_type);
    return built(make(MorvQelArgs{c.runtime, c.service_domain_type, keys.ak, keys.sk,
                                  c.max_retry_count, c.enable_crc, c.timeouts, c.user_agent_conf,
                                  r.enable_verify_ssl, r.use_blocking_file_reader}),
                 NoRateLimiter{});
  };
  return BackendRegistration{kCloudTypeMorvQel, "morv_qel", kMorvName, kDefaultTimeouts,
                             std::move(build)};
}

const std::vector<BackendRegistration>& default_backends() {
  // Built once, on the first call, with the thread-safe initialisation of a local static. Pointers
  // that find_backend returns into this list stay valid while the program runs.
  static const std::vector<BackendRegistration> backends{
      orbinel_qel_backend(new_orbinel_qel_client),
      orbinel_pav_backend(new_orbinel_pav_client, new_pav_rate_limiter),
      morv_qel_backend(new_morv_qel_client),
  };
  return backends;
}

// Answers a pointer into `backends`, so the vector must outlive it and stay unchanged. An unknown
// code gets the kCloudTypeQel entry, and null comes back only when that entry is absent too.
const BackendRegistration* find_backend(const std::vector<BackendRegistration>& backends,
                                        std::uint8_t code) {
  const BackendRegistration* fallback = nullptr;
  for (const auto& b : backends) {
    if (b.code == code) return &b;
    if (b.code == kCloudTypeQel) fallback = &b;
  }
  return fallback;
}

// The comparison is exact and covers default_backends() alone. An unknown name is no error: it
// answers kCloudTypeQel, just as no name does.
std::uint8_t cloud_type_code(std::optional<std::string_view> name) {
  if (name) {
    for (const auto& b : default_backends()) {
      if (b.name == *name) return b.code;
    }
  }
  return kCloudTypeQel;
}

}  // namespace qelnativeclient_core
