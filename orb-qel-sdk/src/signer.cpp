#include "orb_qel_sdk/signer.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <qel_platform/digest.hpp>
#include <qel_platform/time.hpp>
#include <vector>

#include "orb_qel_sdk/setters.hpp"
#include "orb_qel_sdk/url_encoding.hpp"

namespace orb_qel_sdk::internal {

std::string hex_sha256(std::string_view data) { return qel_platform::sha256_hex(data); }

std::expected<HmacValue, QelError> hmac_sha256(std::string_view key, std::string_view data) {
  return qel_platform::hmac_sha256(key, data);
}

std::expected<HmacValue, QelError> hmac_sha256(const HmacValue& key, std::string_view data) {
  return qel_platform::hmac_sha256(qel_platform::ByteSpan(key), data);
}

}  // namespace orb_qel_sdk::internal

namespace orb_qel_sdk::auth {
namespace {

constexpr std::string_view kMask = "******";

using internal::ascii_lower;

// White space removed at both ends of a header value.
std::string_view trim_value(std::string_view v) { return internal::trim_space(v); }

// The date, scope and their texts of now: they change once a second, so each thread makes them
// once a second (per region) instead of on every request.
const DateAndScope& date_and_scope_now(const std::string& region) {
  struct Cached {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    std::string region;
    DateAndScope ds;
  };
  thread_local Cached cached;
  const auto now = std::chrono::system_clock::now();
  const std::int64_t second =
      std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (second != cached.second || region != cached.region) {
    cached.ds = calc_date_and_credential_scope(region, now);
    cached.second = second;
    cached.region = region;
  }
  return cached.ds;
}

bool takes_part(std::string_view lower_name) {
  return lower_name == "host" || lower_name == "content-type" || lower_name.starts_with("x-qel-");
}

}  // namespace

DateAndScope calc_date_and_credential_scope(std::string_view region,
                                            std::optional<DateTime> fixed_time) {
  const auto tp =
      fixed_time ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(*fixed_time)
                 : std::chrono::system_clock::now();
  DateAndScope out;
  out.date_time = qel_platform::format_iso8601_basic(qel_platform::UtcDateTime::from_sys(tp));
  out.date = out.date_time.substr(0, 8);
  out.credential_scope = fmt::format("{}/{}/{}/{}", out.date, region, SERVICE, REQUEST_TERMINATOR);
  return out;
}

namespace {

// calc_canonical_headers written into `out` (its texts emptied first, their room kept).
void write_canonical_headers(CanonicalHeaders& out, const http::HeaderMap& header,
                             const http::MetaMap* meta, bool sign_all) {
  // Sorted by lower-case name; the entry met later wins on a shared name. A flat list, sorted
  // once: no tree node per header. A name already in lower case (nearly all) is read in place;
  // the others are lowered into `lowered`, sized for every name at the first of them so that
  // its texts never move.
  auto has_upper = [](std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  };
  const std::size_t names = header.size() + (meta ? meta->size() : 0);
  // Each entry carries its place in the list, which orders entries of one name as a stable sort
  // would, without the stable sort's buffer.
  struct Entry {
    std::string_view first, second;
    std::size_t place;
  };
  // Scratch lists of this thread, kept with their room from one request to the next (nothing
  // here waits or calls back: no other use of them can come in between).
  thread_local std::vector<std::string> lowered;
  thread_local std::vector<Entry> lookup;
  lowered.clear();
  lookup.clear();
  lookup.reserve(names);
  std::size_t name_bytes = 0, value_bytes = 0;
  auto add = [&](const std::string& name, const std::string& value) {
    if (has_upper(name)) {
      if (lowered.empty()) lowered.reserve(names);
      lowered.push_back(ascii_lower(name));
      lookup.push_back({lowered.back(), value, lookup.size()});
    } else {
      lookup.push_back({name, value, lookup.size()});
    }
    name_bytes += name.size() + 1;
    value_bytes += value.size() + 2;
  };
  if (meta)
    for (const auto& [name, value] : *meta) add(name, value);
  for (const auto& [name, value] : header) add(name, value);
  std::sort(lookup.begin(), lookup.end(), [](const Entry& a, const Entry& b) {
    const int order = a.first.compare(b.first);
    return order != 0 ? order < 0 : a.place < b.place;
  });

  out.canonical_headers.clear();
  out.signed_headers.clear();
  out.content_hash.reset();
  // Each text grown once, not a header at a time.
  out.canonical_headers.reserve(name_bytes + value_bytes);
  out.signed_headers.reserve(name_bytes);
  for (std::size_t i = 0; i < lookup.size(); ++i) {
    if (i + 1 < lookup.size() && lookup[i + 1].first == lookup[i].first) continue;
    const std::string_view name = lookup[i].first, value = lookup[i].second;
    if (!sign_all && !takes_part(name)) continue;
    const std::string_view v = trim_value(value);
    if (name == HEADER_CONTENT_SHA256) out.content_hash = std::string(v);
    out.canonical_headers += name;
    out.canonical_headers += ':';
    out.canonical_headers += v;
    out.canonical_headers += '\n';
    out.signed_headers += name;
    out.signed_headers += ';';
  }
  if (!out.signed_headers.empty()) out.signed_headers.pop_back();
}

}  // namespace

CanonicalHeaders calc_canonical_headers(const http::HeaderMap& header, const http::MetaMap* meta,
                                        bool sign_all) {
  CanonicalHeaders out;
  write_canonical_headers(out, header, meta, sign_all);
  return out;
}

namespace {

// calc_canonical_request written into `out` (emptied first).
void write_canonical_request(std::string& out, std::string_view method,
                             std::optional<http::QueryMap>& query, std::string_view key,
                             std::string_view canonical_headers, std::string_view signed_headers,
                             std::string_view payload_hash) {
  std::string canonical_query;
  if (query && !query->empty()) {
    std::vector<std::string_view> names;
    names.reserve(query->size());
    for (const auto& [name, value] : *query) names.push_back(name);
    std::sort(names.begin(), names.end());
    bool first = true;
    for (auto name : names) {
      auto it = query->find(std::string(name));
      it->second = internal::url_encode_with_safe(it->second, "");
      if (!first) canonical_query += '&';
      first = false;
      canonical_query += internal::url_encode_with_safe(name, "");
      canonical_query += '=';
      canonical_query += it->second;
    }
  }
  out.clear();
  out.reserve(method.size() + key.size() * 3 + canonical_query.size() + canonical_headers.size() +
              signed_headers.size() + payload_hash.size() + 8);
  out += method;
  out += "\n/";
  internal::append_url_encoded(out, key, "/");
  out += '\n';
  out += canonical_query;
  out += '\n';
  out += canonical_headers;
  out += '\n';
  out += signed_headers;
  out += '\n';
  out += payload_hash;
}

// calc_string_to_sign written into `out` (emptied first).
void write_string_to_sign(std::string& out, std::string_view date_time,
                          std::string_view credential_scope, std::string_view canonical_request) {
  const auto digest = qel_platform::sha256(canonical_request);
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  out.reserve(ALGORITHM.size() + date_time.size() + credential_scope.size() + 3 +
              2 * digest.size());
  out += ALGORITHM;
  out += '\n';
  out += date_time;
  out += '\n';
  out += credential_scope;
  out += '\n';
  for (auto b : digest) {
    out += kHex[static_cast<unsigned char>(b) >> 4];
    out += kHex[static_cast<unsigned char>(b) & 15];
  }
}

}  // namespace

std::string calc_canonical_request(std::string_view method, std::optional<http::QueryMap>& query,
                                   std::string_view key, std::string_view canonical_headers,
                                   std::string_view signed_headers, std::string_view payload_hash) {
  std::string out;
  write_canonical_request(out, method, query, key, canonical_headers, signed_headers, payload_hash);
  return out;
}

std::string calc_string_to_sign(std::string_view date_time, std::string_view credential_scope,
                                std::string_view canonical_request) {
  std::string out;
  write_string_to_sign(out, date_time, credential_scope, canonical_request);
  return out;
}

namespace {

// The signature's bytes; calc_signature gives them in hex.
std::expected<internal::HmacValue, QelError> signature_bytes(std::string_view string_to_sign,
                                                             std::string_view date,
                                                             std::string_view region,
                                                             std::string_view secret_access_key) {
  // The key chained through date, region, "qel" and "request" is derived once a day per
  // secret and region, not on every request.
  const internal::HmacValue key = qel_platform::scoped_signing_key(secret_access_key, date, region,
                                                                   SERVICE, REQUEST_TERMINATOR);
  return internal::hmac_sha256(key, string_to_sign);
}

}  // namespace

std::expected<std::string, QelError> calc_signature(std::string_view string_to_sign,
                                                    std::string_view date, std::string_view region,
                                                    std::string_view secret_access_key) {
  auto sig = signature_bytes(string_to_sign, date, region, secret_access_key);
  if (!sig) return std::unexpected(sig.error());
  return qel_platform::hex_encode(qel_platform::ByteSpan(*sig));
}

bool is_secret_header(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == HEADER_SECURITY_TOKEN || lower == "x-qel-server-side-encryption-customer-key" ||
         lower == "x-qel-copy-source-server-side-encryption-customer-key";
}

std::string mask_canonical_request(std::string_view canonical_request,
                                   std::string_view canonical_headers,
                                   const http::HeaderMap& header, const http::MetaMap* meta) {
  auto masked_copy = [](const auto& map) {
    std::remove_cvref_t<decltype(map)> out = map;
    for (auto& [name, value] : out)
      if (is_secret_header(name)) value = kMask;
    return out;
  };
  const http::HeaderMap masked_header = masked_copy(header);
  std::optional<http::MetaMap> masked_meta;
  if (meta) masked_meta = masked_copy(*meta);
  const auto masked = calc_canonical_headers(masked_header, masked_meta ? &*masked_meta : nullptr);

  // The canonical headers start after the method, path and query lines.
  std::size_t pos = 0;
  for (int line = 0; line < 3 && pos != std::string_view::npos; ++line) {
    pos = canonical_request.find('\n', pos);
    if (pos != std::string_view::npos) ++pos;
  }
  if (pos == std::string_view::npos ||
      canonical_request.substr(pos, canonical_headers.size()) != canonical_headers)
    return std::string(kMask);  // never log what could not be masked
  std::string out(canonical_request.substr(0, pos));
  out += masked.canonical_headers;
  out += canonical_request.substr(pos + canonical_headers.size());
  return out;
}

std::expected<void, QelError> sign_request(SignTarget request, std::string_view access_key_id,
                                           std::string_view secret_access_key,
                                           std::string_view security_token,
                                           const config::ConfigHolder& config,
                                           const common::GenericInput& extras,
                                           bool is_control_operation) {
  // 1. Credentials.
  const bool anonymous = access_key_id.empty() || secret_access_key.empty();
  if (!anonymous && !security_token.empty())
    request.header.insert_or_assign(std::string(HEADER_SECURITY_TOKEN),
                                    std::string(security_token));

  // 2. Time and scope.
  std::optional<DateAndScope> fixed;
  if (extras.request_date)
    fixed = calc_date_and_credential_scope(config.region, extras.request_date);
  const DateAndScope& ds = fixed ? *fixed : date_and_scope_now(config.region);

  // 3. Host.
  std::string host;
  if (!extras.request_host.empty())
    host = extras.request_host;
  else if (is_control_operation)
    host =
        config.get_host_with_domain(request.bucket, config.control_domain, config.is_custom_domain);
  else
    host = config.get_host(request.bucket);
  request.header.insert_or_assign(std::string(HEADER_HOST), std::move(host));

  // 4. Request time.
  request.header.insert_or_assign(std::string(HEADER_DATE), ds.date_time);

  // 5. The caller's extra headers, never overriding ours or the refused ones.
  // A name or value that would break the header line is refused, not sent.
  if (extras.request_header) {
    for (const auto& [name, value] : *extras.request_header) {
      if (name.empty() || !internal::is_safe_header_text(name))
        return std::unexpected(QelError::client_error("invalid header name"));
      if (!internal::is_safe_header_text(value))
        return std::unexpected(
            QelError::client_error(fmt::format("invalid header value for {}", name)));
    }
    for (const auto& [name, value] : *extras.request_header) {
      if (request.header.contains(name) || internal::is_not_allowed_request_header(name)) continue;
      request.header.emplace(name, value);
    }
  }

  // 6. The caller's extra query parameters.
  if (extras.request_query && !extras.request_query->empty()) {
    if (!request.query) request.query.emplace();
    for (const auto& [name, value] : *extras.request_query) request.query->try_emplace(name, value);
  }

  // 7. Canonical request.
  const http::MetaMap* meta = request.meta ? &*request.meta : nullptr;
  // The canonical headers, the canonical request and the string to sign live only until the
  // signature is made: written into this thread's scratch texts, kept with their room for the
  // next request.
  thread_local CanonicalHeaders ch;
  write_canonical_headers(ch, request.header, meta, false);
  thread_local std::string canonical_request, string_to_sign;
  write_canonical_request(canonical_request, qel_platform::to_string(request.method), request.query,
                          request.key, ch.canonical_headers, ch.signed_headers, EMPTY_PAYLOAD_HASH);
  static const std::string kLogTarget(LOG_TARGET);  // looked up without making the name again
  const auto logger = spdlog::get(kLogTarget);
  const bool debug = logger && logger->should_log(spdlog::level::debug);
  if (debug)
    logger->debug(
        "canonical_request: {}",
        mask_canonical_request(canonical_request, ch.canonical_headers, request.header, meta));

  // 8. Anonymous requests stay unsigned.
  if (anonymous) return {};

  // 9. String to sign and signature.
  write_string_to_sign(string_to_sign, ds.date_time, ds.credential_scope, canonical_request);
  if (debug) logger->debug("string_to_sign: {}", string_to_sign);
  auto signature = signature_bytes(string_to_sign, ds.date, config.region, secret_access_key);
  if (!signature) return std::unexpected(signature.error());

  // 10. Authorization.
  // "{algorithm} Credential={key id}/{scope}, SignedHeaders={names}, Signature={signature}"
  static constexpr std::string_view kCredential = " Credential=",
                                    kSignedHeaders = ", SignedHeaders=",
                                    kSignature = ", Signature=";
  std::string authorization;
  authorization.reserve(ALGORITHM.size() + kCredential.size() + access_key_id.size() + 1 +
                        ds.credential_scope.size() + kSignedHeaders.size() +
                        ch.signed_headers.size() + kSignature.size() + 2 * signature->size());
  authorization += ALGORITHM;
  authorization += kCredential;
  authorization += access_key_id;
  authorization += '/';
  authorization += ds.credential_scope;
  authorization += kSignedHeaders;
  authorization += ch.signed_headers;
  authorization += kSignature;
  static constexpr char kHex[] = "0123456789abcdef";  // the signature in lower-case hex
  for (std::uint8_t b : *signature) {
    authorization += kHex[b >> 4];
    authorization += kHex[b & 15];
  }
  request.header.insert_or_assign(std::string(HEADER_AUTHORIZATION), std::move(authorization));
  return {};
}

}  // namespace orb_qel_sdk::auth
