#include "orb_qel_sdk/asynchronous/qel.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <qel_platform/race.hpp>
#include <thread>

#include "orb_qel_sdk/content_type.hpp"
#include "orb_qel_sdk/logging.hpp"
#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/retry.hpp"
#include "orb_qel_sdk/signer.hpp"
#include "orb_qel_sdk/url.hpp"
#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::asynchronous::qel {

using error::GenericError;
using error::QelError;

namespace {

constexpr std::int64_t kCredentialsExpiry = 36000;
constexpr std::chrono::seconds kCredentialsRefreshInterval{600};
constexpr std::string_view kNotFoundEc = "0017-00000003";

// What a log line names the request by: the operation with its bucket and key.
struct OperationName {
  std::string_view operation;
  std::string_view bucket;
  std::string_view key;
};

}  // namespace
}  // namespace orb_qel_sdk::asynchronous::qel

// Formatted only when a line is written, so that a request whose outcome nobody logs makes no
// text of it.
template <>
struct fmt::formatter<orb_qel_sdk::asynchronous::qel::OperationName>
    : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const orb_qel_sdk::asynchronous::qel::OperationName& n, Context& ctx) const {
    if (!n.bucket.empty() && !n.key.empty())
      return fmt::format_to(ctx.out(), "{} for bucket {} and key {}", n.operation, n.bucket, n.key);
    if (!n.bucket.empty())
      return fmt::format_to(ctx.out(), "{} for bucket {}", n.operation, n.bucket);
    return fmt::format_to(ctx.out(), "{}", n.operation);
  }
};

namespace orb_qel_sdk::asynchronous::qel {
namespace {

void log_outcome(const OperationName& description, const detail::SuccessFacts* facts,
                 const QelError* failure, bool high_latency, unsigned __int128 cost) {
  auto logger = orb_qel_sdk::log::common_logger();
  if (!logger) return;
  const auto cost_ms = static_cast<std::uint64_t>(
      std::min<unsigned __int128>(cost, std::numeric_limits<std::uint64_t>::max()));
  if (facts) {
    if (high_latency) {
      if (logger->should_log(spdlog::level::warn))
        logger->warn(
            "high latency request {} succeed, http status: {}, request id: {}, cost: {} ms",
            description, facts->status, facts->request_id, cost_ms);
    } else if (logger->should_log(spdlog::level::info)) {
      logger->info("do {} succeed, http status: {}, request id: {}, cost: {} ms", description,
                   facts->status, facts->request_id, cost_ms);
    }
    return;
  }
  if (const auto* se = failure->as_server_error()) {
    if (high_latency) {
      if (logger->should_log(spdlog::level::warn))
        logger->warn(
            "high latency request {} finished, http status: {}, request id: {}, ec: {}, cost: {} "
            "ms",
            description, se->status_code, se->request_id, se->ec, cost_ms);
      return;
    }
    const auto level = se->status_code >= 500 ? spdlog::level::info : spdlog::level::warn;
    if (logger->should_log(level))
      logger->log(level, "do {} finished, http status: {}, request id: {}, ec: {}, cost: {} ms",
                  description, se->status_code, se->request_id, se->ec, cost_ms);
    return;
  }
  if (!logger->should_log(spdlog::level::warn)) return;
  if (high_latency) {
    logger->warn("high latency request {} failed, cost: {} ms", description, cost_ms);
  } else {
    logger->warn("do {} failed, cost: {} ms", description, cost_ms);
  }
}

asio::awaitable<void> credentials_refresh_task(std::shared_ptr<std::atomic<bool>> closed,
                                               std::shared_ptr<AsyncRuntime> runtime,
                                               std::shared_ptr<CredentialsProvider> provider,
                                               std::shared_ptr<CredentialsCache> cache,
                                               qel_platform::CancellationToken shutdown) {
  for (;;) {
    if (closed->load()) co_return;
    auto woke = co_await qel_platform::race(runtime->sleep(kCredentialsRefreshInterval),
                                            shutdown.cancelled());
    if (woke.index() == 1) co_return;
    auto got = co_await provider->credentials(kCredentialsExpiry);
    if (!got) {
      if (auto logger = orb_qel_sdk::log::common_logger())
        logger->warn("async load credentials error, {}", got.error());
      continue;
    }
    auto guard = co_await cache->lock.write();
    cache->value = std::move(*got);
  }
}

template <class Ctx>
void record_sent_crc(Ctx& ctx, std::uint64_t crc) {
  if constexpr (requires { ctx.crc64; }) ctx.crc64 = crc;
}

}  // namespace

std::chrono::milliseconds retry_delay(std::uint32_t retry_count, std::int64_t retry_after_seconds) {
  std::int64_t delay =
      retry_count >= 7 ? 10000 : std::min<std::int64_t>(100LL << retry_count, 10000);
  if (retry_after_seconds > 0) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    const std::int64_t after =
        retry_after_seconds > kMax / 1000 ? kMax : retry_after_seconds * 1000;
    delay = std::max(delay, after);
  }
  // A wait so long that it does not fit the clock is capped far in the future.
  constexpr std::int64_t kCap = std::int64_t{1} << 52;
  return std::chrono::milliseconds(std::min(delay, kCap));
}

// ------------------------------------------------------------------ client

QelClientImpl::~QelClientImpl() {
  closed->store(true);
  shutdown_signal.cancel();
}

bool QelClientImpl::refresh_credentials(std::string access_key, std::string secret_key,
                                        std::string security_token) {
  if (!static_credentials) return false;
  auto provider = std::make_shared<common::CommonProvider>(config::CommonCredentials{
      std::move(access_key), std::move(secret_key), std::move(security_token)});
  std::optional<Credentials> keys = provider->ready();
  credentials_provider.store(std::move(provider));
  static_keys.store(keys ? std::move(*keys) : nullptr);
  return true;
}

asio::awaitable<Result<Credentials>> QelClientImpl::load_credentials() const {
  {
    auto guard = co_await credentials_cache->lock.read();
    if (credentials_cache->value) co_return *credentials_cache->value;
  }
  auto provider = credentials_provider.load();
  auto got = co_await provider->credentials(kCredentialsExpiry);
  if (!got) {
    co_return std::unexpected(QelError::client_error_with_cause(
        "load credentials error", GenericError::default_error(got.error())));
  }
  co_return std::move(*got);
}

std::optional<Credentials> QelClientImpl::ready_credentials() const {
  if (static_credentials) {
    if (Credentials keys = static_keys.load()) return keys;
    return credentials_provider.load()->ready();
  }
  // Only a provider's credentials are cached (by the refresh task).
  {
    auto guard = credentials_cache->lock.try_read();
    if (!guard) return std::nullopt;
    if (credentials_cache->value) return *credentials_cache->value;
  }
  return credentials_provider.load()->ready();
}

asio::awaitable<Result<auth::PreSignedURLOutput>> QelClientImpl::pre_signed_url(
    const auth::PreSignedURLInput& input) const {
  auto creds = co_await load_credentials();
  if (!creds) co_return std::unexpected(std::move(creds.error()));
  auto cfg = config.load();
  co_return auth::pre_signed_url(*cfg, (*creds)->access_key_id, (*creds)->secret_access_key,
                                 (*creds)->security_token, input);
}

asio::awaitable<void> QelClientImpl::shutdown() {
  bool expected = false;
  closed->compare_exchange_strong(expected, true);
  shutdown_signal.cancel();
  std::optional<std::vector<std::optional<TaskHandle>>> tasks;
  {
    auto guard = co_await background_tasks_lock.lock();
    tasks = std::move(background_tasks);
    background_tasks.reset();
  }
  if (!tasks) co_return;
  for (auto& handle : *tasks) {
    if (handle && handle->valid()) (void)co_await handle->join();
  }
}

asio::awaitable<Result<HttpResponse>> QelClientImpl::do_request_by_client(RequestBody body,
                                                                          Request& request,
                                                                          AttemptInfo& info) const {
  std::optional<Credentials> creds = ready_credentials();
  if (!creds) {
    auto loaded = co_await load_credentials();
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    creds = std::move(*loaded);
  }
  SendState state;
  auto out = prepare_send(*config.load(), std::move(body), request, info, *creds, state);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return finish_send(co_await http_client->send(std::move(*out)), request, info, state);
}

Result<qel_platform::HttpRequest> QelClientImpl::prepare_send(const config::ConfigHolder& config,
                                                              RequestBody body, Request& request,
                                                              AttemptInfo& info,
                                                              const Credentials& creds,
                                                              SendState& state) const {
  const config::ConfigHolder* cfg = &config;
  if (info.is_control_operation && (cfg->control_scheme.empty() || cfg->control_domain.empty())) {
    return std::unexpected(
        QelError::client_error("request control operation but control endpoint is empty"));
  }
  orb_qel_sdk::internal::auto_recognize_content_type(request, cfg->auto_recognize_content_type);
  static const orb_qel_sdk::common::GenericInput kNoExtras;
  // The input's extras are borrowed; a copy is made only when the attempt signs with a date of
  // its own.
  const orb_qel_sdk::common::GenericInput& input_extras =
      info.generic_input ? *info.generic_input : kNoExtras;
  std::optional<orb_qel_sdk::common::GenericInput> dated;
  if (info.request_date && input_extras.request_date != info.request_date) {
    dated.emplace(input_extras);
    dated->request_date = info.request_date;
  }
  const orb_qel_sdk::common::GenericInput& extras = dated ? *dated : input_extras;
  if (auto s = auth::sign_header(request, creds->access_key_id, creds->secret_access_key,
                                 creds->security_token, *cfg, extras, info.is_control_operation);
      !s) {
    return std::unexpected(std::move(s.error()));
  }
  request.enable_crc = cfg->enable_crc;
  std::string url =
      orb_qel_sdk::internal::get_request_url(request, *cfg, info.is_control_operation);
  info.request_url = url;

  qel_platform::HttpRequest out;
  out.method = request.method;
  out.url = std::move(url);
  // Never re-sent by the transport on a kept-alive connection found dead.
  out.fresh_connection = constant::contains(constant::NO_IDEMPOTENT_OPERATIONS, request.operation);
  out.body_lender = request.body_lender;
  std::int64_t& body_length = state.body_length;
  out.headers.reserve(request.header.size() + (request.meta ? request.meta->size() : 0) + 3);
  // The signing above sets the host, the date and the signature anew for every attempt: their
  // values move to the engine's request instead of being copied. The signature also leaves the
  // request's headers (a retry signs again; an unsigned one sends none).
  for (auto& [name, value] : request.header) {
    // The engine frames the body from its declared length alone.
    if (name == "Content-Length" || name == "content-length") {
      if (auto n = orb_qel_sdk::internal::parse_i64(value)) body_length = *n;
      continue;
    }
    if (name == auth::HEADER_AUTHORIZATION || name == auth::HEADER_HOST ||
        name == auth::HEADER_DATE)
      out.headers.emplace_back(name, std::move(value));
    else
      out.headers.emplace_back(name, value);
  }
  request.header.erase(std::string(auth::HEADER_AUTHORIZATION));
  if (request.meta) {
    for (const auto& [name, value] : *request.meta) out.headers.emplace_back(name, value);
  }
  if (request.retry_count > 0) {
    out.headers.emplace_back(
        "x-sdk-retry-count",
        fmt::format("attempt={}; max={}", request.retry_count, cfg->max_retry_count));
  }
  if (cfg->expect_continue_threshold > 0 && body_length > cfg->expect_continue_threshold) {
    out.headers.emplace_back("Expect", "100-continue");
  }
  const bool upload = constant::contains(constant::ALL_UPLOAD_OPERATIONS, request.operation);
  const bool with_crc = state.with_crc = upload && cfg->enable_crc;
  // Only an upload with CRC-64 checks on counts what it sends.
  auto& crc_cell = state.crc_cell;
  if (with_crc) crc_cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  // A body whose CRC-64 the caller computed is not folded again on its way out.
  std::optional<std::uint64_t>& known_crc = state.known_crc;
  if (with_crc && body && body_length >= 0 && request.request_context)
    known_crc = request.request_context->body_crc64;

  if (!body) {
    // "Content-Length: 0" on every request without a body.
    out.body_length = 0;
  } else {
    const auto& ctx = request.request_context;
    // A body with a declared length always goes through the wrapper, which
    // cuts it at that length: surplus bytes would corrupt the connection.
    if (with_crc || (upload && ctx) || body_length >= 0) {
      auto wrapper = std::make_shared<orb_qel_sdk::reader::MultifunctionalReader>(
          orb_qel_sdk::reader::MultifunctionalReader::create(
              std::move(body), with_crc && !known_crc ? crc_cell : nullptr, body_length, request));
      if (ctx && (with_crc || upload)) {
        if (with_crc && ctx->pre_data_crc64) wrapper->set_start_crc64(ctx->pre_data_crc64);
        if (ctx->rate_limiter) wrapper->set_rate_limiter(ctx->rate_limiter);
        if (ctx->async_data_transfer_listener)
          wrapper->set_async_data_transfer_listener(ctx->async_data_transfer_listener);
      }
      out.body = std::move(wrapper);
    } else {
      out.body = std::move(body);
    }
    if (body_length >= 0) out.body_length = static_cast<std::uint64_t>(body_length);
  }

  return out;
}

Result<HttpResponse> QelClientImpl::finish_send(
    std::expected<qel_platform::HttpResponse, qel_platform::HttpError> sent, Request& request,
    AttemptInfo& info, const SendState& state) const {
  info.body_length = state.body_length;
  if (!sent) {
    if (sent.error().kind == qel_platform::HttpErrorKind::InvalidRequest) {
      info.body_length = -1;
      return std::unexpected(QelError::client_error_with_cause(
          "build request error", GenericError::default_error(sent.error().message)));
    }
    return std::unexpected(QelError::client_error_with_cause(
        "do request error", GenericError::http_request_error(sent.error().message)));
  }
  if (state.with_crc) {
    if (!request.request_context) request.request_context.emplace();
    std::uint64_t sent_crc = state.crc_cell->load();
    if (state.known_crc) {
      const auto& pre = request.request_context->pre_data_crc64;
      sent_crc = pre ? orb_qel_sdk::internal::combine_crc64(
                           *pre, *state.known_crc, static_cast<std::uint64_t>(state.body_length))
                     : *state.known_crc;
    }
    record_sent_crc(*request.request_context, sent_crc);
  }
  return std::move(*sent);
}

namespace detail {

Result<PipelineStart> begin_pipeline(const QelClientImpl& client,
                                     const orb_qel_sdk::internal::InputDescriptor& descriptor) {
  PipelineStart out;
  out.snapshot = client.config.load();
  auto names =
      orb_qel_sdk::internal::check_bucket_and_key(descriptor, out.snapshot->is_custom_domain);
  if (!names) return std::unexpected(std::move(names.error()));
  out.names = *names;
  out.operation = std::string(names->operation);
  return out;
}

std::optional<std::chrono::milliseconds> end_attempt(const PipelineStart& pipeline,
                                                     std::chrono::steady_clock::time_point start,
                                                     const AttemptInfo& info,
                                                     const SuccessFacts* facts, QelError* failure,
                                                     std::int64_t retry_count) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const unsigned __int128 cost = ms > 0 ? static_cast<unsigned __int128>(ms) : 0;
  const bool high_latency = orb_qel_sdk::internal::exceed_high_latency_log_threshold(
      pipeline.snapshot->high_latency_log_threshold, cost, info.body_length, pipeline.operation);
  const OperationName description{pipeline.names.operation, pipeline.names.bucket,
                                  pipeline.names.key};
  log_outcome(description, facts, failure, high_latency, cost);
  if (facts) return std::nullopt;
  auto [retry_after, retry] = orb_qel_sdk::internal::check_need_retry(
      *failure, retry_count, pipeline.snapshot->max_retry_count, pipeline.operation);
  if (!retry) {
    if (info.request_url) failure->set_request_url(*info.request_url);
    return std::nullopt;
  }
  return retry_delay(static_cast<std::uint32_t>(retry_count), retry_after);
}

}  // namespace detail

// ---------------------------------------------------------- append pre-check

asio::awaitable<Result<std::pair<std::string, bool>>> QelClientImpl::check_object_status(
    std::string_view bucket, std::string_view key, std::int64_t offset, std::int64_t content_length,
    const orb_qel_sdk::common::GenericInput& generic_input) const {
  using Status = std::pair<std::string, bool>;
  // A negative offset is refused here as the flat road's append refuses it.
  if (offset < 0)
    co_return std::unexpected(QelError::client_error("invalid offset for append object"));
  if (offset > 0) co_return Status{"", false};
  // A write at the start is probed whatever its length: without the probe, a
  // write of unknown length would modify an existing object in place, or
  // fail on an absent one instead of creating it.
  (void)content_length;
  auto head = object::HeadObjectInput::new_input(bucket, key);
  head.generic_input.request_host = generic_input.request_host;
  if (generic_input.request_date) head.generic_input.request_date = generic_input.request_date;
  auto out = co_await do_request_common<object::HeadObjectOutput>(
      *this, head,
      [](Request, HttpResponse response, orb_qel_sdk::common::RequestInfo info,
         internal::UserMeta meta) -> asio::awaitable<Result<object::HeadObjectOutput>> {
        http::ResponseHeaders headers;
        for (const auto& [name, value] : response.headers()) headers.append(name, value);
        co_return object::HeadObjectOutput::parse_by_header(headers, std::move(info),
                                                            std::move(meta));
      });
  if (!out) {
    const auto* se = out.error().as_server_error();
    if (se && se->status_code == 404 && se->ec == kNotFoundEc) co_return Status{"", true};
    co_return std::unexpected(std::move(out.error()));
  }
  if (out->content_length > 0) {
    co_return std::unexpected(QelError::client_error(
        fmt::format("invalid offset,  expected {}, actual {}", out->content_length, offset)));
  }
  // Without a length the object may hold data: never write over it.
  if (out->content_length < 0) {
    co_return std::unexpected(QelError::client_error(
        fmt::format("invalid offset,  expected unknown, actual {}", offset)));
  }
  co_return Status{out->etag, false};
}

object::PutObjectBasicInput QelClientImpl::trans_append_object_input(
    const object::AppendObjectBasicInput& a) {
  object::PutObjectBasicInput p;
  p.bucket = a.bucket;
  p.key = a.key;
  p.cache_control = a.cache_control;
  p.content_disposition = a.content_disposition;
  p.content_encoding = a.content_encoding;
  p.content_language = a.content_language;
  p.content_type = a.content_type;
  p.expires = a.expires;
  p.acl = a.acl;
  p.grant_full_control = a.grant_full_control;
  p.grant_read = a.grant_read;
  p.grant_read_acp = a.grant_read_acp;
  p.grant_write = a.grant_write;
  p.grant_write_acp = a.grant_write_acp;
  p.website_redirect_location = a.website_redirect_location;
  p.object_expires = a.object_expires;
  p.meta = a.meta;
  p.storage_class = a.storage_class;
  p.content_length = a.content_length;
  p.notification_custom_parameters = a.notification_custom_parameters;
  p.traffic_limit = a.traffic_limit;
  return p;
}

// ----------------------------------------------------------------- builder

Result<std::shared_ptr<QelClientImpl>> QelClientBuilder::build() {
  config::ConfigHolder cfg = std::move(config);
  if (auto s = cfg.check(endpoint, region); !s) return std::unexpected(std::move(s.error()));
  if (auto s = cfg.check_control(control_endpoint); !s)
    return std::unexpected(std::move(s.error()));
  cfg.gen_user_agent();

  qel_platform::HttpSettings settings;
  settings.user_agent = cfg.user_agent;
  settings.tcp_nodelay = true;
  settings.tcp_keepalive = false;
  qel_platform::set_object_body_settings(settings);
  settings.connect_timeout =
      std::chrono::milliseconds(std::max<std::int64_t>(cfg.connection_timeout, 0));
  settings.idle_connection_time =
      std::chrono::milliseconds(std::max<std::int64_t>(cfg.idle_connection_time, 0));
  settings.max_idle_connections =
      static_cast<std::size_t>(std::max<std::int64_t>(cfg.max_connections, 0));
  settings.request_timeout =
      std::chrono::milliseconds(cfg.request_timeout > 0 ? cfg.request_timeout : 0);
  settings.max_redirects =
      cfg.max_redirects > 0 ? static_cast<int>(std::min<std::int64_t>(cfg.max_redirects, 1 << 20))
                            : 0;
  auto proxy = config::build_proxy_url(cfg);
  if (!proxy) return std::unexpected(std::move(proxy.error()));
  settings.http_proxy = *proxy;
  settings.https_proxy = *proxy;
  settings.verify_tls = cfg.enable_verify_ssl;
  if (!cfg.ca_certificate_file.empty()) {
    auto der = orb_qel_sdk::internal::build_certificate(cfg.ca_certificate_file);
    if (!der) return std::unexpected(std::move(der.error()));
    settings.extra_root_der = std::move(*der);
  }
  if (!cfg.client_identity_file.empty() && !cfg.client_key_file.empty()) {
    auto pem = orb_qel_sdk::internal::build_identity(cfg.client_identity_file, cfg.client_key_file);
    if (!pem) return std::unexpected(std::move(pem.error()));
    settings.client_identity_pem = std::move(*pem);
  }

  auto client = std::make_shared<QelClientImpl>();
  client->runtime = runtime;
  client->background_tasks.emplace();
  client->background_tasks->reserve(2);

  if (cfg.dns_cache_time > 0) {
    const std::uint16_t default_port =
        cfg.endpoint_port ? *cfg.endpoint_port : (cfg.scheme == "https://" ? 443 : 80);
    auto made = dns::InternalDnsResolver::create(runtime, cfg.dns_cache_time, default_port,
                                                 cfg.dns_cache_async_refresh, client->closed,
                                                 client->shutdown_signal, dns_lookup);
    if (!made) return std::unexpected(std::move(made.error()));
    settings.resolver = made->resolver->http_resolver();
    client->dns_resolver = made->resolver;
    client->background_tasks->push_back(std::move(made->refresh_task));
  }

  std::shared_ptr<CredentialsProvider> provider = credentials_provider;
  client->static_credentials = !provider;
  if (!provider) {
    provider =
        std::make_shared<common::CommonProvider>(config::CommonCredentials{ak, sk, security_token});
  }

  auto http = qel_platform::HttpClient::create(std::move(settings));
  if (!http) {
    return std::unexpected(QelError::client_error_with_cause(
        "build qel client error", GenericError::default_error(http.error().message)));
  }
  client->http_client = std::move(*http);
  if (client->static_credentials) {
    if (std::optional<Credentials> keys = provider->ready()) client->static_keys.store(*keys);
  }
  client->credentials_provider.store(provider);
  if (!client->static_credentials) {
    client->background_tasks->push_back(runtime->spawn(credentials_refresh_task(
        client->closed, runtime, provider, client->credentials_cache, client->shutdown_signal)));
  }
  client->config.store(std::make_shared<const config::ConfigHolder>(std::move(cfg)));
  return client;
}

}  // namespace orb_qel_sdk::asynchronous::qel
