// Credentials of a file-service client: a static key pair (signed requests),
// OAuth tokens (bearer header, renewed by a background worker) or none.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <qel_platform/shared_cell.hpp>
#include <qel_platform/sync.hpp>
#include <string>
#include <variant>

#include "orb_pav_sdk/error.hpp"
#include "orb_pav_sdk/headers.hpp"

namespace orb_pav_sdk {

struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> token_type;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::chrono::steady_clock::time_point> expires_at;
};

// The token state shared by every clone of one OAuth credentials value and by
// its refresh worker.
struct OAuthCredentialState {
  std::chrono::nanoseconds refresh_before_expiry = std::chrono::seconds(120);
  std::chrono::nanoseconds retry_delay = std::chrono::seconds(30);
  qel_platform::AtomicSharedPtr<const OAuthTokens> tokens;
  // Cancelled once the last credentials handle is gone: the shutdown flag and
  // its wake-up in one.
  qel_platform::CancellationToken shutdown;
  std::mutex worker_mu;
  qel_platform::JoinHandle<void> worker;  // under worker_mu
  std::atomic<bool> worker_started{false};
  // Successful refreshes (worker and on-demand).
  std::atomic<std::uint64_t> refreshes{0};
};

// How long the worker waits before its next refresh: until 120 s before the
// expiry, or `expires_in` minus 120 s, or 5 s when no expiry is known; at
// least 1 s.
std::chrono::nanoseconds oauth_refresh_wait(const OAuthTokens& t,
                                            std::chrono::nanoseconds refresh_before_expiry,
                                            std::chrono::steady_clock::time_point now);

// Renews the token set at "{endpoint}/v2/oauth/token".
asio::awaitable<std::expected<void, Error>> refresh_oauth_tokens(
    std::shared_ptr<OAuthCredentialState> state, std::shared_ptr<qel_platform::HttpClient> http,
    std::string endpoint);

// The first 16384 bytes as UTF-8 (invalid sequences replaced), with
// "...(truncated)" when longer.
std::string oauth_body_preview(std::string_view bytes);

class OAuthCredentials {
 public:
  explicit OAuthCredentials(OAuthTokens first);

  OAuthTokens current_tokens() const;
  // Sets "authorization" to "{token_type} {access_token}".
  std::expected<void, Error> apply_bearer_auth(HeaderMap& headers) const;
  // Starts the refresh worker once per state, on the calling thread's runtime.
  std::expected<void, Error> ensure_refresh_worker(std::shared_ptr<qel_platform::HttpClient> http,
                                                   const std::string& endpoint) const;
  // Refreshes now when there is no access token.
  asio::awaitable<std::expected<void, Error>> ensure_access_token(
      std::shared_ptr<qel_platform::HttpClient> http, std::string endpoint) const;

  const std::shared_ptr<OAuthCredentialState>& state() const;

 private:
  struct Owner;
  std::shared_ptr<Owner> owner_;
};

struct StaticCredentials {
  std::string access_key;
  std::string secret_key;
  std::optional<std::string> security_token;
};

struct AnonymousCredentials {};

class Credentials {
 public:
  using Value = std::variant<StaticCredentials, OAuthCredentials, AnonymousCredentials>;

  Credentials() : v_(AnonymousCredentials{}) {}
  static Credentials static_keys(std::string ak, std::string sk,
                                 std::optional<std::string> token = std::nullopt) {
    return Credentials(StaticCredentials{std::move(ak), std::move(sk), std::move(token)});
  }
  static Credentials anonymous() { return Credentials(AnonymousCredentials{}); }
  // Fails with "oauth: refresh_token must not be empty".
  static std::expected<Credentials, Error> new_oauth(std::string access_token,
                                                     std::string refresh_token);

  Credentials clone() const { return *this; }
  const Value& value() const { return v_; }

 private:
  explicit Credentials(Value v) : v_(std::move(v)) {}
  Value v_;
};

}  // namespace orb_pav_sdk
