// The caching front of consul lookups: one lookup client per query under an asynchronous
// read-write lock, answering fresh results concurrently and refreshing expired ones once.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <qel_platform/sync.hpp>
#include <string>
#include <unordered_map>

#include "morv_sd/consul.hpp"

namespace morv_sd {

// The cache key.
struct Query {
  std::optional<std::uint64_t> limit;
  std::string name;
  std::optional<std::string> idc;
  std::optional<std::string> cluster;
  std::optional<AddrFamily> family;
  std::optional<AddrFamily> unique;
  friend bool operator==(const Query&, const Query&) = default;
};

struct QueryHash {
  std::size_t operator()(const Query& q) const noexcept;
};

namespace cached_client {

class Client {
 public:
  // Where the lookup clients it builds send their requests; the process's agent and HTTP client
  // unless given.
  struct Options {
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<Result<std::string>> agent;
    std::optional<Result<std::shared_ptr<qel_platform::HttpClient>>> http;
    consul::Clock clock;
    EnvGetter env;
  };

  Client() : Client(Options{}) {}
  explicit Client(Options options);

  // A fresh answer from the cache; an expired one refreshed (the previous answer when the refresh
  // fails or another task is refreshing); a missing one looked up once, however many tasks ask.
  asio::awaitable<Result<std::shared_ptr<const consul::Response>>> lookup(Query query);

  std::size_t size() const;

 private:
  // The last answer of a query's client and its expiry, readable while a refresh runs.
  struct Published {
    std::shared_ptr<const consul::Response> answer;
    std::optional<std::chrono::steady_clock::time_point> expiry;
  };

  consul::Client make_client(const Query& q) const;
  std::chrono::steady_clock::time_point now() const;
  void publish(const Query& q, const consul::Client& c);

  Options options_;
  // Held by the one task that refreshes or creates a query's client, across the agent request.
  qel_platform::RwLock lock_;
  std::unordered_map<Query, consul::Client, QueryHash> clients_;  // under lock_ (write)
  // Never held across a wait.
  mutable std::mutex published_mu_;
  std::unordered_map<Query, Published, QueryHash> published_;
};

}  // namespace cached_client
}  // namespace morv_sd
