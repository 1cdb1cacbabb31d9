/*
 * Hands out service addresses and adapts their weights to how calls to them went. get_addr() first
 * refreshes a pool that is old or empty, then draws from the allocator; callers report back
 * through cnt_success() and cnt_fail(). A refresh resolves the service again and turns the
 * recorded success ratios into new weights, with poor addresses put in quarantine for a while.
 * state_mu_ guards the quarantine and the refresh time; it may be held while the allocator's lock
 * is taken, not the other way round.
 */
#include <spdlog/spdlog.h>

#include <algorithm>
#include <morv_sd/consul.hpp>

#include "morv_qel_sdk/address.hpp"
#include "morv_qel_sdk/log.hpp"
#include "morv_qel_sdk/transport.hpp"

namespace morv_qel_sdk {

namespace {

constexpr std::string_view kTarget = "morv_qel_sdk::address::manager";

std::optional<std::string> none_if_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

asio::awaitable<Result<std::vector<WeightedEndpoint>>> consul_endpoints(
    const AddrManagerOptions& options, std::string name, std::string idc,
    std::optional<std::string> cluster, std::optional<std::string> family) {
  // (Not a conditional expression: g++ 12 mishandles temporaries of co_await inside one.)
  Result<std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>> found;
  // A lookup function in the options takes the place of the common one.
  if (options.consul_lookup) {
    found = co_await options.consul_lookup(std::move(name), std::move(idc), std::move(cluster),
                                           std::move(family));
  } else {
    found = co_await common::consul_lookup(std::move(name), std::move(idc), std::move(cluster),
                                           std::move(family));
  }
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return WeightedEndpoint::from_consul(*found);
}

asio::awaitable<Result<std::vector<WeightedEndpoint>>> resolve_with(
    const ServiceResolver& resolver, const AddrManagerOptions& options) {
  // Fixed addresses have no consul endpoint behind them and start at the default weight.
  if (const auto* s = std::get_if<ServiceResolver::Static>(&resolver.source)) {
    std::vector<WeightedEndpoint> out;
    out.reserve(s->addrs.size());
    for (const auto& a : s->addrs) out.push_back({a, nullptr, AddrManager::kDefaultWeight});
    co_return out;
  }
  if (const auto* c = std::get_if<ServiceResolver::Consul>(&resolver.source)) {
    co_return co_await consul_endpoints(options, c->service_name, c->idc.value_or(""), c->cluster,
                                        c->addr_family);
  }
  const auto& task = std::get<ServiceResolver::Ruk>(resolver.source).task;
  // Asked again at each resolve, so a refresh can move to another service name, idc or cluster.
  const ruk::KafEntry entry = co_await task->allocate();
  std::string name = entry.kaf.empty() ? task->default_service_name() : entry.kaf;
  co_return co_await consul_endpoints(options, std::move(name), entry.idc,
                                      none_if_empty(entry.cluster),
                                      none_if_empty(task->addr_family()));
}

}  // namespace

AddrManager::AddrManager(ServiceResolver resolver, AddrManagerOptions options,
                         std::vector<WeightedEndpoint> first)
    : resolver_(std::move(resolver)),
      options_(std::move(options)),
      allocator_({}, kMinAddrNum, options_.random),
      detector_(std::make_shared<AddrDetector>()) {
  std::vector<SocketAddr> addrs;
  addrs.reserve(first.size());
  // The addresses are collected for statsor_ before first is moved into the allocator.
  for (const auto& w : first) addrs.push_back(w.addr);
  allocator_.update(std::move(first));
  statsor_.init(addrs);
  last_refresh_ = now();
}

asio::awaitable<Result<std::shared_ptr<AddrManager>>> AddrManager::create(
    ServiceResolver resolver, AddrManagerOptions options) {
  // resolve_with() takes both arguments by reference, so they are moved into the manager only
  // after it has finished.
  auto first = co_await resolve_with(resolver, options);
  if (!first) co_return std::unexpected(std::move(first.error()));
  // A manager therefore starts with at least one address.
  if (first->empty()) co_return std::unexpected(QelError::client_error("No addresses available"));
  co_return std::make_shared<AddrManager>(std::move(resolver), std::move(options),
                                          std::move(*first));
}

asio::awaitable<Result<std::vector<WeightedEndpoint>>> AddrManager::resolve_addresses() {
  co_return co_await resolve_with(resolver_, options_);
}

bool AddrManager::should_refresh() const {
  {
    std::lock_guard lk(state_mu_);
    if (now() - last_refresh_ > kRefreshInterval) return true;
  }
  return allocator_.is_empty();
}

asio::awaitable<Result<SocketAddr>> AddrManager::get_addr() {
  // The outcome is not checked: if the refresh fails, the draw goes on with the old pool.
  if (should_refresh()) co_await try_refresh();
  auto picked = allocator_.get_one_addr();
  if (!picked)
    co_return std::unexpected(
        QelError::client_error("No available addresses from address manager"));
  statsor_.cnt(picked->addr);
  co_return picked->addr;
}

asio::awaitable<void> AddrManager::try_refresh() {
  {
    std::lock_guard lk(state_mu_);
    // Checks again, since another task may have refreshed between should_refresh() and this point.
    // The lock ends with the block, so it is not held while resolving.
    if (now() - last_refresh_ < kRefreshInterval && !allocator_.is_empty()) co_return;
  }
  auto resolved = co_await resolve_addresses();
  if (resolved && resolved->empty())
    resolved = std::unexpected(QelError::client_error("No addresses available after refresh"));
  // The pool and last_refresh_ stay as they are, so the next get_addr() tries again.
  if (!resolved) {
    if (auto l = log::target_logger(kTarget); l && l->should_log(spdlog::level::warn))
      l->warn("[{}] Failed to refresh addresses: {}", kTarget, resolved.error().error());
    co_return;
  }
  // calculate_new_addr_list() takes state_mu_ itself, so it has to finish before the lock below.
  allocator_.update(calculate_new_addr_list(*resolved));
  std::lock_guard lk(state_mu_);
  last_refresh_ = now();
}

// Sorts the resolved addresses into kept and degraded, tops up kept to half of the resolved count
// from the best degraded ones, and quarantines the rest. The caller passes a non-empty list.
std::vector<WeightedEndpoint> AddrManager::calculate_new_addr_list(
    const std::vector<WeightedEndpoint>& resolved) {
  std::lock_guard lk(state_mu_);
  const auto t = now();
  // Once released, an address that is no longer in the pool gets the default weight from weigh().
  std::erase_if(quarantine_, [&](const auto& q) { return t - q.second >= kQuarantineDuration; });

  std::unordered_map<SocketAddr, std::uint32_t> current;
  for (const auto& w : allocator_.get_addr_list()) current.insert_or_assign(w.addr, w.weight);
  const auto removed = detector_->get_addr_list();
  const std::unordered_set<SocketAddr> detected(removed.begin(), removed.end());

  // The weight at this refresh: the current weight scaled by the success ratio (in 64 bits; the
  // result never exceeds the current weight), or the full weight for a perfect or new record.
  auto weigh = [&](const SocketAddr& addr) -> std::uint32_t {
    auto it = current.find(addr);
    if (it == current.end()) return kDefaultWeight;
    const std::uint32_t ratio = statsor_.success_ratio(addr);
    // A perfect record restores the full weight in one step; otherwise the loss adds up over
    // refreshes: weight 10 at ratio 50 gives 5, then 2 at the next refresh with the same ratio.
    if (ratio == 100) return kDefaultWeight;
    const std::uint64_t w = static_cast<std::uint64_t>(it->second) * ratio / 100;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(w, UINT32_MAX));
  };

  const std::size_t n = resolved.size();
  const std::size_t quarter = n / 4;
  std::vector<WeightedEndpoint> kept;
  std::vector<std::pair<WeightedEndpoint, std::uint32_t>> degraded;
  for (const auto& e : resolved) {
    if (quarantine_.contains(e.addr)) continue;
    // An address removed for failures is passed over until a quarter of the resolved count is
    // kept. With 8 resolved, it can return once 2 are kept; below 4 the quarter is 0 and it is not
    // passed over.
    if (detected.contains(e.addr) && kept.size() < quarter) continue;
    const std::uint32_t w = weigh(e.addr);
    if (w < kMinWeight) {
      degraded.emplace_back(e, w);
    } else {
      kept.push_back({e.addr, e.endpoint, w});
    }
  }
  if (kept.size() * 2 < n) {
    // Best weights first, equal ones in resolved order. With 5 resolved and 1 kept, two are moved:
    // 2 * 2 is still below 5, 3 * 2 is not.
    std::stable_sort(degraded.begin(), degraded.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::size_t moved = 0;
    while (kept.size() * 2 < n && moved < degraded.size()) {
      auto& [e, w] = degraded[moved++];
      kept.push_back({e.addr, e.endpoint, w});
    }
    // The addresses taken back must leave the list, or the next loop would quarantine them.
    degraded.erase(degraded.begin(), degraded.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  // Quarantined addresses were skipped above, so their start time is not renewed here.
  for (const auto& [e, w] : degraded) quarantine_.insert_or_assign(e.addr, t);

  // A refresh that got addresses never installs an empty pool: when the quarantine and the
  // removed-address rules dropped every one of them (a rolling restart can put all instances
  // into the removed set for good), they come back, weighed as the others.
  if (kept.empty()) {
    // The floor of 1 matters because the allocator draws nothing when the total weight is 0. The
    // quarantine entries stay, so the next refresh can skip these addresses again.
    for (const auto& e : resolved)
      kept.push_back({e.addr, e.endpoint, std::max<std::uint32_t>(weigh(e.addr), 1)});
  }
  return kept;
}

void AddrManager::cnt_success(const SocketAddr& addr) { statsor_.cnt_success(addr); }

void AddrManager::cnt_fail(const SocketAddr& addr) {
  const std::uint32_t n = statsor_.cnt_fail(addr);
  // From the limit on, each further failure tries the removal again while the count stays that
  // high.
  if (n < kMaxFailCnt) return;
  if (auto l = log::target_logger(kTarget); l && l->should_log(spdlog::level::debug))
    l->debug("[{}] Address {} failed {} times, removing from pool", kTarget,
             transport::address_text(addr), n);
  // The allocator refuses at kMinAddrNum or when the address is already gone; then it is not
  // recorded as removed either.
  if (allocator_.rm_one_addr(addr)) detector_->insert(addr);
}

// May include addresses whose time is over, as entries are dropped during a refresh.
std::vector<SocketAddr> AddrManager::quarantined() const {
  std::lock_guard lk(state_mu_);
  std::vector<SocketAddr> out;
  for (const auto& [a, t] : quarantine_) out.push_back(a);
  return out;
}

}  // namespace morv_qel_sdk
