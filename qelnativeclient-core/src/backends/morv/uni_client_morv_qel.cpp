// MorvQelClient: construction, the per-bucket client pools and their factory, credentials, the
// slots the service does not offer, and the factory registered for cloud type 2.
#include "backends/morv/uni_client_morv_qel.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>

#include "morv_qel_sdk/dns.hpp"
#include "morv_qel_sdk/log.hpp"
#include "morv_qel_sdk/ruk.hpp"
#include "morv_qel_sdk/transport.hpp"
#include "qel_platform/runtime.hpp"
#include "qel_platform/utf8.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace sdk = morv_qel_sdk;

// ---------------------------------------------------------------- helpers

QelError morv_slot_refusal(std::string_view slot) {
  return new_qel_error(fmt::format("{} not supported for morv_qel client", slot));
}

QelError morv_option_refusal(std::string_view slot, std::string_view option) {
  return new_qel_error(fmt::format("{}::{} is not supported for morv_qel client", slot, option));
}

QelResult<std::uint64_t> morv_crc64_of_header(const HeaderMap& headers) {
  const std::string text = get_header_value_string(headers, "x-qel-hash-crc64ecma");
  if (text.empty()) return 0;
  std::string_view digits(text);
  if (digits.front() == '+') digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool ok = !digits.empty();
  for (char c : digits) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
  }
  if (ok) {
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    ok = ec == std::errc() && end == digits.data() + digits.size();
  }
  if (!ok)
    return std::unexpected(
        new_qel_error(fmt::format("parse x-qel-hash-crc64ecma with input {} failed", text)));
  return value;
}

namespace {

// An unsigned 64-bit decimal as the copy range reads it; the failure reason as text.
std::expected<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected("cannot parse integer from empty string");
  for (char c : text)
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range)
    return std::unexpected("number too large to fit in target type");
  (void)end;
  return value;
}

}  // namespace

QelResult<std::pair<std::uint64_t, std::uint64_t>> morv_parse_copy_range(std::string_view text) {
  if (text.size() >= 6 && text.starts_with("bytes=")) text.remove_prefix(6);
  std::vector<std::string_view> pieces;
  for (std::size_t from = 0;;) {
    auto dash = text.find('-', from);
    pieces.push_back(text.substr(from, dash == std::string_view::npos ? text.npos : dash - from));
    if (dash == std::string_view::npos) break;
    from = dash + 1;
  }
  if (pieces.size() != 2)
    return std::unexpected(
        new_qel_error("upload_part_copy::copy_source_range must be in format bytes=start-end"));
  auto start = parse_u64(pieces[0]);
  if (!start)
    return std::unexpected(new_qel_error(
        fmt::format("parse start_offset with input {} failed, {}", pieces[0], start.error())));
  auto end = parse_u64(pieces[1]);
  if (!end)
    return std::unexpected(new_qel_error(
        fmt::format("parse end_offset with input {} failed, {}", pieces[1], end.error())));
  if (*end < *start)
    return std::unexpected(
        new_qel_error("upload_part_copy::end_offset must be greater than start_offset"));
  // The whole 64-bit range has no size that fits: refuse it rather than send a size of 0.
  if (*start == 0 && *end == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(
        new_qel_error("upload_part_copy::copy_source_range is too large for morv_qel client"));
  return std::pair{*start, *end - *start + 1};
}

std::pair<std::string, std::string> morv_split_endpoint(std::string_view endpoint) {
  if (endpoint.size() >= 8 && endpoint.starts_with("https://"))
    return {"https", std::string(endpoint.substr(8))};
  if (endpoint.starts_with("http://")) return {"http", std::string(endpoint.substr(7))};
  return {"http", std::string(endpoint)};
}

bool morv_force_kaf(const char* value) {
  if (value == nullptr) return false;
  std::string_view v(value);
  if (v.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != "true"[i]) return false;
  }
  return true;
}

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::tcp::endpoint> parse_socket_addr(std::string_view text) {
  asio::error_code ec;
  if (text.starts_with("[")) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto addr = asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(addr, *port);
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  // Dotted decimal with exactly four parts.
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (dots != 3) return std::nullopt;
  auto addr = asio::ip::make_address_v4(host, ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(addr, *port);
}

}  // namespace

std::vector<asio::ip::tcp::endpoint> morv_parse_test_addrs(std::string_view value) {
  std::vector<asio::ip::tcp::endpoint> out;
  if (!qel_platform::is_valid_utf8(value)) return out;
  for (std::size_t from = 0;;) {
    auto semi = value.find(';', from);
    auto piece = value.substr(from, semi == std::string_view::npos ? value.npos : semi - from);
    if (auto a = parse_socket_addr(piece)) out.push_back(*a);
    if (semi == std::string_view::npos) break;
    from = semi + 1;
  }
  return out;
}

// ---------------------------------------------------------------- pools

QelResult<sdk::config::ConfigHolder> BucketClients::build_config(const std::string& bucket) const {
  (void)bucket;
  auto c = sdk::config::ConfigHolder::default_config();
  bool force_ruk = false;
  if (const auto* e = std::get_if<Endpoint>(&settings_.service_domain)) {
    if (!e->endpoint) return std::unexpected(new_qel_error("endpoint is None"));
    auto [scheme, rest] = morv_split_endpoint(*e->endpoint);
    c.scheme = std::move(scheme);
    c.endpoint = std::move(rest);
    c.region = e->region;
  } else {
    const auto& k = std::get<Kaf>(settings_.service_domain);
    c.service_name = k.service_name;
    if (k.idc) c.idc = *k.idc;
    if (k.cluster) c.cluster = *k.cluster;
    if (k.service_option) c.ruk_idc = *k.service_option;
    if (k.addr_family) c.addr_family = *k.addr_family;
    force_ruk = k.service_flag;
  }
  c.max_retry_count = settings_.max_retry_count;
  if (settings_.request_timeout > 0)
    c.request_timeout = std::chrono::milliseconds(settings_.request_timeout);
  if (settings_.connection_timeout > 0)
    c.connection_timeout = std::chrono::milliseconds(settings_.connection_timeout);
  if (settings_.max_idle_connections > 0)
    c.max_connections = static_cast<std::size_t>(settings_.max_idle_connections);
  c.enable_crc = settings_.enable_crc;
  c.user_agent_product = std::string(kMorvUserAgentProduct);
  c.user_agent_module = std::string(kMorvUserAgentModule);
  c.user_agent_version = std::string(kMorvUserAgentVersion);
  if (settings_.user_agent_conf) {
    c.user_agent_extra = std::map<std::string, std::string>{
        {settings_.user_agent_conf->product, settings_.user_agent_conf->version}};
  }
  c.gen_user_agent();
  const bool force_kaf = morv_force_kaf(std::getenv(kForceKafEnv));
  c.use_ruk = force_ruk || (!force_kaf && c.endpoint.empty());
  return c;
}

QelResult<std::shared_ptr<qel_platform::HttpClient>> BucketClients::http_client(
    const sdk::config::ConfigHolder& config) {
  std::lock_guard lk(http_mu_);
  if (http_) return http_;
  qel_platform::HttpSettings s;
  s.user_agent = config.user_agent;
  s.connect_timeout = config.connection_timeout;
  s.request_timeout = config.request_timeout;
  s.max_idle_connections = config.max_connections;
  // The configured idle time is in milliseconds.
  s.idle_connection_time = std::chrono::milliseconds(config.idle_connection_time);
  s.tcp_nodelay = true;
  qel_platform::set_object_body_settings(s);
  s.resolver = sdk::dns::ShuffledDnsResolver().hook();
  s.proxy_from_environment = !config.no_proxy;
  auto made = qel_platform::HttpClient::create(std::move(s));
  if (!made)
    return std::unexpected(
        new_qel_error(fmt::format("Failed to create HTTP client: {}", made.error().message)));
  http_ = *made;
  return http_;
}

asio::awaitable<QelResult<std::shared_ptr<MorvSdkClient>>> BucketClients::get_client(
    std::string bucket) {
  if (bucket.empty()) co_return std::unexpected(new_qel_error("bucket is empty"));
  if (auto found = find(bucket)) co_return found;
  co_return co_await build(bucket);
}

asio::awaitable<QelResult<std::shared_ptr<MorvSdkClient>>> BucketClients::build(
    const std::string& bucket) {
  auto config = build_config(bucket);
  if (!config) co_return std::unexpected(std::move(config.error()));

  sdk::qel::QelClientBuilder builder;
  builder.config = std::move(*config);
  builder.bucket(bucket);
  builder.runtime = runtime_;
  if (!settings_.secret_key.empty())
    builder.credentials =
        sdk::credential::KeyPairCredentials{settings_.access_key, settings_.secret_key};
  else
    builder.credentials = sdk::credential::StaticCredentials{bucket, settings_.access_key};

  const auto& cfg = builder.config;
  std::shared_ptr<sdk::AddrManager> manager;
  auto l = sdk::log::target_logger("morv_qel_sdk::transport");
  const bool debug = l && l->should_log(spdlog::level::debug);
  if (!cfg.endpoint.empty()) {
    if (debug) l->debug("[morv_qel_sdk::transport] Using fixed endpoint: {}", cfg.endpoint);
  } else {
    if (debug)
      l->debug(
          "[morv_qel_sdk::transport] No endpoint configured, creating address manager for "
          "service discovery (use_ruk={})",
          cfg.use_ruk);
    std::vector<asio::ip::tcp::endpoint> statics;
    if (const char* env = std::getenv(kTestQelapiAddrEnv)) statics = morv_parse_test_addrs(env);
    sdk::ServiceResolver resolver;
    if (!statics.empty()) {
      if (debug) {
        std::string list;
        for (const auto& a : statics) {
          if (!list.empty()) list += ", ";
          list += sdk::transport::address_text(a);
        }
        l->debug("[morv_qel_sdk::transport] Using static addresses from TEST_QELAPI_ADDR: [{}]",
                 list);
      }
      resolver.source = sdk::ServiceResolver::Static{std::move(statics)};
    } else {
      const auto& o = settings_.addr_options;
      auto built = sdk::transport::build_resolver(
          cfg.use_ruk, cfg, bucket, sdk::ruk::RukOptions{o.clock, o.random, o.consul_lookup});
      if (!built) co_return std::unexpected(trans_morv_qel_error(std::move(built.error())));
      resolver = std::move(*built);
    }
    auto made = co_await sdk::AddrManager::create(std::move(resolver), settings_.addr_options);
    if (!made)
      co_return std::unexpected(
          new_qel_error(fmt::format("Failed to create address manager: {}", made.error().error())));
    manager = std::move(*made);
  }
  auto http = http_client(cfg);
  if (!http) co_return std::unexpected(std::move(http.error()));
  auto client = builder.build(std::move(*http), std::move(manager));

  std::unique_lock lk(mu_);
  if (auto it = clients_.find(bucket); it != clients_.end()) co_return it->second;
  if (refreshed_) {
    client->refresh_credentials(refreshed_->access_key, refreshed_->secret_key,
                                refreshed_->security_token);
  }
  clients_.emplace(bucket, client);
  co_return client;
}

void BucketClients::refresh_credential(std::string access_key, std::string secret_key,
                                       std::optional<std::string> security_token) {
  std::unique_lock lk(mu_);
  refreshed_ = Refreshed{std::move(access_key), std::move(secret_key),
                         std::move(security_token).value_or("")};
  for (auto& [name, client] : clients_) {
    client->refresh_credentials(refreshed_->access_key, refreshed_->secret_key,
                                refreshed_->security_token);
  }
}

std::size_t BucketClients::size() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

std::shared_ptr<MorvSdkClient> BucketClients::find(const std::string& bucket) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(bucket);
  return it == clients_.end() ? nullptr : it->second;
}

// ---------------------------------------------------------------- construction and lifecycle

namespace {

MorvPoolSettings settings_of(const MorvQelArgs& args) {
  MorvPoolSettings s;
  s.access_key = args.ak;
  s.secret_key = args.sk;
  s.service_domain = args.service_domain_type;
  s.user_agent_conf = args.user_agent_conf;
  s.max_retry_count = args.max_retry_count;
  s.enable_crc = args.enable_crc;
  const Timeouts t = args.timeouts ? *args.timeouts : kDefaultTimeouts;
  s.connection_timeout = t.connection_timeout;
  s.request_timeout = t.request_timeout;
  // The third member is the idle-connection count per host.
  s.max_idle_connections = t.idle_timeout;
  return s;
}

}  // namespace

MorvQelClient::MorvQelClient(const MorvQelArgs& args) : MorvQelClient(settings_of(args)) {}

MorvQelClient::MorvQelClient(MorvPoolSettings settings)
    : read_pool(settings), write_pool(settings) {}

QelResult<std::shared_ptr<UniClient>> new_morv_qel_client(MorvQelArgs args) {
  return std::static_pointer_cast<UniClient>(std::make_shared<MorvQelClient>(args));
}

asio::awaitable<void> MorvQelClient::shutdown() { co_return; }

asio::awaitable<QelResult<void>> MorvQelClient::refresh_credential(std::string ak, std::string sk,
                                                                   std::string security_token) {
  write_pool.refresh_credential(ak, sk, security_token);
  read_pool.refresh_credential(std::move(ak), std::move(sk), std::move(security_token));
  co_return QelResult<void>{};
}

// ---------------------------------------------------------------- slots the service does not offer

asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::create_bucket(std::string, std::string) {
  co_return std::unexpected(morv_slot_refusal("create_bucket"));
}

asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::delete_bucket(std::string) {
  co_return std::unexpected(morv_slot_refusal("delete_bucket"));
}

asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> MorvQelClient::head_bucket(
    std::string) {
  co_return std::unexpected(morv_slot_refusal("head_bucket"));
}

asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
MorvQelClient::get_bucket_type(std::string) {
  co_return std::pair{orb_qel_sdk::enumeration::BucketType::Fns, ResponseInfo{}};
}

asio::awaitable<QelResult<BucketQuota>> MorvQelClient::get_bucket_quota(std::string) {
  co_return std::unexpected(morv_slot_refusal("get_bucket_quota"));
}

asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>>
MorvQelClient::list_buckets(std::optional<std::string>, std::optional<std::string>) {
  co_return std::unexpected(morv_slot_refusal("list_buckets"));
}

asio::awaitable<QelResult<NamespaceList>> MorvQelClient::list_namespaces(std::string, std::int64_t,
                                                                         std::string, std::string,
                                                                         std::string) {
  co_return std::unexpected(morv_slot_refusal("list_namespaces"));
}

asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::put_object_tags(
    std::string, std::string, std::map<std::string, std::string>) {
  co_return std::unexpected(morv_slot_refusal("put_object_tags"));
}

asio::awaitable<QelResult<std::pair<std::map<std::string, std::string>, ResponseInfo>>>
MorvQelClient::get_object_tags(std::string, std::string) {
  co_return std::unexpected(morv_slot_refusal("get_object_tags"));
}

asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::delete_object_tags(std::string,
                                                                           std::string) {
  co_return std::unexpected(morv_slot_refusal("delete_object_tags"));
}

asio::awaitable<QelResult<std::string>> MorvQelClient::pre_signed_url(
    std::string, std::string, std::string, std::int64_t, std::map<std::string, std::string>,
    std::map<std::string, std::string>, std::string, TriState, bool) {
  co_return std::unexpected(morv_slot_refusal("pre_signed_url"));
}

asio::awaitable<QelResult<ResponseInfo>> MorvQelClient::rename_folder(std::string, std::string,
                                                                      std::string, bool, bool) {
  co_return std::unexpected(morv_slot_refusal("rename_folder"));
}

}  // namespace qelnativeclient_core
