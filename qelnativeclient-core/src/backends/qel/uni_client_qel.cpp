// OrbinelQelClient: construction, the mappings every operation shares, credentials, shutdown,
// pre-signed URLs and the factory registered for cloud type 0.
#include "backends/qel/uni_client_qel.hpp"

#include <algorithm>
#include <cctype>

#include "orb_qel_sdk/listing_records.hpp"
#include "orb_qel_sdk/response_helpers.hpp"
#include "orb_qel_sdk/version_records.hpp"
#include "qelnativeclient_core/client_runtime.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

namespace enumeration = orb_qel_sdk::enumeration;
namespace aq = orb_qel_sdk::asynchronous::qel;

// ---------------------------------------------------------------- shared mappings

SseFields sse_for_write(const std::optional<SSEType>& sse) {
  SseFields f;
  if (!sse) return f;
  if (const auto* c = std::get_if<SseCustomer>(&*sse)) {
    f.ssec_algorithm = "AES256";
    f.ssec_key = c->key;
    f.ssec_key_md5 = c->key_md5;
  } else if (const auto* k = std::get_if<SseKms>(&*sse)) {
    f.server_side_encryption = "kms";
    f.server_side_encryption_key_id = k->key_id;
  } else {
    f.server_side_encryption = "AES256";
  }
  return f;
}

SseFields sse_for_customer_key(const std::optional<SSEType>& sse) {
  SseFields f;
  if (!sse) return f;
  if (const auto* c = std::get_if<SseCustomer>(&*sse)) {
    f.ssec_algorithm = "AES256";
    f.ssec_key = c->key;
    f.ssec_key_md5 = c->key_md5;
  }
  return f;
}

std::optional<enumeration::StorageClassType> qel_storage_class(
    const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  const StorageClassCode code = trans_storage_class(std::string_view(*name));
  if (code >= kStorageClassNone) return std::nullopt;
  return static_cast<enumeration::StorageClassType>(code);
}

StorageClassCode storage_class_code(
    const std::optional<enumeration::StorageClassType>& storage_class) {
  if (!storage_class) return kStorageClassNone;
  return static_cast<StorageClassCode>(*storage_class);
}

std::optional<enumeration::MetadataDirectiveType> qel_metadata_directive(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return enumeration::enum_from<enumeration::MetadataDirectiveType>(*text);
}

std::shared_ptr<orb_qel_sdk::common::RateLimiter> qel_rate_limiter(const RateLimiter& choice) {
  if (const auto* q = std::get_if<QelRateLimiter>(&choice)) return q->limiter;
  return nullptr;
}

ResponseInfo response_info_of(const orb_qel_sdk::common::RequestInfo& info) {
  return ResponseInfo{info.request_id, info.header, info.status_code};
}

orb_qel_sdk::http::HttpMethod presign_method(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  using M = orb_qel_sdk::http::HttpMethod;
  if (upper == "PUT") return M::Put;
  if (upper == "POST") return M::Post;
  if (upper == "DELETE") return M::Delete;
  if (upper == "HEAD") return M::Head;
  return M::Get;
}

QelClientSettings resolve_timeouts(const std::optional<Timeouts>& timeouts) {
  const auto defaults = orb_qel_sdk::config::ConfigHolder::default_config();
  Timeouts t = timeouts ? *timeouts : kDefaultTimeouts;
  return QelClientSettings{
      t.connection_timeout >= 1 ? t.connection_timeout : defaults.connection_timeout,
      t.request_timeout >= 1 ? t.request_timeout : defaults.request_timeout,
      t.idle_timeout >= 1 ? t.idle_timeout : defaults.max_connections,
  };
}

aq::QelClientBuilder qel_client_builder(const OrbinelQelArgs& args) {
  const QelClientSettings settings = resolve_timeouts(args.timeouts);
  aq::QelClientBuilder b;
  b.config = orb_qel_sdk::config::ConfigHolder::default_config();
  auto& c = b.config;
  c.max_retry_count = args.max_retry_count;
  c.request_timeout = settings.request_timeout;
  c.connection_timeout = settings.connection_timeout;
  c.max_connections = settings.max_idle_connections;
  c.user_agent_product_name = std::string(kQelUserAgentProduct);
  c.user_agent_soft_name = std::string(kQelUserAgentSoftName);
  c.user_agent_soft_version = std::string(kQelUserAgentSoftVersion);
  if (args.user_agent_conf) {
    c.user_agent_customized_key_values = std::map<std::string, std::string>{
        {args.user_agent_conf->product, args.user_agent_conf->version}};
  }
  c.enable_crc = args.enable_crc;
  c.enable_verify_ssl = args.enable_verify_ssl;
  c.is_custom_domain = args.is_custom_domain;
  c.dns_cache_async_refresh = args.dns_cache_async_refresh;
  c.auto_recognize_content_type = true;
  if (args.use_blocking_file_reader) c.use_blocking_file_reader = *args.use_blocking_file_reader;
  b.ak = args.ak;
  b.sk = args.sk;
  if (args.security_token) b.security_token = *args.security_token;
  b.region = args.region;
  b.endpoint = args.endpoint;
  b.runtime = std::make_shared<ClientAsyncRuntime>(args.runtime);
  return b;
}

namespace {

std::optional<DateTime> iso_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = orb_qel_sdk::internal::parse_date_time_iso8601(*text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

template <class Map>
std::map<std::string, std::string> ordered(const Map& m) {
  return std::map<std::string, std::string>(m.begin(), m.end());
}

}  // namespace

QelObject qel_object_of_listed(const std::string& bucket,
                               const orb_qel_sdk::object::ListedObject& listed) {
  QelObject o;
  o.bucket = bucket;
  o.key = listed.key;
  o.etag = listed.etag;
  o.object_type = listed.object_type;
  o.meta.user_meta = ordered(listed.meta);
  o.size = listed.size;
  o.crc64 = listed.hash_crc64ecma();
  o.last_modified =
      listed.last_modified_time ? listed.last_modified_time : iso_time(listed.last_modified);
  o.storage_class = storage_class_code(listed.storage_class);
  return o;
}

QelVersion qel_version_of_listed(const std::string& bucket,
                                 const orb_qel_sdk::object::ListedObjectVersion& listed) {
  QelVersion v;
  v.bucket = bucket;
  v.key = listed.key;
  v.version_id = listed.version_id;
  v.etag = listed.etag;
  v.object_type = listed.object_type;
  v.meta.user_meta = ordered(listed.meta);
  v.size = listed.size;
  v.crc64 = listed.hash_crc64ecma();
  v.last_modified =
      listed.last_modified_time ? listed.last_modified_time : iso_time(listed.last_modified);
  v.is_latest = listed.is_latest;
  v.storage_class = storage_class_code(listed.storage_class);
  return v;
}

QelDeleteMarker qel_delete_marker_of_listed(const std::string& bucket,
                                            const orb_qel_sdk::object::ListedDeleteMarker& listed) {
  QelDeleteMarker m;
  m.bucket = bucket;
  m.key = listed.key;
  m.version_id = listed.version_id;
  m.last_modified =
      listed.last_modified_time ? listed.last_modified_time : iso_time(listed.last_modified);
  m.is_latest = listed.is_latest;
  return m;
}

QelCommonPrefix qel_common_prefix_of_listed(const orb_qel_sdk::common::ListedCommonPrefix& listed) {
  return QelCommonPrefix{listed.prefix, iso_time(listed.last_modified)};
}

// ---------------------------------------------------------------- construction and lifecycle

QelResult<std::shared_ptr<OrbinelQelClient>> OrbinelQelClient::create(OrbinelQelArgs args) {
  auto first = qel_client_builder(args).build();
  if (!first) return std::unexpected(std::move(first.error()));
  auto second = qel_client_builder(args).build();
  if (!second) return std::unexpected(std::move(second.error()));
  return std::make_shared<OrbinelQelClient>(std::move(*first), std::move(*second));
}

QelResult<std::shared_ptr<UniClient>> new_orbinel_qel_client(OrbinelQelArgs args) {
  auto made = OrbinelQelClient::create(std::move(args));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::static_pointer_cast<UniClient>(std::move(*made));
}

asio::awaitable<void> OrbinelQelClient::shutdown() {
  auto read = read_client;
  auto write = write_client;
  co_await read->shutdown();
  co_await write->shutdown();
}

asio::awaitable<QelResult<void>> OrbinelQelClient::refresh_credential(std::string ak,
                                                                      std::string sk,
                                                                      std::string security_token) {
  auto read = read_client;
  auto write = write_client;
  if (!write->refresh_credentials(ak, sk, security_token)) {
    co_return std::unexpected(new_qel_error("refresh credentials failed"));
  }
  if (!read->refresh_credentials(std::move(ak), std::move(sk), std::move(security_token))) {
    co_return std::unexpected(new_qel_error("refresh credentials failed"));
  }
  co_return QelResult<void>{};
}

asio::awaitable<QelResult<std::string>> OrbinelQelClient::pre_signed_url(
    std::string method, std::string bucket, std::string key, std::int64_t expires,
    std::map<std::string, std::string> header, std::map<std::string, std::string> query,
    std::string alternative_endpoint, TriState tri_state, bool flag) {
  auto client = read_client;
  orb_qel_sdk::auth::PreSignedURLInput input;
  input.http_method = presign_method(method);
  input.bucket = std::move(bucket);
  input.key = std::move(key);
  input.expires = expires;
  input.header = std::unordered_map<std::string, std::string>(
      std::make_move_iterator(header.begin()), std::make_move_iterator(header.end()));
  input.query = std::unordered_map<std::string, std::string>(std::make_move_iterator(query.begin()),
                                                             std::make_move_iterator(query.end()));
  input.alternative_endpoint = std::move(alternative_endpoint);
  input.is_custom_domain = tri_state;
  input.sign_all_headers = flag;
  auto out = co_await client->pre_signed_url(input);
  if (!out) co_return std::unexpected(std::move(out.error()));
  co_return std::move(out->signed_url);
}

}  // namespace qelnativeclient_core
