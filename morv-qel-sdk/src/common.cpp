#include "morv_qel_sdk/common.hpp"

#include <unistd.h>

#include <algorithm>
#include <morv_sd/cached_client.hpp>
#include <qel_platform/crc64.hpp>
#include <qel_platform/json.hpp>
#include <qel_platform/url_encoding.hpp>

namespace morv_qel_sdk::common {

namespace {
constexpr std::string_view kMetaPrefix = "x-qel-meta-";

bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}
}  // namespace

void TextMap::insert(std::string name, std::string value) {
  for (auto& item : items_) {
    if (item.first == name) {
      item.second = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

const std::string* TextMap::find(std::string_view name) const {
  for (const auto& item : items_)
    if (item.first == name) return &item.second;
  return nullptr;
}

bool TextMap::erase(std::string_view name) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const value_type& i) { return i.first == name; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

void map_insert(TextMap& map, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  map.insert(std::string(name), std::string(value));
}

std::optional<TextMap> trans_meta_pairs(
    const std::vector<std::pair<std::string_view, std::string_view>>& meta) {
  if (meta.empty()) return std::nullopt;
  TextMap out;
  for (const auto& [k, v] : meta) {
    if (k.empty()) continue;
    std::string name = k.starts_with(kMetaPrefix)
                           ? url_encode_with_safe(k, "")
                           : std::string(kMetaPrefix) + url_encode_with_safe(k, "");
    out.insert(std::move(name), url_encode_with_safe(v, ""));
  }
  return out;
}

std::string url_encode_with_safe(std::string_view text, std::string_view safe) {
  return qel_platform::url_encode_with_safe(text, safe);
}

std::string url_encode_chinese(std::string_view text) {
  return qel_platform::url_encode_chinese(text);
}

Result<void> check_bucket(std::string_view bucket) {
  if (bucket.size() < 3 || bucket.size() > 63)
    return std::unexpected(
        QelError::client_error("invalid bucket name, the length must be [3, 63]"));
  if (bucket.front() == '-' || bucket.back() == '-')
    return std::unexpected(
        QelError::client_error("invalid bucket name, the bucket name can be neither starting with "
                               "'-' nor ending with '-'"));
  for (char c : bucket) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return std::unexpected(
          QelError::client_error("invalid bucket name, the character set is illegal"));
  }
  return {};
}

Result<void> set_upload_id(TextMap& query, std::string_view upload_id) {
  if (upload_id.empty()) return std::unexpected(QelError::client_error("empty upload id"));
  query.insert("uploadID", std::string(upload_id));
  return {};
}

bool is_visible_ascii(std::string_view value) noexcept {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

std::string trans_header_value(std::string_view value) {
  return is_visible_ascii(value) ? std::string(value) : std::string();
}

std::optional<std::string_view> first_header(const ResponseHeaders& headers,
                                             std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

std::string get_header_value(const ResponseHeaders& headers, std::string_view name) {
  auto v = first_header(headers, name);
  return v ? trans_header_value(*v) : std::string();
}

Result<std::optional<qel_platform::UtcDateTime>> parse_date_time_iso8601(std::string_view text) {
  if (text.empty()) return std::optional<qel_platform::UtcDateTime>{};
  auto t = qel_platform::parse_rfc3339(text);
  if (!t)
    return std::unexpected(QelError::client_error_with_cause(
        fmt::format("parse date time error with input {}", text),
        GenericError(GenericError::Kind::DateTimeParseError,
                     std::string(qel_platform::to_string(t.error())))));
  return std::optional<qel_platform::UtcDateTime>(*t);
}

std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2) {
  if (len2 == 0) return crc1;
  return qel_platform::crc64_combine(crc1, crc2, len2);
}

namespace json = qel_platform::json;

json::Status read_json(json::Reader& r, Owner& out) {
  return r.read_record("Owner", {json::field("ID", out.id)});
}

json::Status read_json(json::Reader& r, ListedCommonPrefix& out) {
  return r.read_record("ListedCommonPrefix", {json::field("Prefix", out.prefix)});
}

// ---------------------------------------------------------------- RateLimiter --

namespace {
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  return r;
}
std::int64_t clamp128(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}
}  // namespace

RateLimiter::RateLimiter(std::int64_t capacity, std::int64_t rate, Clock clock)
    : capacity_(capacity), rate_(rate), clock_(std::move(clock)) {
  last_refill_ = now();
}

qel_platform::UtcDateTime RateLimiter::now() const {
  return clock_ ? clock_() : qel_platform::UtcDateTime::now();
}

std::int64_t RateLimiter::tokens() const {
  std::lock_guard lk(mu_);
  return tokens_;
}

RateLimiter::Acquire RateLimiter::acquire(std::int64_t n) {
  if (capacity_ < 1 || rate_ < 1 || n < 1) return {};
  const auto t = now();
  std::lock_guard lk(mu_);
  const std::int64_t elapsed = sat_add(t.unix_millis(), -last_refill_.unix_millis());
  const std::int64_t refill = clamp128(static_cast<__int128>(elapsed) * rate_ / 1000);
  std::int64_t tokens = std::min(sat_add(sat_add(tokens_, refill), 1), capacity_);
  last_refill_ = t;
  if (tokens >= n) {
    tokens_ = tokens - n;
    return {};
  }
  tokens_ = tokens;
  const std::int64_t missing = sat_add(n, -tokens);
  std::int64_t wait = sat_add(clamp128(static_cast<__int128>(missing) * 1000 / rate_), 1);
  wait = std::max<std::int64_t>(wait, 10);
  return {false, std::chrono::milliseconds(wait)};
}

// ------------------------------------------------------------- consul lookup --

namespace {
std::shared_ptr<morv_sd::cached_client::Client> sd_client() {
  // One per process (again in a forked child, where a lock held by a parent thread could never be
  // released); never destroyed, so lookups finishing during exit never meet a destroyed cache.
  struct Slot {
    pid_t pid;
    std::shared_ptr<morv_sd::cached_client::Client> client;
  };
  static std::mutex mu;
  static Slot* slot = nullptr;
  std::lock_guard lk(mu);
  if (!slot || slot->pid != ::getpid())
    slot = new Slot{::getpid(), std::make_shared<morv_sd::cached_client::Client>()};
  return slot->client;
}

std::optional<morv_sd::AddrFamily> family_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  if (*text == "v4") return morv_sd::AddrFamily::V4;
  if (*text == "v6") return morv_sd::AddrFamily::V6;
  if (*text == "dual-stack") return morv_sd::AddrFamily::DualStack;
  return std::nullopt;
}
}  // namespace

asio::awaitable<Result<std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>>>
consul_lookup(std::string name, std::string idc, std::optional<std::string> cluster,
              std::optional<std::string> addr_family) {
  morv_sd::Query q;
  q.name = std::move(name);
  if (!idc.empty()) q.idc = std::move(idc);
  if (cluster && !cluster->empty()) q.cluster = std::move(cluster);
  q.family = family_of(addr_family);
  auto client = sd_client();
  auto r = co_await client->lookup(std::move(q));
  if (!r) co_return std::unexpected(QelError::client_error(r.error().to_string()));
  co_return (*r)->endpoints;
}

}  // namespace morv_qel_sdk::common
