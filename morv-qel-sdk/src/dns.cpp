#include "morv_qel_sdk/dns.hpp"

#include <unistd.h>

#include <mutex>
#include <qel_platform/dns.hpp>

namespace morv_qel_sdk::dns {

std::vector<asio::ip::address> shuffle_by_family(std::vector<asio::ip::address> addrs,
                                                 Random& random) {
  if (addrs.empty()) return addrs;
  const bool first_v4 = addrs.front().is_v4();
  std::vector<asio::ip::address> same, other;
  for (auto& a : addrs) (a.is_v4() == first_v4 ? same : other).push_back(std::move(a));
  auto shuffle = [&](std::vector<asio::ip::address>& v) {
    for (std::size_t i = v.size(); i > 1; --i) std::swap(v[i - 1], v[random.below(i)]);
  };
  shuffle(same);
  shuffle(other);
  same.insert(same.end(), std::make_move_iterator(other.begin()),
              std::make_move_iterator(other.end()));
  return same;
}

// g++ 12 reads the destruction of a lookup result held in a coroutine's frame as a free of the
// frame itself (-Wfree-nonheap-object on the frame pointer plus the result's offset): the result
// owns its own heap storage, which is what is freed.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
namespace {
// The platform resolver of the process (built on first use, again in a forked child).
asio::awaitable<LookupResult> system_lookup(std::string host) {
  static std::mutex mu;
  static pid_t pid = -1;
  static std::shared_ptr<qel_platform::DnsResolver>* resolver = nullptr;
  std::shared_ptr<qel_platform::DnsResolver> r;
  {
    std::lock_guard lk(mu);
    if (!resolver || pid != ::getpid()) {
      auto made = qel_platform::DnsResolver::create();
      if (!made) co_return std::unexpected(made.error());
      resolver = new std::shared_ptr<qel_platform::DnsResolver>(std::move(*made));
      pid = ::getpid();
    }
    r = *resolver;
  }
  co_return co_await r->lookup(std::move(host));
}
}  // namespace

asio::awaitable<LookupResult> resolve_and_shuffle(std::string host, SystemLookup lookup,
                                                  std::shared_ptr<Random> random) {
  LookupResult found;
  if (lookup) {
    found = co_await lookup(std::move(host));
  } else {
    found = co_await system_lookup(std::move(host));
  }
  if (!found) co_return found;
  co_return shuffle_by_family(std::move(*found), random_or_thread(random));
}

struct ShuffledDnsResolver::State {
  SystemLookup lookup;
  std::shared_ptr<Random> random;
};

ShuffledDnsResolver::ShuffledDnsResolver(SystemLookup lookup, std::shared_ptr<Random> random)
    : state_(std::make_shared<State>(State{std::move(lookup), std::move(random)})) {}

asio::awaitable<LookupResult> ShuffledDnsResolver::resolve(std::string host) const {
  co_return co_await resolve_and_shuffle(std::move(host), state_->lookup, state_->random);
}

#pragma GCC diagnostic pop

qel_platform::HttpResolver ShuffledDnsResolver::hook() const {
  // Not a coroutine itself: the awaitable owns copies of what it needs.
  return [state = state_](std::string host) {
    return resolve_and_shuffle(std::move(host), state->lookup, state->random);
  };
}

}  // namespace morv_qel_sdk::dns
