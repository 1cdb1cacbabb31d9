// Host name lookup: getaddrinfo on a blocking pool.
#include "qel_platform/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "http_signal.hpp"
#include "process_internal.hpp"

namespace qel_platform {

namespace {

using Answer = std::expected<std::vector<asio::ip::address>, std::string>;

// Blocks the calling thread until the system resolver replies, so lookup() runs it on a pool
// thread. It returns each distinct address once, in the resolver's order, or the resolver's error
// as text.
Answer blocking_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which is read here before another call can
    // overwrite it.
    std::string text =
        rc == EAI_SYSTEM ? std::string(strerror(errno)) : std::string(gai_strerror(rc));
    return std::unexpected(std::move(text));
  }
  std::vector<asio::ip::address> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    asio::ip::address a;
    if (ai->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      // The bytes are copied as they lie: both sockaddr_in and bytes_type hold them in network
      // order.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      a = asio::ip::address_v4(b);
    } else if (ai->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      a = asio::ip::address_v6(b);
    } else {
      continue;
    }
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

bool is_localhost_name(std::string_view host) {
  // A fully qualified name may end in a dot, so "localhost." counts too.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  auto lower_eq = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return (x | 0x20) == y; });
  };
  if (lower_eq(host, "localhost")) return true;
  // Subdomains match only with a label before the dot: "a.localhost" has 11 characters and passes,
  // ".localhost" has 10 and does not.
  return host.size() > 10 && host[host.size() - 10] == '.' &&
         lower_eq(host.substr(host.size() - 9), "localhost");
}

struct DnsResolver::State {};

DnsResolver::DnsResolver() : state_(std::make_shared<State>()) {}
DnsResolver::~DnsResolver() = default;

// One readable file is enough; creation fails only when both are unreadable.
std::expected<std::shared_ptr<DnsResolver>, std::string> DnsResolver::create() {
  // getaddrinfo reads the configuration on every lookup; make sure it is
  // there to be read now rather than failing every lookup later.
  if (access("/etc/resolv.conf", R_OK) != 0 && access("/etc/hosts", R_OK) != 0)
    return std::unexpected(std::string("cannot read the system resolver configuration"));
  return std::make_shared<DnsResolver>();
}

asio::awaitable<Answer> DnsResolver::lookup(std::string host) {
  // A URL writes an IPv6 host as "[::1]", while make_address takes "::1". "[]" becomes empty and
  // is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) co_return std::unexpected(std::string("empty host name"));
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<asio::ip::address>{literal};
  // Answered here without asking the system resolver, IPv4 first.
  if (is_localhost_name(host))
    co_return std::vector<asio::ip::address>{asio::ip::address_v4::loopback(),
                                             asio::ip::address_v6::loopback()};

  struct Slot {
    std::mutex mu;
    std::optional<Answer> answer;
  };
  // Shared with the job, which may still be running after a cancelled lookup has returned.
  auto slot = std::make_shared<Slot>();
  auto signal = detail::WakeSignal::make();
  // The process-wide lookup threads (fresh ones in a forked child).
  auto pool = detail::lookup_pool();
  // The job captures copies and no reference into this coroutine, whose frame may be gone when
  // getaddrinfo returns.
  bool queued = pool && pool->submit([host, slot, signal] {
    auto a = blocking_lookup(host);
    {
      std::lock_guard lk(slot->mu);
      slot->answer = std::move(a);
    }
    // Notified after the answer is stored and the lock released, so the woken coroutine finds it.
    signal->notify();
  });
  if (!queued)
    co_return std::unexpected(std::string("lookup refused: the process is shutting down"));
  for (;;) {
    {
      std::lock_guard lk(slot->mu);
      // Checked before each wait, so an answer that is already there is returned without
      // suspending.
      if (slot->answer) co_return std::move(*slot->answer);
    }
    if (!co_await signal->wait()) co_return std::unexpected(std::string("lookup cancelled"));
  }
}

}  // namespace qel_platform
