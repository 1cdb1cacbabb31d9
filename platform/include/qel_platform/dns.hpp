// Host name lookup through the system's resolver configuration.
//
// Lookups run getaddrinfo on a small pool of blocking threads, so the
// configuration of /etc/resolv.conf, /etc/hosts and nsswitch applies. The
// name "localhost" and every name under ".localhost" answer the loopback
// addresses without a lookup; an IP literal answers itself.
#pragma once

#include <asio.hpp>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel_platform {

// True for "localhost" and names ending in ".localhost" (any letter case,
// one trailing dot allowed).
bool is_localhost_name(std::string_view host);

class DnsResolver {
 public:
  // Fails when the system's resolver configuration cannot be read.
  static std::expected<std::shared_ptr<DnsResolver>, std::string> create();

  // The IPv4 and IPv6 addresses of a host, in the order the system gives
  // them, without duplicates; or an error text. A cancelled lookup returns
  // at once with an error and its answer is dropped.
  asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>> lookup(
      std::string host);

  DnsResolver();
  ~DnsResolver();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qel_platform
