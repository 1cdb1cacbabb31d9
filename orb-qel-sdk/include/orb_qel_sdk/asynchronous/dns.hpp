// Caching host-name resolver of the HTTP client: per host, the addresses of
// the last successful lookup, kept for a randomised number of minutes and
// handed out shuffled; optionally refreshed in the background every 30 s.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <qel_platform/http.hpp>
#include <qel_platform/sync.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "orb_qel_sdk/asynchronous/common.hpp"
#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::asynchronous::dns {

using Endpoint = asio::ip::tcp::endpoint;
using LookupResult = std::expected<std::vector<asio::ip::address>, std::string>;
// Looks up the IP addresses of a host name (an IP literal answers itself).
using LookupFn = std::function<asio::awaitable<LookupResult>(std::string host)>;
using NowFn = std::function<DateTime()>;

// One immutable answer for one host.
struct DnsCacheItem {
  std::string host;
  std::vector<Endpoint> addresses;  // never empty
  DateTime expire_time{};
  DateTime update_time{};
  bool refresh_failed = false;

  // Served while not expired (the expiry instant included), or for good
  // after a failed background refresh.
  bool usable(DateTime now) const {
    return !addresses.empty() && (expire_time >= now || refresh_failed);
  }
};

// Time between the end of one background pass and the start of the next.
inline constexpr std::chrono::seconds DNS_REFRESH_INTERVAL{30};

class InternalDnsResolver {
 public:
  struct Created {
    std::shared_ptr<InternalDnsResolver> resolver;
    std::optional<common::TaskHandle> refresh_task;  // only with async refresh
  };

  // `lookup` defaults to the system resolver; failing to read the system's
  // resolver configuration fails the creation. The background task (only
  // with `async_refresh`) ends when `closed` is set or `shutdown` cancelled.
  static std::expected<Created, error::QelError> create(
      std::shared_ptr<common::AsyncRuntime> runtime, std::int64_t dns_cache_time_minutes,
      std::uint16_t default_port, bool async_refresh, std::shared_ptr<std::atomic<bool>> closed,
      qel_platform::CancellationToken shutdown, LookupFn lookup = {}, NowFn now = {});

  // Addresses of `host`: a shuffled copy of a usable cached answer, else a
  // fresh lookup (at most one at a time per resolver) that is cached.
  // Fails with "resolve from {} is failed, {}" or "resolve from {} is empty".
  asio::awaitable<std::expected<std::vector<Endpoint>, error::QelError>> resolve(std::string host);

  // The hook handed to the HTTP client.
  qel_platform::HttpResolver http_resolver();

  // The current answer cached for `host`, if any.
  std::shared_ptr<const DnsCacheItem> cached(const std::string& host) const;

  // One background refresh pass over every cached host.
  asio::awaitable<void> refresh_pass();

  struct Shared;
  explicit InternalDnsResolver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

 private:
  std::shared_ptr<Shared> shared_;
};

// Uniform Fisher-Yates shuffle with the calling thread's generator.
void shuffle(std::vector<Endpoint>& addresses);

}  // namespace orb_qel_sdk::asynchronous::dns
