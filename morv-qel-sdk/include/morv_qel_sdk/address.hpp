// The address manager of the internal SDK and its parts: the weighted pool of service instances
// (allocator), per-address statistics (statsor), the set of addresses removed after consecutive
// failures (detector), and the manager that refreshes, re-weights and quarantines the pool and
// picks one address per request.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "morv_qel_sdk/common.hpp"
#include "morv_qel_sdk/error.hpp"
#include "morv_qel_sdk/random.hpp"
#include "morv_qel_sdk/ruk.hpp"
#include "morv_qel_sdk/transport_source.hpp"

namespace morv_sd::consul {
struct Endpoint;
}

namespace morv_qel_sdk {

using SocketAddr = asio::ip::tcp::endpoint;

// ------------------------------------------------------------------ allocator --

// One candidate service instance.
struct WeightedEndpoint {
  SocketAddr addr;
  // The discovery record it came from; none for static addresses.
  std::shared_ptr<const morv_sd::consul::Endpoint> endpoint;
  // Selection weight; 0 is never picked.
  std::uint32_t weight = 0;

  static WeightedEndpoint from_consul(std::shared_ptr<const morv_sd::consul::Endpoint> ep);
  static std::vector<WeightedEndpoint> from_consul(
      const std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>& eps);
};

// One pool entry with the running sum of the weights up to and including it (64 bits, so that
// large consul weights cannot wrap).
struct AllocInternalAddr {
  SocketAddr addr;
  std::shared_ptr<const morv_sd::consul::Endpoint> endpoint;
  std::uint32_t weight = 0;
  std::uint64_t cum_weight = 0;
};

// The pool: entries in shuffled order and the weighted pick. Not locked: see SafeAddrAllocator.
class AddrAllocator {
 public:
  AddrAllocator(std::vector<WeightedEndpoint> list, std::uint64_t min_addr_num,
                std::shared_ptr<Random> random = nullptr);

  // Replaces the entries with the list, shuffled.
  void init(std::vector<WeightedEndpoint> list);
  // One entry drawn by weight; none for an empty pool or a zero total.
  std::optional<WeightedEndpoint> get_one_addr() const;
  // Removes the first entry of that address unless the pool holds min_addr_num entries or
  // fewer; true when one was removed.
  bool rm_one_addr(const SocketAddr& addr);

  const std::vector<AllocInternalAddr>& addrs() const { return addrs_; }
  std::uint64_t total_weight() const { return total_weight_; }
  std::uint64_t min_addr_num() const { return min_addr_num_; }

 private:
  void rebuild_sums();

  std::vector<AllocInternalAddr> addrs_;
  std::uint64_t min_addr_num_;
  std::uint64_t total_weight_ = 0;
  std::shared_ptr<Random> random_;
};

// The pool behind a read-write lock; copies share one pool.
class SafeAddrAllocator {
 public:
  SafeAddrAllocator(std::vector<WeightedEndpoint> list, std::uint64_t min_addr_num,
                    std::shared_ptr<Random> random = nullptr);

  void update(std::vector<WeightedEndpoint> list);
  bool is_empty() const;
  // Copies of the entries, in pool order.
  std::vector<WeightedEndpoint> get_addr_list() const;
  std::optional<WeightedEndpoint> get_one_addr() const;
  // rm_one_addr under the write lock.
  bool rm_one_addr(const SocketAddr& addr);

 private:
  struct State {
    explicit State(AddrAllocator a) : alloc(std::move(a)) {}
    mutable std::shared_mutex mu;
    AddrAllocator alloc;
  };
  std::shared_ptr<State> state_;
};

// ------------------------------------------------------------------- statsor --

struct AddrStats {
  std::uint64_t use_cnt = 0;
  std::uint64_t success_cnt = 0;
  std::uint64_t fail_cnt = 0;
  std::uint32_t consecutive_fail_cnt = 0;
};

// Per-address counters behind a read-write lock; copies share one table.
class SafeAddrStatsor {
 public:
  SafeAddrStatsor();

  // Drops every entry, then registers the addresses with zero counts.
  void init(const std::vector<SocketAddr>& addrs);
  // One use (a pick).
  void cnt(const SocketAddr& addr);
  // One success; the consecutive failures start again from 0.
  void cnt_success(const SocketAddr& addr);
  // One failure; answers the consecutive failures including this one.
  std::uint32_t cnt_fail(const SocketAddr& addr);
  // successes / uses x 100, truncated; 100 for an unknown address or one never used.
  std::uint32_t success_ratio(const SocketAddr& addr) const;
  std::optional<AddrStats> stats(const SocketAddr& addr) const;

 private:
  struct State {
    mutable std::shared_mutex mu;
    std::unordered_map<SocketAddr, AddrStats> map;
  };
  std::shared_ptr<State> state_;
};

// ------------------------------------------------------------------ detector --

// Addresses the manager removed from the pool after consecutive failures; it only grows.
class AddrDetector {
 public:
  std::vector<SocketAddr> get_addr_list() const;
  // True when the address was not in the set yet.
  bool insert(const SocketAddr& addr);
  bool contains(const SocketAddr& addr) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_set<SocketAddr> addrs_;
};

// ------------------------------------------------------------------- manager --

// Where an address manager gets its instances.
struct ServiceResolver {
  // A fixed list (each address weighs 100).
  struct Static {
    std::vector<SocketAddr> addrs;
  };
  // A consul lookup of a service name.
  struct Consul {
    std::string service_name;
    std::optional<std::string> idc;
    std::optional<std::string> cluster;
    std::optional<std::string> addr_family;
  };
  // The naming-service task's chosen kaf service, looked up in consul.
  struct Ruk {
    std::shared_ptr<ruk::RukTask> task;
  };
  std::variant<Static, Consul, Ruk> source;
};

// What a manager takes from its surroundings; every member may stay empty (process defaults).
struct AddrManagerOptions {
  MonoClock clock;
  std::shared_ptr<Random> random;
  // The consul lookup of the Consul and Ruk sources; common::consul_lookup when empty.
  common::ConsulLookup consul_lookup;
};

class AddrManager final : public transport::AddressSource {
 public:
  static constexpr std::chrono::seconds kRefreshInterval{10};
  static constexpr std::chrono::seconds kQuarantineDuration{60};
  static constexpr std::uint64_t kMinAddrNum = 1;
  static constexpr std::uint32_t kMaxFailCnt = 3;
  static constexpr std::uint32_t kMinWeight = 80;
  static constexpr std::uint32_t kDefaultWeight = 100;

  // Resolves the source once: its error, or "No addresses available" for an empty answer.
  static asio::awaitable<Result<std::shared_ptr<AddrManager>>> create(
      ServiceResolver resolver, AddrManagerOptions options = {});

  // The source's current instances (possibly none), or its error.
  asio::awaitable<Result<std::vector<WeightedEndpoint>>> resolve_addresses();
  // More than the refresh interval since the last successful refresh, or an empty pool.
  bool should_refresh() const;
  // Refreshes when due, picks one address and counts its use; "No available addresses from
  // address manager" when nothing can be picked.
  asio::awaitable<Result<SocketAddr>> get_addr() override;
  void cnt_success(const SocketAddr& addr) override;
  void cnt_fail(const SocketAddr& addr) override;

  // One refresh when still due: resolve, merge, install; failures logged and dropped.
  asio::awaitable<void> try_refresh();
  // The new pool from a resolved list: re-weighted by success ratio, quarantined and removed
  // addresses left out while enough others remain, never empty for a non-empty list.
  std::vector<WeightedEndpoint> calculate_new_addr_list(
      const std::vector<WeightedEndpoint>& resolved);

  const ServiceResolver& resolver() const { return resolver_; }
  const SafeAddrAllocator& allocator() const { return allocator_; }
  const SafeAddrStatsor& statsor() const { return statsor_; }
  const std::shared_ptr<AddrDetector>& detector() const { return detector_; }
  // Addresses currently quarantined.
  std::vector<SocketAddr> quarantined() const;

  AddrManager(ServiceResolver resolver, AddrManagerOptions options,
              std::vector<WeightedEndpoint> first);

 private:
  std::chrono::steady_clock::time_point now() const { return mono_now(options_.clock); }

  ServiceResolver resolver_;
  AddrManagerOptions options_;
  SafeAddrAllocator allocator_;
  SafeAddrStatsor statsor_;
  std::shared_ptr<AddrDetector> detector_;
  mutable std::mutex state_mu_;
  std::unordered_map<SocketAddr, std::chrono::steady_clock::time_point> quarantine_;
  std::chrono::steady_clock::time_point last_refresh_;
};

}  // namespace morv_qel_sdk
