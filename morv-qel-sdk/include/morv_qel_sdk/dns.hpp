// The DNS resolver of the internal SDK's HTTP clients: every lookup asks the system resolver
// (off the runtime's workers) and shuffles the answer, addresses of the first answer's family
// first, so that connections spread over the addresses of a name.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <qel_platform/http.hpp>
#include <string>
#include <vector>

#include "morv_qel_sdk/random.hpp"

namespace morv_qel_sdk::dns {

using LookupResult = std::expected<std::vector<asio::ip::address>, std::string>;
// A system lookup of a host name; empty means the platform resolver (getaddrinfo on its blocking
// threads).
using SystemLookup = std::function<asio::awaitable<LookupResult>(std::string host)>;

// The addresses of the first address's family, shuffled, then the others, shuffled.
std::vector<asio::ip::address> shuffle_by_family(std::vector<asio::ip::address> addrs,
                                                 Random& random);

// Looks the host up and shuffles the answer; the lookup's error as it is.
asio::awaitable<LookupResult> resolve_and_shuffle(std::string host, SystemLookup lookup = {},
                                                  std::shared_ptr<Random> random = nullptr);

// No cache: every lookup asks again.
class ShuffledDnsResolver {
 public:
  explicit ShuffledDnsResolver(SystemLookup lookup = {}, std::shared_ptr<Random> random = nullptr);
  asio::awaitable<LookupResult> resolve(std::string host) const;
  // The resolver as the HTTP engine's hook (HttpSettings::resolver).
  qel_platform::HttpResolver hook() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace morv_qel_sdk::dns
