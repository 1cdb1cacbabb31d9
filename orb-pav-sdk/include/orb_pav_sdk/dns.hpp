// Name resolution of a file-service client: the system resolver on the
// runtime's blocking pool, with the addresses shuffled within each family.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <qel_platform/http.hpp>
#include <qel_platform/runtime.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orb_pav_sdk {

// Successful resolutions of every resolver of the process.
std::atomic<std::uint64_t>& dns_shuffle_counter();

// SipHash-1-3 of `data` under a 128-bit key.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// Shuffles the IPv4 and the IPv6 addresses among themselves (Fisher-Yates from
// the end with draws of one SplitMix64 generator seeded with `seed`, IPv4
// first); every position keeps the family it had.
std::vector<asio::ip::address> shuffle_by_family(const std::vector<asio::ip::address>& addrs,
                                                 std::uint64_t seed);

class ShufflingDnsResolver {
 public:
  explicit ShufflingDnsResolver(std::shared_ptr<qel_platform::Runtime> rt) : rt_(std::move(rt)) {}
  asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> resolve(
      std::string host) const;
  // The resolver as the HTTP client takes it.
  qel_platform::HttpResolver as_http_resolver() const;

 private:
  std::shared_ptr<qel_platform::Runtime> rt_;
};

}  // namespace orb_pav_sdk
