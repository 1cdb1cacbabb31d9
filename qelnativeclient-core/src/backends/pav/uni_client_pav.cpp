// OrbinelPavClient: construction, the mappings every operation shares, the fixed answers, the
// slots refused outright, credentials, shutdown and the factories registered for cloud type 1.
#include "backends/pav/uni_client_pav.hpp"

#include <chrono>
#include <limits>

#include "backends/pav/pav_backend.hpp"
#include "qelnativeclient_core/common.hpp"
#include "qelnativeclient_core/error.hpp"

namespace qelnativeclient_core {

// ---------------------------------------------------------------- shared mappings

QelResult<std::pair<std::string, std::string>> split_instance_space(std::string_view ns) {
  if (ns.empty()) return std::unexpected(new_qel_error("empty namespace"));
  const auto hash = ns.find('#');
  if (hash == std::string_view::npos) return std::unexpected(new_qel_error("invalid namespace"));
  return std::pair{std::string(ns.substr(0, hash)), std::string(ns.substr(hash + 1))};
}

OptDateTime pav_time_from_millis(std::int64_t millis) noexcept {
  // The core's date-time counts nanoseconds in 64 bits; floor division keeps the millisecond part
  // of a negative count between 0 and 999.
  return date_time_from_millis(millis);
}

ResponseInfo pav_response_info(const orb_pav_sdk::ResponseInfo& info) {
  ResponseInfo out;
  out.request_id = info.request_id;
  out.header.reserve(info.headers.size());
  for (const auto& [name, value] : info.headers) out.header.emplace(name, value);
  out.status_code = static_cast<std::int64_t>(info.status);
  return out;
}

std::shared_ptr<orb_pav_sdk::RateLimiter> pav_rate_limiter_of(const RateLimiter& choice) {
  if (const auto* p = std::get_if<PavRateLimiter>(&choice)) return p->limiter;
  return nullptr;
}

QelResult<std::int32_t> pav_part_number(std::int64_t part_number, std::string_view op) {
  if (part_number < std::numeric_limits<std::int32_t>::min() ||
      part_number > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(new_qel_error_with_string(
        std::string(op) + "::part_number is out of range for pav client"));
  }
  return static_cast<std::int32_t>(part_number);
}

std::uint32_t pav_max_retries(std::int64_t max_retry_count) noexcept {
  if (max_retry_count < 0) return 0;
  if (max_retry_count > std::numeric_limits<std::uint32_t>::max())
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(max_retry_count);
}

// Milliseconds as the SDK's nanoseconds; a time-out too long for them is no practical limit and
// stays the longest one (never wraps into a negative, at once expired, one).
static std::chrono::nanoseconds pav_nanoseconds_of_ms(std::int64_t ms) noexcept {
  constexpr std::int64_t most = std::chrono::nanoseconds::max().count() / 1000000;
  if (ms >= most) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(ms);
}

orb_pav_sdk::ClientConfigBuilder pav_client_config(const OrbinelPavArgs& args) {
  // Absent settings and values below 1 take the defaults of every back end.
  const Timeouts t = args.timeouts.value_or(kDefaultTimeouts);
  const std::int64_t connect_ms =
      t.connection_timeout >= 1 ? t.connection_timeout : kDefaultTimeouts.connection_timeout;
  const std::int64_t request_ms =
      t.request_timeout >= 1 ? t.request_timeout : kDefaultTimeouts.request_timeout;
  const std::int64_t idle = t.idle_timeout >= 1 ? t.idle_timeout : kDefaultTimeouts.idle_timeout;
  auto b = orb_pav_sdk::ClientConfigBuilder()
               .region(args.region)
               .endpoint(args.endpoint)
               .user_agent_product(std::string(kPavUserAgentProduct))
               .user_agent_module(std::string(kPavUserAgentModule))
               .user_agent_version(std::string(kPavUserAgentVersion))
               .request_timeout(pav_nanoseconds_of_ms(request_ms))
               .connect_timeout(pav_nanoseconds_of_ms(connect_ms))
               .base_delay(std::chrono::milliseconds(100))
               .max_delay(std::chrono::seconds(30))
               .max_retries(pav_max_retries(args.max_retry_count))
               .pool_max_idle_per_host(static_cast<std::size_t>(idle))
               .enable_crc64_check(args.enable_crc)
               .apply_credentials(true)
               .auto_content_type(true)
               .verify_tls(args.enable_verify_ssl);
  // The optional setting asks for blocking file reads when true.
  if (args.use_blocking_file_reader)
    b = std::move(b).async_file_read(!*args.use_blocking_file_reader);
  if (args.user_agent_conf) {
    b = std::move(b).add_user_agent_kv(args.user_agent_conf->product,
                                       args.user_agent_conf->version);
  }
  return b;
}

QelObject pav_object_of_listed(const std::string& ns, orb_pav_sdk::FileInfo file) {
  QelObject o;
  o.bucket = ns;
  o.key = std::move(file.file_path);
  o.etag = std::move(file.etag);
  o.object_type = std::move(file.file_type);
  o.size = file.size;
  o.crc64 = file.hash_crc64_ecma;
  o.last_modified = pav_time_from_millis(file.updated_at);
  o.storage_class = trans_storage_class(std::move(file.storage_class));
  o.meta.user_meta = std::move(file.meta);
  return o;
}

// ---------------------------------------------------------------- construction and lifecycle

namespace {

QelResult<orb_pav_sdk::Credentials> pav_credentials(const AuthType& auth) {
  if (const auto* keys = std::get_if<KeyPair>(&auth)) {
    return orb_pav_sdk::Credentials::static_keys(keys->ak, keys->sk, keys->security_token);
  }
  const auto& oauth = std::get<OAuth>(auth);
  auto made =
      orb_pav_sdk::Credentials::new_oauth(oauth.access_token, oauth.refresh_token.value_or(""));
  if (!made) return std::unexpected(new_qel_error_with_string(made.error().to_string()));
  return std::move(*made);
}

QelResult<std::shared_ptr<PavSdkClient>> build_sdk_client(const OrbinelPavArgs& args,
                                                          const orb_pav_sdk::Credentials& creds) {
  auto built = PavSdkClient::builder(creds.clone())
                   .config(pav_client_config(args))
                   .runtime(args.runtime)
                   .build();
  if (!built) return std::unexpected(new_qel_error_with_string(built.error().to_string()));
  return std::make_shared<PavSdkClient>(std::move(*built));
}

}  // namespace

QelResult<std::shared_ptr<OrbinelPavClient>> OrbinelPavClient::create(OrbinelPavArgs args) {
  auto creds = pav_credentials(args.auth_type);
  if (!creds) return std::unexpected(std::move(creds.error()));
  auto write = build_sdk_client(args, *creds);
  if (!write) return std::unexpected(std::move(write.error()));
  auto read = build_sdk_client(args, *creds);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::make_shared<OrbinelPavClient>(std::move(*read), std::move(*write));
}

QelResult<std::shared_ptr<UniClient>> new_orbinel_pav_client(OrbinelPavArgs args) {
  auto made = OrbinelPavClient::create(std::move(args));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::static_pointer_cast<UniClient>(std::move(*made));
}

std::shared_ptr<orb_pav_sdk::RateLimiter> new_pav_rate_limiter(std::int64_t rate,
                                                               std::int64_t burst) {
  return orb_pav_sdk::RateLimiter::create(burst, rate);
}

asio::awaitable<void> OrbinelPavClient::shutdown() { co_return; }

asio::awaitable<QelResult<void>> OrbinelPavClient::refresh_credential(std::string ak,
                                                                      std::string sk,
                                                                      std::string security_token) {
  auto read = read_client;
  auto write = write_client;
  std::optional<std::string> token;
  if (!security_token.empty()) token = std::move(security_token);
  auto creds =
      orb_pav_sdk::Credentials::static_keys(std::move(ak), std::move(sk), std::move(token));
  write->refresh_credential(creds.clone());
  read->refresh_credential(std::move(creds));
  co_return QelResult<void>{};
}

// ---------------------------------------------------------------- fixed answers and refusals

asio::awaitable<QelResult<std::pair<orb_qel_sdk::enumeration::BucketType, ResponseInfo>>>
OrbinelPavClient::get_bucket_type(std::string) {
  co_return std::pair{orb_qel_sdk::enumeration::BucketType::Hns, ResponseInfo{}};
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::create_bucket(std::string, std::string) {
  co_return std::unexpected(new_qel_error("create_bucket not supported for pav client"));
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::delete_bucket(std::string) {
  co_return std::unexpected(new_qel_error("delete_bucket not supported for pav client"));
}

asio::awaitable<QelResult<std::pair<QelBucket, ResponseInfo>>> OrbinelPavClient::head_bucket(
    std::string) {
  co_return std::unexpected(new_qel_error("head_bucket not supported for pav client"));
}

asio::awaitable<QelResult<std::pair<std::vector<QelBucket>, ResponseInfo>>>
OrbinelPavClient::list_buckets(std::optional<std::string>, std::optional<std::string>) {
  co_return std::unexpected(new_qel_error("list_buckets not supported for pav client"));
}

asio::awaitable<QelResult<std::pair<VersionList, ResponseInfo>>> OrbinelPavClient::list_versions(
    std::string, std::string, std::int64_t, std::string, std::string, std::string) {
  co_return std::unexpected(new_qel_error("list_versions not supported for pav client"));
}

asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
OrbinelPavClient::append_object_from_file(std::string bucket, std::string, std::string,
                                          std::int64_t, std::optional<std::int64_t>,
                                          std::optional<std::uint64_t>, WriteParameters,
                                          RateLimiter) {
  auto ns = split_instance_space(bucket);
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  co_return std::unexpected(new_qel_error("append_object_from_file not supported for pav client"));
}

asio::awaitable<QelResult<std::pair<AppendResult, ResponseInfo>>>
OrbinelPavClient::append_object_from_buffer(std::string bucket, std::string, ByteChunkSourcePtr,
                                            std::int64_t, std::optional<std::int64_t>,
                                            std::optional<std::uint64_t>, WriteParameters,
                                            RateLimiter) {
  auto ns = split_instance_space(bucket);
  if (!ns) co_return std::unexpected(std::move(ns.error()));
  co_return std::unexpected(
      new_qel_error("append_object_from_buffer not supported for pav client"));
}

asio::awaitable<QelResult<std::pair<MultipartUploadList, ResponseInfo>>>
OrbinelPavClient::list_multipart_uploads(std::string, std::string, std::string, std::string,
                                         std::int64_t) {
  co_return std::unexpected(new_qel_error("list_multipart_uploads not supported for pav client"));
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::put_object_tags(
    std::string, std::string, std::map<std::string, std::string>) {
  co_return std::unexpected(new_qel_error("put_object_tags not supported for pav client"));
}

asio::awaitable<QelResult<std::pair<std::map<std::string, std::string>, ResponseInfo>>>
OrbinelPavClient::get_object_tags(std::string, std::string) {
  co_return std::unexpected(new_qel_error("get_object_tags not supported for pav client"));
}

asio::awaitable<QelResult<ResponseInfo>> OrbinelPavClient::delete_object_tags(std::string,
                                                                              std::string) {
  co_return std::unexpected(new_qel_error("delete_object_tags not supported for pav client"));
}

asio::awaitable<QelResult<std::string>> OrbinelPavClient::pre_signed_url(
    std::string, std::string, std::string, std::int64_t, std::map<std::string, std::string>,
    std::map<std::string, std::string>, std::string, TriState, bool) {
  co_return std::unexpected(new_qel_error("pre_signed_url not supported for pav client"));
}

}  // namespace qelnativeclient_core
