#include "morv_qel_sdk/transport.hpp"

#include <spdlog/spdlog.h>

#include "morv_qel_sdk/log.hpp"
#include "qel_platform/url_encoding.hpp"

namespace morv_qel_sdk::transport {

namespace {

// The service's own host names, which take the bucket into the host.
constexpr std::string_view kServiceDomains[] = {
    "qel-cn-north.morv.internal", "qel-cn-east.morv.internal",    "qel-cn-south.morv.internal",
    "qel-cn-west.morv.internal",  "qel-cn-central.morv.internal", "qel-sg.morv.internal",
    "qel-us-east.morv.internal",  "qel-us-west.morv.internal",    "qel-eu.morv.internal",
    "qel-boe.morv.internal",      "qel-lf.morv.internal",         "qel-hl.morv.internal",
    "qel-lq.morv.internal",       "qel-yg.morv.internal",         "qel-my.morv.internal",
    "qel-va.morv.internal",       "qel-gcp.morv.internal",        "qel-ttp.morv.internal",
    "qel-i18n.morv.internal",
};

// Feeds a body stream to the HTTP engine.
class BodyAdapter final : public qel_platform::HttpBodySource {
 public:
  explicit BodyAdapter(std::shared_ptr<reader::BodyStream> body) : body_(std::move(body)) {}
  asio::awaitable<qel_platform::ChunkResult<std::string>> next() override {
    auto r = co_await body_->next();
    if (!r) co_return std::unexpected(std::move(r.error().message));
    co_return std::move(*r);
  }

 private:
  std::shared_ptr<reader::BodyStream> body_;
};

}  // namespace

bool is_service_domain(std::string_view endpoint) {
  for (auto d : kServiceDomains)
    if (endpoint.ends_with(d)) return true;
  return false;
}

std::string get_url_from_endpoint(std::string_view scheme, std::string_view endpoint,
                                  std::string_view bucket, std::string_view key) {
  const std::string k = common::url_encode_with_safe(key, "/");
  if (is_service_domain(endpoint)) {
    if (key.empty()) return fmt::format("{}://{}.{}", scheme, bucket, endpoint);
    return fmt::format("{}://{}.{}/{}", scheme, bucket, endpoint, k);
  }
  const std::string b = common::url_encode_with_safe(bucket, "");
  if (key.empty()) return fmt::format("{}://{}/{}", scheme, endpoint, b);
  return fmt::format("{}://{}/{}/{}", scheme, endpoint, b, k);
}

std::string address_text(const asio::ip::tcp::endpoint& addr) {
  if (addr.address().is_v6())
    return fmt::format("[{}]:{}", addr.address().to_string(), addr.port());
  return fmt::format("{}:{}", addr.address().to_string(), addr.port());
}

bool is_secret_header(std::string_view name) {
  std::string n(name);
  for (auto& c : n)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return n == "x-qel-signature" || n == "x-qel-copy-signature" || n == "x-qel-security-token";
}

std::string form_encode_query(const common::TextMap& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out.push_back('&');
    out += qel_platform::form_encode(k);
    out.push_back('=');
    out += qel_platform::form_encode(v);
  }
  return out;
}

asio::awaitable<Result<http::Response>> QelTransport::execute(
    http::HttpMethod method, qel_platform::HttpHeaders headers,
    std::shared_ptr<reader::BodyStream> body, std::optional<std::uint64_t> body_length,
    std::string bucket, std::string key, std::optional<common::TextMap> query,
    bool fresh_connection, qel_platform::BodyLenderPtr body_lender) {
  std::optional<asio::ip::tcp::endpoint> picked;
  std::string url;
  if (addresses_) {
    auto a = co_await addresses_->get_addr();
    if (!a) co_return std::unexpected(std::move(a.error()));
    picked = *a;
    url = get_url_from_endpoint(config_->scheme, address_text(*picked), bucket, key);
  } else {
    url = get_url_from_endpoint(config_->scheme, config_->endpoint, bucket, key);
  }
  if (query && !query->empty()) {
    url.push_back('?');
    url += form_encode_query(*query);
  }
  if (auto l = log::target_logger("morv_qel_sdk::transport");
      l && l->should_log(spdlog::level::debug)) {
    std::string shown;
    for (const auto& [n, v] : headers) {
      if (!shown.empty()) shown += ", ";
      shown += fmt::format("\"{}\": \"{}\"", n,
                           is_secret_header(n) ? std::string_view("***") : std::string_view(v));
    }
    l->debug("[morv_qel_sdk::transport] Executing request: {} {}, headers: {{{}}}",
             qel_platform::to_string(method), url, shown);
  }
  qel_platform::HttpRequest rq(method, std::move(url), std::move(headers));
  if (body) rq.body = std::make_shared<BodyAdapter>(std::move(body));
  rq.body_length = body_length;
  rq.fresh_connection = fresh_connection;
  rq.body_lender = std::move(body_lender);
  auto sent = co_await http_->send(std::move(rq));
  if (!sent) {
    if (picked) addresses_->cnt_fail(*picked);
    co_return std::unexpected(QelError::client_error("Request failed: " + sent.error().message));
  }
  if (picked) addresses_->cnt_success(*picked);
  co_return http::Response::from_platform(std::move(*sent));
}

}  // namespace morv_qel_sdk::transport

namespace morv_qel_sdk::transport {

namespace {
std::optional<std::string> none_if_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}
}  // namespace

Result<ServiceResolver> build_resolver(bool use_ruk, const config::ConfigHolder& config,
                                       std::string_view bucket, ruk::RukOptions options) {
  if (use_ruk) {
    auto task = ruk::RukTask::create(std::string(bucket), config.service_name, config.idc,
                                     config.ruk_idc.empty() ? config.idc : config.ruk_idc,
                                     config.cluster, config.remote_kaf, std::nullopt,
                                     config.addr_family, std::move(options));
    if (!task) return std::unexpected(std::move(task.error()));
    return ServiceResolver{ServiceResolver::Ruk{std::move(*task)}};
  }
  return ServiceResolver{
      ServiceResolver::Consul{config.get_service_name(), none_if_empty(config.idc),
                              none_if_empty(config.cluster), none_if_empty(config.addr_family)}};
}

asio::awaitable<Result<std::shared_ptr<QelTransport>>> create_transport(
    std::shared_ptr<qel_platform::HttpClient> http,
    std::shared_ptr<const config::ConfigHolder> config, std::string bucket,
    std::vector<asio::ip::tcp::endpoint> static_addrs, AddrManagerOptions options) {
  auto l = log::target_logger("morv_qel_sdk::transport");
  const bool debug = l && l->should_log(spdlog::level::debug);
  if (!config->endpoint.empty()) {
    if (debug) l->debug("[morv_qel_sdk::transport] Using fixed endpoint: {}", config->endpoint);
    co_return std::make_shared<QelTransport>(std::move(http), std::move(config));
  }
  if (debug)
    l->debug(
        "[morv_qel_sdk::transport] No endpoint configured, creating address manager for service "
        "discovery (use_ruk={})",
        config->use_ruk);
  ServiceResolver resolver;
  if (!static_addrs.empty()) {
    if (debug) {
      std::string list;
      for (const auto& a : static_addrs) {
        if (!list.empty()) list += ", ";
        list += address_text(a);
      }
      l->debug("[morv_qel_sdk::transport] Using static addresses from TEST_QELAPI_ADDR: [{}]",
               list);
    }
    resolver.source = ServiceResolver::Static{std::move(static_addrs)};
  } else {
    ruk::RukOptions ro{options.clock, options.random, options.consul_lookup};
    auto built = build_resolver(config->use_ruk, *config, bucket, std::move(ro));
    if (!built) co_return std::unexpected(std::move(built.error()));
    resolver = std::move(*built);
  }
  auto manager = co_await AddrManager::create(std::move(resolver), std::move(options));
  if (!manager) co_return std::unexpected(std::move(manager.error()));
  co_return std::make_shared<QelTransport>(std::move(http), std::move(config), std::move(*manager));
}

}  // namespace morv_qel_sdk::transport
