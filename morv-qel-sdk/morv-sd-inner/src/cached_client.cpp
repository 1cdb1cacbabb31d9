/*
 * Serves lookups from a map of published answers, backed by one consul client per query.
 * published_mu_ guards the answers and is not held across a suspension, while lock_ guards the
 * clients and is held during the agent request. A fresh answer returns at once, an expired one is
 * refreshed by the task that gets lock_, and a missing one waits for lock_.
 */
#include "morv_sd/cached_client.hpp"

#include <spdlog/spdlog.h>

namespace morv_sd {

// An absent field mixes in a small constant of its own, and the enum values are shifted by 10 and
// 20: V6 counts as 11 for the family and as 21 for unique.
std::size_t QueryHash::operator()(const Query& q) const noexcept {
  std::size_t h = std::hash<std::string>{}(q.name);
  auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(q.limit ? std::hash<std::uint64_t>{}(*q.limit) : 1);
  mix(q.idc ? std::hash<std::string>{}(*q.idc) : 2);
  mix(q.cluster ? std::hash<std::string>{}(*q.cluster) : 3);
  mix(q.family ? static_cast<std::size_t>(*q.family) + 10 : 4);
  mix(q.unique ? static_cast<std::size_t>(*q.unique) + 20 : 5);
  return h;
}

namespace cached_client {

namespace {
// The logger of a target or of its nearest parent module ("a::b", then "a"); none while no
// logging set-up registered one, and then nothing is written.
std::shared_ptr<spdlog::logger> target_logger(std::string_view target) {
  for (;;) {
    if (auto l = spdlog::get(std::string(target))) return l;
    auto sep = target.rfind("::");
    if (sep == std::string_view::npos) return nullptr;
    target = target.substr(0, sep);
  }
}
}  // namespace

Client::Client(Options options) : options_(std::move(options)) {}

// A field the query leaves out keeps what Builder::create set; a family in the query replaces the
// one taken from the environment.
consul::Client Client::make_client(const Query& q) const {
  auto b = consul::Builder::create(q.name, options_.env ? options_.env : process_env());
  if (options_.timeout) b.timeout = options_.timeout;
  if (q.idc) b.idc = q.idc;
  if (q.cluster) b.cluster = q.cluster;
  if (q.family) b.family = q.family;
  return b.build_with(options_.agent ? *options_.agent : CONSUL_ADDR(),
                      options_.http ? *options_.http : HTTP_CLIENT(), options_.clock);
}

std::chrono::steady_clock::time_point Client::now() const {
  return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

std::size_t Client::size() const {
  std::lock_guard lk(published_mu_);
  return published_.size();
}

void Client::publish(const Query& q, const consul::Client& c) {
  std::lock_guard lk(published_mu_);
  published_.insert_or_assign(q, Published{c.last(), c.expiry()});
}

asio::awaitable<Result<std::shared_ptr<const consul::Response>>> Client::lookup(Query query) {
  std::shared_ptr<const consul::Response> stale;
  {
    std::lock_guard lk(published_mu_);
    auto it = published_.find(query);
    if (it != published_.end()) {
      // The expiry instant itself still counts as fresh, as in consul::Client::fresh().
      if (it->second.expiry && *it->second.expiry >= now()) {
        if (auto l = target_logger("morv_sd::cached_client");
            l && l->should_log(spdlog::level::trace))
          l->trace("[morv_sd::cached_client] hit cache by cache_ttl");
        co_return it->second.answer;
      }
      stale = it->second.answer;
    }
  }

  if (stale) {
    // Expired: one task refreshes; the others answer the previous result meanwhile.
    auto write = lock_.try_write();
    if (!write) co_return stale;
    // The entry exists: the first publish() and the emplace that follows it happen under one hold
    // of lock_.
    auto& client = clients_.find(query)->second;
    auto r = co_await client.lookup();
    // Also runs after a failure: the old answer and expiry are written back, so the next lookup
    // tries again.
    publish(query, client);
    if (r) co_return std::move(*r);
    co_return stale;
  }

  // Missing: wait for the write lock, so that concurrent first lookups make one request.
  auto write = co_await lock_.write();
  // Another task may have added the client during the wait; its lookup() then returns the last
  // answer without a request while that is fresh.
  if (auto it = clients_.find(query); it != clients_.end()) {
    auto r = co_await it->second.lookup();
    publish(query, it->second);
    if (r) co_return std::move(*r);
    if (auto last = it->second.last()) co_return last;
    co_return std::unexpected(std::move(r.error()));
  }
  auto client = make_client(query);
  auto r = co_await client.lookup();
  // A failed first lookup stores nothing, so a client in clients_ has a last answer.
  if (!r) co_return std::unexpected(std::move(r.error()));
  // Must come before the next line, which moves query away.
  publish(query, client);
  clients_.emplace(std::move(query), std::move(client));
  co_return std::move(*r);
}

}  // namespace cached_client
}  // namespace morv_sd
