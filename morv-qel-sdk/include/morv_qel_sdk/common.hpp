// Request-building helpers and shared records of the internal SDK: ordered text maps, metadata
// headers, percent-encoding, bucket checks, response header readers, times and CRC-64
// combination; the token-bucket rate limiter; and the consul lookup entry.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/http.hpp>
#include <qel_platform/time.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv_qel_sdk/error.hpp"

namespace morv_sd::consul {
struct Endpoint;
}

namespace morv_qel_sdk::common {

using morv_qel_sdk::RequestInfo;
using ResponseHeaders = qel_platform::HttpHeaders;

// A map of text to text that keeps the order of first insertion; inserting under an existing
// name (compared exactly) replaces the value in place.
class TextMap {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  TextMap() = default;
  TextMap(std::initializer_list<value_type> init) {
    for (const auto& [k, v] : init) insert(k, v);
  }

  void insert(std::string name, std::string value);
  const std::string* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  bool erase(std::string_view name);
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  const std::vector<value_type>& items() const { return items_; }
  friend bool operator==(const TextMap&, const TextMap&) = default;

 private:
  std::vector<value_type> items_;
};

// Inserts name and value, replacing an earlier value; an empty value inserts nothing.
void map_insert(TextMap& map, std::string_view name, std::string_view value);

// The metadata map as "x-qel-meta-" headers (names and values percent-encoded); none for an
// empty map; entries with an empty key are dropped.
template <class Map>
std::optional<TextMap> trans_meta(const Map& meta);
std::optional<TextMap> trans_meta_pairs(
    const std::vector<std::pair<std::string_view, std::string_view>>& meta);

// Percent-encodes every byte except the 66 unreserved characters and those in `safe`.
std::string url_encode_with_safe(std::string_view text, std::string_view safe);
// Percent-encodes the characters U+4E00 to U+9FA5 only.
std::string url_encode_chinese(std::string_view text);

// Bucket rules: length 3 to 63, no "-" at either end, only [a-z0-9-].
Result<void> check_bucket(std::string_view bucket);

// Puts the upload id under "uploadID"; an empty one is "empty upload id".
Result<void> set_upload_id(TextMap& query, std::string_view upload_id);

// True when every byte is a tab or 0x20 to 0x7E.
bool is_visible_ascii(std::string_view value) noexcept;
// The value when it is tab and visible ASCII only, else the empty text.
std::string trans_header_value(std::string_view value);
// The first value of the named header (case-insensitive name), through trans_header_value;
// empty when absent.
std::string get_header_value(const ResponseHeaders& headers, std::string_view name);
// The first value of the named header, or none when absent.
std::optional<std::string_view> first_header(const ResponseHeaders& headers, std::string_view name);

// Parses a whole decimal integer of T (optional "+", and "-" for signed types); none on any
// other text or overflow.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) noexcept;

// The first value of the named header as an integer: the default when absent, empty or not
// visible ASCII; "parse value error with input {}" when it is not a decimal T.
template <std::integral T>
Result<T> get_header_value_from_str(const ResponseHeaders& headers, std::string_view name,
                                    T default_value);

// RFC 3339 date-time; none for the empty text; "parse date time error with input {}" with a
// date-time cause otherwise.
Result<std::optional<qel_platform::UtcDateTime>> parse_date_time_iso8601(std::string_view text);

// The CRC-64 of two consecutive ranges from their CRCs and the second's length.
std::uint64_t combine_crc64(std::uint64_t crc1, std::uint64_t crc2, std::uint64_t len2);

// One owner of a listing entry ({"ID"}).
struct Owner {
  std::string id;
  friend bool operator==(const Owner&, const Owner&) = default;
};
// One common prefix of a listing ({"Prefix"}).
struct ListedCommonPrefix {
  std::string prefix;
  friend bool operator==(const ListedCommonPrefix&, const ListedCommonPrefix&) = default;
};
std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r, Owner& out);
std::expected<void, qel_platform::json::Error> read_json(qel_platform::json::Reader& r,
                                                         ListedCommonPrefix& out);

// Token bucket pacing request bodies: one token is one byte.
class RateLimiter {
 public:
  using Clock = std::function<qel_platform::UtcDateTime()>;
  struct Acquire {
    bool granted = true;
    std::chrono::milliseconds wait{0};
  };

  // Starts with no tokens, last refill now.
  RateLimiter(std::int64_t capacity, std::int64_t rate, Clock clock = {});

  // Granted, or how long to wait before asking again.
  Acquire acquire(std::int64_t n);

  std::int64_t capacity() const { return capacity_; }
  std::int64_t rate() const { return rate_; }
  std::int64_t tokens() const;

 private:
  qel_platform::UtcDateTime now() const;

  const std::int64_t capacity_;
  const std::int64_t rate_;
  Clock clock_;
  mutable std::mutex mu_;
  std::int64_t tokens_ = 0;
  qel_platform::UtcDateTime last_refill_;
};

// Instances of a service through the host's consul agent (process-wide cache): the service
// name, the idc (empty: none), the cluster and address family ("v4", "v6", "dual-stack";
// anything else: none). A failure is a client error whose message is the discovery error's text.
asio::awaitable<Result<std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>>>
consul_lookup(std::string name, std::string idc, std::optional<std::string> cluster,
              std::optional<std::string> addr_family);

// A consul lookup with the arguments of consul_lookup (which is what an empty one means).
using ConsulLookup = std::function<
    asio::awaitable<Result<std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>>>(
        std::string name, std::string idc, std::optional<std::string> cluster,
        std::optional<std::string> addr_family)>;

// ------------------------------------------------------------------ templates --

template <class Map>
std::optional<TextMap> trans_meta(const Map& meta) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(meta.size());
  for (const auto& [k, v] : meta) pairs.emplace_back(k, v);
  return trans_meta_pairs(pairs);
}

template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || (std::is_signed_v<T> && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  using U = std::make_unsigned_t<T>;
  const U limit = negative ? static_cast<U>(static_cast<U>(std::numeric_limits<T>::max()) + 1)
                           : static_cast<U>(std::numeric_limits<T>::max());
  U value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const U d = static_cast<U>(c - '0');
    if (value > (limit - d) / 10) return std::nullopt;
    value = static_cast<U>(value * 10 + d);
  }
  if (negative) return static_cast<T>(U{0} - value);
  return static_cast<T>(value);
}

template <std::integral T>
Result<T> get_header_value_from_str(const ResponseHeaders& headers, std::string_view name,
                                    T default_value) {
  auto v = first_header(headers, name);
  if (!v || v->empty() || !is_visible_ascii(*v)) return default_value;
  if (auto n = parse_decimal<T>(*v)) return *n;
  return std::unexpected(
      QelError::client_error(fmt::format("parse value error with input {}", *v)));
}

}  // namespace morv_qel_sdk::common
