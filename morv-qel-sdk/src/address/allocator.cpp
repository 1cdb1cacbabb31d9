/*
 * Picks addresses at random in proportion to their weights. AddrAllocator keeps a shuffled list
 * with running weight sums, which must be rebuilt after each change of the list, and draws by
 * binary search over them. SafeAddrAllocator wraps it in a shared mutex: reads and draws share the
 * lock, while replacing the list or removing an address takes it alone.
 */
#include <algorithm>
#include <morv_sd/consul.hpp>

#include "morv_qel_sdk/address.hpp"

namespace morv_qel_sdk {

WeightedEndpoint WeightedEndpoint::from_consul(
    std::shared_ptr<const morv_sd::consul::Endpoint> ep) {
  WeightedEndpoint w;
  w.addr = ep->address;
  w.weight = ep->weight;
  // Moved last, as the lines above still read through ep.
  w.endpoint = std::move(ep);
  return w;
}

std::vector<WeightedEndpoint> WeightedEndpoint::from_consul(
    const std::vector<std::shared_ptr<const morv_sd::consul::Endpoint>>& eps) {
  std::vector<WeightedEndpoint> out;
  out.reserve(eps.size());
  for (const auto& e : eps) out.push_back(from_consul(e));
  return out;
}

AddrAllocator::AddrAllocator(std::vector<WeightedEndpoint> list, std::uint64_t min_addr_num,
                             std::shared_ptr<Random> random)
    : min_addr_num_(min_addr_num), random_(std::move(random)) {
  init(std::move(list));
}

void AddrAllocator::init(std::vector<WeightedEndpoint> list) {
  // A Fisher-Yates shuffle: place i - 1 swaps with one of the places 0 to i - 1. Lists of zero or
  // one entry skip the loop.
  auto& rng = random_or_thread(random_);
  for (std::size_t i = list.size(); i > 1; --i) {
    const auto j = static_cast<std::size_t>(rng.below(i));
    std::swap(list[i - 1], list[j]);
  }
  addrs_.clear();
  addrs_.reserve(list.size());
  // The running sum starts as 0 and is filled in by rebuild_sums().
  for (auto& w : list) addrs_.push_back({w.addr, std::move(w.endpoint), w.weight, 0});
  rebuild_sums();
}

// Weights 5, 0, 10 give the sums 5, 5, 15 and a total of 15.
void AddrAllocator::rebuild_sums() {
  total_weight_ = 0;
  for (auto& a : addrs_) {
    total_weight_ += a.weight;
    a.cum_weight = total_weight_;
  }
}

std::optional<WeightedEndpoint> AddrAllocator::get_one_addr() const {
  // With a total of 0 there is no range to draw from, so a list of zero weights behaves like an
  // empty one.
  if (addrs_.empty() || total_weight_ == 0) return std::nullopt;
  const std::uint64_t r = random_or_thread(random_).below(total_weight_);
  // Finds the first sum above r. With sums 5, 5, 15, r = 4 picks the first entry and r = 5 the
  // third; the second, of weight 0, is not reachable.
  auto it = std::upper_bound(
      addrs_.begin(), addrs_.end(), r,
      [](std::uint64_t v, const AllocInternalAddr& a) { return v < a.cum_weight; });
  if (it == addrs_.end()) return std::nullopt;
  return WeightedEndpoint{it->addr, it->endpoint, it->weight};
}

bool AddrAllocator::rm_one_addr(const SocketAddr& addr) {
  // Refuses to shrink the list below min_addr_num_: at a minimum of 3, a list of 3 stays whole.
  // The caller gets false for this and for an unknown address alike.
  if (addrs_.size() <= min_addr_num_) return false;
  auto it = std::find_if(addrs_.begin(), addrs_.end(),
                         [&](const AllocInternalAddr& a) { return a.addr == addr; });
  if (it == addrs_.end()) return false;
  addrs_.erase(it);
  rebuild_sums();
  return true;
}

SafeAddrAllocator::SafeAddrAllocator(std::vector<WeightedEndpoint> list, std::uint64_t min_addr_num,
                                     std::shared_ptr<Random> random)
    : state_(std::make_shared<State>(
          AddrAllocator(std::move(list), min_addr_num, std::move(random)))) {}

void SafeAddrAllocator::update(std::vector<WeightedEndpoint> list) {
  std::unique_lock lk(state_->mu);
  state_->alloc.init(std::move(list));
}

bool SafeAddrAllocator::is_empty() const {
  std::shared_lock lk(state_->mu);
  return state_->alloc.addrs().empty();
}

// Returns a copy, which later updates do not change.
std::vector<WeightedEndpoint> SafeAddrAllocator::get_addr_list() const {
  std::shared_lock lk(state_->mu);
  std::vector<WeightedEndpoint> out;
  out.reserve(state_->alloc.addrs().size());
  for (const auto& a : state_->alloc.addrs()) out.push_back({a.addr, a.endpoint, a.weight});
  return out;
}

std::optional<WeightedEndpoint> SafeAddrAllocator::get_one_addr() const {
  std::shared_lock lk(state_->mu);
  return state_->alloc.get_one_addr();
}

bool SafeAddrAllocator::rm_one_addr(const SocketAddr& addr) {
  std::unique_lock lk(state_->mu);
  return state_->alloc.rm_one_addr(addr);
}

}  // namespace morv_qel_sdk
