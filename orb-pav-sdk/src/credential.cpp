#include "orb_pav_sdk/credential.hpp"

#include <fmt/format.h>

#include <qel_platform/json.hpp>
#include <qel_platform/race.hpp>
#include <qel_platform/utf8.hpp>

#include "log.hpp"

namespace orb_pav_sdk {

namespace qp = qel_platform;
namespace json = qel_platform::json;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kMaxTokenAnswer = 1048576;

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_in;
  std::optional<std::string> token_type;
};

json::Status read_json(json::Reader& r, TokenResponse& t) {
  return r.read_record("TokenResponse",
                       {
                           json::field("access_token", t.access_token).required(),
                           json::field("refresh_token", t.refresh_token).required(),
                           json::field("expires_in", t.expires_in),
                           json::field("token_type", t.token_type),
                       });
}

std::string trim_endpoint(std::string_view e) {
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  return std::string(e);
}

Error stopped() { return Error::client("oauth: stopped"); }

// Waits for `task` unless the state shuts down first (then none).
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(const OAuthCredentialState& st,
                                                 asio::awaitable<T> task) {
  auto r = co_await qp::race(std::move(task), st.shutdown.cancelled());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

asio::awaitable<std::expected<std::string, Error>> read_limited_oauth_response_body(
    qp::HttpResponse& rs, const OAuthCredentialState& st) {
  if (auto len = rs.content_length(); len && *len > kMaxTokenAnswer)
    co_return std::unexpected(Error::invalid_response(fmt::format(
        "oauth response body too large: {} bytes, max allowed: {} bytes", *len, kMaxTokenAnswer)));
  std::string body;
  for (;;) {
    auto chunk = co_await unless_stopped(st, rs.next_chunk());
    if (!chunk) co_return std::unexpected(stopped());
    if (!*chunk) co_return std::unexpected(Error::http(chunk->error(), false, true));
    if (!**chunk) break;
    if (body.size() + (**chunk)->size() > kMaxTokenAnswer)
      co_return std::unexpected(Error::invalid_response(
          fmt::format("oauth response body exceeds max allowed size: {} bytes", kMaxTokenAnswer)));
    body.append((**chunk)->view());
  }
  co_return body;
}

asio::awaitable<void> oauth_refresh_loop(std::shared_ptr<OAuthCredentialState> st,
                                         std::shared_ptr<qp::HttpClient> http,
                                         std::string endpoint) {
  while (!st->shutdown.is_cancelled()) {
    auto tokens = st->tokens.load();
    auto wait =
        oauth_refresh_wait(*tokens, st->refresh_before_expiry, std::chrono::steady_clock::now());
    co_await qp::race(qp::sleep(wait), st->shutdown.cancelled());
    if (st->shutdown.is_cancelled()) break;
    auto r = co_await refresh_oauth_tokens(st, http, endpoint);
    if (st->shutdown.is_cancelled()) break;
    if (!r) {
      detail::credential_log()->warn("oauth token refresh failed error={}", r.error().to_string());
      co_await qp::race(qp::sleep(st->retry_delay), st->shutdown.cancelled());
    }
  }
  detail::credential_log()->debug("oauth refresh worker stopped");
}

}  // namespace

std::string oauth_body_preview(std::string_view bytes) { return body_preview(bytes); }

std::chrono::nanoseconds oauth_refresh_wait(const OAuthTokens& t, std::chrono::nanoseconds lead,
                                            std::chrono::steady_clock::time_point now) {
  std::chrono::nanoseconds wait;
  if (t.expires_at) {
    auto left = *t.expires_at - lead;
    wait = left > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(left - now) : 0ns;
  } else if (t.expires_in) {
    auto life = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(*t.expires_in, 1ull << 40))));
    wait = life > lead ? life - lead : 0ns;
  } else {
    wait = 5s;
  }
  return std::max<std::chrono::nanoseconds>(wait, 1s);
}

asio::awaitable<std::expected<void, Error>> refresh_oauth_tokens(
    std::shared_ptr<OAuthCredentialState> st, std::shared_ptr<qp::HttpClient> http,
    std::string endpoint) {
  if (st->shutdown.is_cancelled()) co_return std::unexpected(stopped());
  auto current = st->tokens.load();
  json::Writer w;
  w.begin_object()
      .member("grant_type", "refresh_token")
      .member("refresh_token", current->refresh_token)
      .end_object();
  auto body = std::move(w).finish();
  if (!body) co_return std::unexpected(Error::json(body.error().message));
  qp::HttpRequest rq(
      qp::HttpMethod::Post, trim_endpoint(endpoint) + "/v2/oauth/token",
      {{"content-type", "application/json"}},
      std::make_shared<qp::BufferBodySource>(std::vector<qp::Bytes>{qp::Bytes::copy_from(*body)}),
      body->size());
  auto sent = co_await unless_stopped(*st, http->send(std::move(rq)));
  if (!sent) co_return std::unexpected(stopped());
  if (!*sent) co_return std::unexpected(Error::http(sent->error(), true, false));
  qp::HttpResponse rs = std::move(**sent);
  auto answer = co_await read_limited_oauth_response_body(rs, *st);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (rs.status() >= 400)
    co_return std::unexpected(Error::client(fmt::format("oauth: refresh failed (status={}): {}",
                                                        rs.status(), oauth_body_preview(*answer))));
  auto parsed = json::read_document<TokenResponse>(*answer);
  if (!parsed) co_return std::unexpected(Error::json(parsed.error().message));
  auto next = std::make_shared<OAuthTokens>();
  next->access_token = std::move(parsed->access_token);
  next->refresh_token = std::move(parsed->refresh_token);
  next->token_type =
      parsed->token_type ? std::move(parsed->token_type) : std::optional<std::string>("Bearer");
  next->expires_in = parsed->expires_in;
  if (parsed->expires_in)
    next->expires_at = std::chrono::steady_clock::now() +
                       std::chrono::seconds(static_cast<std::int64_t>(
                           std::min<std::uint64_t>(*parsed->expires_in, 1ull << 40)));
  st->tokens.store(std::shared_ptr<const OAuthTokens>(std::move(next)));
  st->refreshes.fetch_add(1);
  detail::credential_log()->debug("oauth token refreshed");
  co_return std::expected<void, Error>{};
}

// Owned only by credentials handles: when the last handle goes, the worker
// (which holds the state, not the owner) is told to stop and aborted.
struct OAuthCredentials::Owner {
  std::shared_ptr<OAuthCredentialState> st;
  ~Owner() {
    st->shutdown.cancel();
    qp::JoinHandle<void> worker;
    {
      std::lock_guard lk(st->worker_mu);
      worker = std::move(st->worker);
    }
    worker.abort();
  }
};

OAuthCredentials::OAuthCredentials(OAuthTokens first) : owner_(std::make_shared<Owner>()) {
  owner_->st = std::make_shared<OAuthCredentialState>();
  owner_->st->tokens.store(std::make_shared<const OAuthTokens>(std::move(first)));
}

const std::shared_ptr<OAuthCredentialState>& OAuthCredentials::state() const { return owner_->st; }

OAuthTokens OAuthCredentials::current_tokens() const { return *owner_->st->tokens.load(); }

std::expected<void, Error> OAuthCredentials::apply_bearer_auth(HeaderMap& headers) const {
  auto t = owner_->st->tokens.load();
  if (t->access_token.empty())
    return std::unexpected(
        Error::client("oauth: access_token is empty; refresh is required before sending requests"));
  std::string value = t->token_type.value_or("Bearer") + " " + t->access_token;
  if (has_control_byte(value))
    return std::unexpected(
        Error::client("oauth: invalid bearer token header: failed to parse header value"));
  headers.set("authorization", std::move(value));
  return {};
}

std::expected<void, Error> OAuthCredentials::ensure_refresh_worker(
    std::shared_ptr<qp::HttpClient> http, const std::string& endpoint) const {
  auto& st = owner_->st;
  if (st->worker_started.load()) return {};
  std::lock_guard lk(st->worker_mu);
  if (st->worker_started.load() || st->worker.valid()) return {};
  auto rt = qp::Runtime::current();
  if (!rt)
    return std::unexpected(Error::client("oauth requests require an active qel_platform runtime"));
  st->worker = rt->spawn(oauth_refresh_loop(st, std::move(http), trim_endpoint(endpoint)));
  st->worker_started.store(true);
  return {};
}

asio::awaitable<std::expected<void, Error>> OAuthCredentials::ensure_access_token(
    std::shared_ptr<qp::HttpClient> http, std::string endpoint) const {
  auto st = owner_->st;
  if (!st->tokens.load()->access_token.empty()) co_return std::expected<void, Error>{};
  co_return co_await refresh_oauth_tokens(st, std::move(http), std::move(endpoint));
}

std::expected<Credentials, Error> Credentials::new_oauth(std::string access_token,
                                                         std::string refresh_token) {
  if (refresh_token.empty())
    return std::unexpected(Error::client("oauth: refresh_token must not be empty"));
  OAuthTokens first;
  first.access_token = std::move(access_token);
  first.refresh_token = std::move(refresh_token);
  first.token_type = "Bearer";
  return Credentials(OAuthCredentials(std::move(first)));
}

}  // namespace orb_pav_sdk
