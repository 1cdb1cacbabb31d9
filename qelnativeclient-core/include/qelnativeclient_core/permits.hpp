// Counting permits that bound concurrent tasks (TokenAcquirer) and a count-down that a closer
// awaits until all background tasks have finished (WaitGroup).
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "qel_platform/sync.hpp"

namespace qelnativeclient_core {

// One permit; dropping it gives it back (also after its TokenAcquirer is gone).
using OwnedPermit = qel_platform::SemaphorePermit;

class TokenAcquirer;

// What a read stream's first fetch task takes its permit from: a source to take one from, or a
// permit already held (kept and given back when the task ends). Absent: no permit at all.
using FirstFetchPermit =
    std::optional<std::pair<std::shared_ptr<TokenAcquirer>, std::optional<OwnedPermit>>>;

// A closable first-come-first-served source of permits, shared by reference counting.
class TokenAcquirer {
 public:
  static constexpr std::uint64_t kMaxPermits = (std::uint64_t{1} << 61) - 1;

  // More than kMaxPermits permits are clamped to kMaxPermits.
  explicit TokenAcquirer(std::uint64_t permits);
  static std::shared_ptr<TokenAcquirer> create(std::uint64_t permits) {
    return std::make_shared<TokenAcquirer>(permits);
  }

  // Waits for a permit; nothing once the source is (or gets) closed.
  asio::awaitable<std::optional<OwnedPermit>> acquire();
  // A permit if one is free right now and nobody waits; never waits.
  std::optional<OwnedPermit> try_acquire();
  // Ends every waiting and later acquire with nothing; permits handed out stay valid.
  void close();
  bool is_closed() const;
  std::uint64_t available_permits() const;

 private:
  std::shared_ptr<qel_platform::Semaphore> semaphore_;
};

// Count of started tasks: add() before starting each, done() when each ends, wait() until the
// count is 0. Copies share the count.
class WaitGroup {
 public:
  WaitGroup();

  void add();
  // False (and an error line on the common log) when the count was already 0 or below.
  bool done();
  // Returns once the count is 0 (at once when it already is).
  asio::awaitable<void> wait() const;
  std::int64_t count() const;

 private:
  struct Inner {
    qel_platform::Notify notify;
    std::atomic<std::int64_t> count{0};
  };
  static asio::awaitable<void> wait_on(std::shared_ptr<Inner> inner);
  std::shared_ptr<Inner> inner_;
};

}  // namespace qelnativeclient_core
