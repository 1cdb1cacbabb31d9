#include "orb_pav_sdk/dns.hpp"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <random>

namespace orb_pav_sdk {

std::atomic<std::uint64_t>& dns_shuffle_counter() {
  static std::atomic<std::uint64_t> counter{0};
  return counter;
}

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
};

struct ProcessKey {
  std::uint64_t k0, k1;
};

const ProcessKey& process_key() {
  static const ProcessKey key = [] {
    std::random_device rd;
    auto draw = [&] { return (static_cast<std::uint64_t>(rd()) << 32) ^ rd(); };
    return ProcessKey{draw(), draw()};
  }();
  return key;
}

std::uint64_t splitmix_next(std::uint64_t& state) {
  state += 0x9E3779B97F4A7C15ull;
  std::uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
             k1 ^ 0x7465646279746573ull};
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m;
    std::memcpy(&m, data.data() + i, 8);
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  for (std::size_t j = 0; i + j < n; ++j)
    b |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::vector<asio::ip::address> shuffle_by_family(const std::vector<asio::ip::address>& addrs,
                                                 std::uint64_t seed) {
  std::vector<asio::ip::address> v4, v6;
  for (const auto& a : addrs) (a.is_v4() ? v4 : v6).push_back(a);
  std::uint64_t state = seed;
  auto shuffle = [&](std::vector<asio::ip::address>& list) {
    for (std::size_t i = list.size(); i >= 2; --i) {
      std::size_t j = static_cast<std::size_t>(splitmix_next(state) % i);
      std::swap(list[i - 1], list[j]);
    }
  };
  shuffle(v4);
  shuffle(v6);
  std::vector<asio::ip::address> out;
  out.reserve(addrs.size());
  std::size_t i4 = 0, i6 = 0;
  for (const auto& a : addrs) out.push_back(a.is_v4() ? v4[i4++] : v6[i6++]);
  return out;
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, std::string>>
ShufflingDnsResolver::resolve(std::string host) const {
  using Result = std::expected<std::vector<asio::ip::address>, std::string>;
  auto job = rt_->spawn_blocking([host]() -> Result {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), "0", &hints, &res);
    if (rc != 0)
      return std::unexpected(
          fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
    std::vector<asio::ip::address> out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      if (p->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sa->sin_addr, 4);
        out.emplace_back(asio::ip::address_v4(b));
      } else if (p->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa->sin6_addr, 16);
        out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
      }
    }
    ::freeaddrinfo(res);
    return out;
  });
  auto joined = co_await job.join();
  if (!joined)
    co_return std::unexpected(fmt::format("resolver task failed: {}", joined.error().message()));
  auto list = std::move(*joined);
  if (!list) co_return list;
  const std::uint64_t count = dns_shuffle_counter().fetch_add(1);
  if (list->size() < 2) co_return list;
  std::string seed_input = host;
  auto put = [&](std::uint64_t v) {
    seed_input.append(reinterpret_cast<const char*>(&v), sizeof v);
  };
  put(list->size());
  for (const auto& a : *list) seed_input += a.to_string() + ";";
  put(count);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  put(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  put(0);  // high half of the 128-bit time
  const auto& key = process_key();
  co_return shuffle_by_family(*list, siphash13(key.k0, key.k1, seed_input));
}

qel_platform::HttpResolver ShufflingDnsResolver::as_http_resolver() const {
  auto self = std::make_shared<ShufflingDnsResolver>(*this);
  return [self](std::string host) { return self->resolve(std::move(host)); };
}

}  // namespace orb_pav_sdk
