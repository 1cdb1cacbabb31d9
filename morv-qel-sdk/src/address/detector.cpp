/*
 * Keeps a set of addresses under a shared mutex; readers get copies, insert reports whether the
 * address was new, and nothing here removes one.
 */
#include "morv_qel_sdk/address.hpp"

namespace morv_qel_sdk {

std::vector<SocketAddr> AddrDetector::get_addr_list() const {
  std::shared_lock lk(mu_);
  return {addrs_.begin(), addrs_.end()};
}

bool AddrDetector::insert(const SocketAddr& addr) {
  std::unique_lock lk(mu_);
  return addrs_.insert(addr).second;
}

bool AddrDetector::contains(const SocketAddr& addr) const {
  std::shared_lock lk(mu_);
  return addrs_.contains(addr);
}

}  // namespace morv_qel_sdk
