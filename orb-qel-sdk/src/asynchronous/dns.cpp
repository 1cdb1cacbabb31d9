/*
 * Turns host names into endpoints through a cache kept in one Shared state behind a read-write
 * lock. A look-up tries the cache under the read lock, tries again under the write lock, and then
 * calls the lookup function and stores a new Cell. With asynchronous refresh on, a spawned task
 * sleeps, takes a snapshot of the cells and puts a newer item into each. A published item is not
 * changed in place: an update builds another item and replaces the pointer in the Cell under the
 * write lock.
 */
#include "orb_qel_sdk/asynchronous/dns.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <qel_platform/dns.hpp>
#include <qel_platform/race.hpp>
#include <random>

#include "orb_qel_sdk/logging.hpp"

namespace orb_qel_sdk::asynchronous::dns {

namespace {

// Lifetimes beyond about ten years are clamped so the expiry stays a
// representable instant.
constexpr std::int64_t kMaxCacheMinutes = 10LL * 366 * 24 * 60;

std::mt19937_64& thread_rng() {
  // One generator per thread, seeded on that thread's first use, so drawing numbers needs no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// One host's answer. Read under the resolver's read lock and replaced under its write lock: a
// plain pointer, so that the many look-ups that find it do not queue on an atomic's own lock.
struct Cell {
  explicit Cell(std::shared_ptr<const DnsCacheItem> item) : current(std::move(item)) {}
  std::shared_ptr<const DnsCacheItem> current;
};

// Uniform Fisher-Yates shuffle with the calling thread's generator.
template <class T>
void shuffle_in_place(std::vector<T>& items) {
  // Besides saving work, this keeps `size() - 1` below from wrapping around on an empty vector.
  if (items.size() < 2) return;
  auto& rng = thread_rng();
  // With three items, i = 2 swaps with a k from 0 to 2, then i = 1 with a k from 0 to 1. Stopping
  // at 1 also keeps the unsigned index from passing below zero.
  for (std::size_t i = items.size() - 1; i >= 1; --i) {
    const std::size_t k = std::uniform_int_distribution<std::size_t>(0, i)(rng);
    std::swap(items[i], items[k]);
  }
}

void log_warn(const std::string& text) {
  if (auto logger = orb_qel_sdk::log::common_logger()) logger->warn(text);
}

}  // namespace

// State shared by the resolver, its refresh task and the HTTP callback. The functions and settings
// are filled in by create() before anyone else sees them; after that only the map and its cells
// change, under `lock`.
struct InternalDnsResolver::Shared {
  LookupFn lookup;
  NowFn now;
  std::int64_t dns_cache_time = 15;
  std::uint16_t default_port = 0;
  qel_platform::RwLock lock;
  std::unordered_map<std::string, std::shared_ptr<Cell>> map;  // under `lock`

  std::vector<Endpoint> to_endpoints(const std::vector<asio::ip::address>& ips) const {
    std::vector<Endpoint> out;
    out.reserve(std::max<std::size_t>(ips.size(), 10));
    for (const auto& ip : ips) out.emplace_back(ip, default_port);
    return out;
  }

  std::shared_ptr<const DnsCacheItem> fresh_item(const std::string& host,
                                                 std::vector<Endpoint> addresses) const {
    // Zero to four extra minutes spread the expiries, so hosts cached together do not all run out
    // together. A cache time of 15 gives a lifetime of 15 to 19 minutes.
    const std::int64_t j = std::uniform_int_distribution<std::int64_t>(0, 4)(thread_rng());
    const DateTime t = now();
    // The clamp comes before the addition, so even a huge configured cache time cannot overflow
    // the sum.
    const std::int64_t minutes = std::min(dns_cache_time, kMaxCacheMinutes) + j;
    auto item = std::make_shared<DnsCacheItem>();
    item->host = host;
    item->addresses = std::move(addresses);
    item->expire_time = t + std::chrono::minutes(minutes);
    item->update_time = t;
    return item;
  }
};

void shuffle(std::vector<Endpoint>& addresses) { shuffle_in_place(addresses); }

namespace {

asio::awaitable<void> refresh_task(std::shared_ptr<InternalDnsResolver> resolver,
                                   std::shared_ptr<common::AsyncRuntime> runtime,
                                   std::shared_ptr<std::atomic<bool>> closed,
                                   qel_platform::CancellationToken shutdown) {
  for (;;) {
    // Tested before each sleep, so a resolver closed during a pass ends the task instead of
    // waiting another interval. The first pass runs one full interval after the start.
    if (closed->load()) co_return;
    auto woke =
        co_await qel_platform::race(runtime->sleep(DNS_REFRESH_INTERVAL), shutdown.cancelled());
    // Index 1 is the second awaitable of the race, the shutdown token; index 0 means that the
    // sleep ran out and a pass is due.
    if (woke.index() == 1) co_return;
    co_await resolver->refresh_pass();
  }
}

}  // namespace

std::expected<InternalDnsResolver::Created, error::QelError> InternalDnsResolver::create(
    std::shared_ptr<common::AsyncRuntime> runtime, std::int64_t dns_cache_time_minutes,
    std::uint16_t default_port, bool async_refresh, std::shared_ptr<std::atomic<bool>> closed,
    qel_platform::CancellationToken shutdown, LookupFn lookup, NowFn now) {
  auto shared = std::make_shared<Shared>();
  // The system resolver is made only when the caller passes no lookup, so a supplied one leaves
  // creation without this failure path.
  if (!lookup) {
    auto system = qel_platform::DnsResolver::create();
    if (!system) {
      return std::unexpected(error::QelError::client_error(
          fmt::format("create dns resolver error: {}", system.error())));
    }
    lookup = [sys = std::move(*system)](std::string host) { return sys->lookup(std::move(host)); };
  }
  if (!now)
    now = [] {
      return std::chrono::time_point_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now());
    };
  shared->lookup = std::move(lookup);
  shared->now = std::move(now);
  shared->dns_cache_time = dns_cache_time_minutes;
  shared->default_port = default_port;
  Created out{std::make_shared<InternalDnsResolver>(std::move(shared)), std::nullopt};
  if (async_refresh) {
    // The task holds its own shared pointer to the resolver, so the resolver lives until the task
    // sees `closed` or the shutdown token.
    out.refresh_task =
        runtime->spawn(refresh_task(out.resolver, runtime, std::move(closed), std::move(shutdown)));
  }
  return out;
}

asio::awaitable<std::expected<std::vector<Endpoint>, error::QelError>> InternalDnsResolver::resolve(
    std::string host) {
  // A local owner keeps the state alive across the suspensions below, even if the resolver object
  // goes away meanwhile.
  auto sh = shared_;
  {
    // Nearly every look-up finds a usable entry: read it without a wait while nobody writes.
    qel_platform::RwLockGuard guard;
    if (auto quick = sh->lock.try_read())
      guard = std::move(*quick);
    else
      guard = co_await sh->lock.read();
    if (auto it = sh->map.find(host); it != sh->map.end()) {
      const auto& item = it->second->current;
      if (item->usable(sh->now())) {
        // `item` refers into the cell, so the addresses are copied before the lock is released.
        // The shuffle then works on a private copy, outside the lock.
        auto copy = item->addresses;
        guard.unlock();
        shuffle(copy);
        co_return copy;
      }
    }
  }
  auto guard = co_await sh->lock.write();
  // Checked again because another coroutine may have stored an answer while this one waited for
  // the write lock. The lock stays held during the lookup, so simultaneous misses for one host
  // lead to one successful query and the rest find its result here.
  if (auto it = sh->map.find(host); it != sh->map.end()) {
    const auto& item = it->second->current;
    if (item->usable(sh->now())) {
      auto copy = item->addresses;
      guard.unlock();
      shuffle(copy);
      co_return copy;
    }
  }
  auto found = co_await sh->lookup(host);
  // A failed or empty answer is not stored: the map stays as it was and the next call asks again.
  if (!found) {
    co_return std::unexpected(error::QelError::client_error(
        fmt::format("resolve from {} is failed, {}", host, found.error())));
  }
  auto addresses = sh->to_endpoints(*found);
  if (addresses.empty()) {
    co_return std::unexpected(
        error::QelError::client_error(fmt::format("resolve from {} is empty", host)));
  }
  sh->map.insert_or_assign(host, std::make_shared<Cell>(sh->fresh_item(host, addresses)));
  co_return addresses;
}

qel_platform::HttpResolver InternalDnsResolver::http_resolver() {
  // The callback holds the state weakly, so an HTTP client that keeps it does not prolong the
  // cache's life.
  std::weak_ptr<Shared> weak = shared_;
  return [weak](std::string host) -> asio::awaitable<LookupResult> {
    auto sh = weak.lock();
    if (!sh) co_return std::unexpected(std::string("resolver is gone"));
    // Nearly every request finds its host's answer cached: hand the addresses over straight
    // from it, without resolve()'s own frame and copy.
    if (auto guard = sh->lock.try_read()) {
      if (auto it = sh->map.find(host); it != sh->map.end()) {
        const auto& item = it->second->current;
        if (item->usable(sh->now())) {
          std::vector<asio::ip::address> ips;
          ips.reserve(item->addresses.size());
          for (const auto& ep : item->addresses) ips.push_back(ep.address());
          guard->unlock();
          shuffle_in_place(ips);
          co_return ips;
        }
      }
    }
    // Reached when the lock was busy or no usable entry was found. A temporary resolver over the
    // same state runs the full path, and its result lands in the shared cache.
    InternalDnsResolver self(sh);
    auto r = co_await self.resolve(std::move(host));
    if (!r) co_return std::unexpected(r.error().to_string());
    std::vector<asio::ip::address> ips;
    ips.reserve(r->size());
    for (const auto& ep : *r) ips.push_back(ep.address());
    co_return ips;
  };
}

std::shared_ptr<const DnsCacheItem> InternalDnsResolver::cached(const std::string& host) const {
  // Never waits: a null result means either that the host is unknown or that the lock was not free
  // at that moment. The item is returned without checking its expiry.
  auto guard = shared_->lock.try_read();
  if (!guard) return nullptr;
  auto it = shared_->map.find(host);
  return it == shared_->map.end() ? nullptr : it->second->current;
}

asio::awaitable<void> InternalDnsResolver::refresh_pass() {
  auto sh = shared_;
  std::vector<std::pair<std::shared_ptr<Cell>, std::shared_ptr<const DnsCacheItem>>> cells;
  {
    auto guard = co_await sh->lock.read();
    cells.reserve(sh->map.size());
    // Copying the pointers lets the slow lookups below run without the lock, so resolve() is not
    // held up by a pass.
    for (const auto& [_, cell] : sh->map) cells.emplace_back(cell, cell->current);
  }
  for (const auto& [cell, item] : cells) {
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(sh->now() - item->update_time);
    // Skips entries renewed within about the last second: an age of 1000 ms is skipped, 1001 ms is
    // looked up.
    if (age.count() <= 1000) continue;
    auto found = co_await sh->lookup(item->host);
    std::vector<Endpoint> addresses;
    if (!found) {
      log_warn(fmt::format("async resolve from {} is failed, {}", item->host, found.error()));
    } else {
      addresses = sh->to_endpoints(*found);
      if (addresses.empty()) log_warn(fmt::format("async resolve from {} is empty", item->host));
    }
    if (addresses.empty()) {
      // The old addresses and times are kept and only the flag changes. Since update_time stays
      // old, the next pass tries this host again.
      auto flagged = std::make_shared<DnsCacheItem>(*item);
      flagged->refresh_failed = true;
      auto guard = co_await sh->lock.write();
      cell->current = std::move(flagged);
      continue;
    }
    auto fresh = sh->fresh_item(item->host, std::move(addresses));
    auto guard = co_await sh->lock.write();
    // If resolve() has meanwhile put another Cell under this host, this write reaches only the
    // detached one and the map keeps the newer answer.
    cell->current = std::move(fresh);
  }
}

}  // namespace orb_qel_sdk::asynchronous::dns
