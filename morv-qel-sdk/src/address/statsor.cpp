#include <algorithm>

#include "morv_qel_sdk/address.hpp"

namespace morv_qel_sdk {

SafeAddrStatsor::SafeAddrStatsor() : state_(std::make_shared<State>()) {}

void SafeAddrStatsor::init(const std::vector<SocketAddr>& addrs) {
  std::unique_lock lk(state_->mu);
  state_->map.clear();
  for (const auto& a : addrs) state_->map[a] = AddrStats{};
}

void SafeAddrStatsor::cnt(const SocketAddr& addr) {
  std::unique_lock lk(state_->mu);
  ++state_->map[addr].use_cnt;
}

void SafeAddrStatsor::cnt_success(const SocketAddr& addr) {
  std::unique_lock lk(state_->mu);
  auto& s = state_->map[addr];
  ++s.success_cnt;
  s.consecutive_fail_cnt = 0;
}

std::uint32_t SafeAddrStatsor::cnt_fail(const SocketAddr& addr) {
  std::unique_lock lk(state_->mu);
  auto& s = state_->map[addr];
  ++s.fail_cnt;
  return ++s.consecutive_fail_cnt;
}

std::uint32_t SafeAddrStatsor::success_ratio(const SocketAddr& addr) const {
  std::shared_lock lk(state_->mu);
  auto it = state_->map.find(addr);
  if (it == state_->map.end() || it->second.use_cnt == 0) return 100;
  const double ratio =
      static_cast<double>(it->second.success_cnt) / static_cast<double>(it->second.use_cnt) * 100.0;
  return static_cast<std::uint32_t>(std::clamp(ratio, 0.0, 4294967295.0));
}

std::optional<AddrStats> SafeAddrStatsor::stats(const SocketAddr& addr) const {
  std::shared_lock lk(state_->mu);
  auto it = state_->map.find(addr);
  if (it == state_->map.end()) return std::nullopt;
  return it->second;
}

}  // namespace morv_qel_sdk
