/*
 * Wraps a semaphore as a source of single permits and provides a counter that tasks can wait on
 * until it is zero. Waits share ownership of the inner object and do not use the wrapper, so the
 * wrapper may go away while a wait is pending. For WaitGroup, add() has to come before its
 * matching done().
 */
#include "qelnativeclient_core/permits.hpp"

#include <spdlog/logger.h>

#include <algorithm>

#include "qelnativeclient_core/logging.hpp"

namespace qelnativeclient_core {

// A number above kMaxPermits is cut down to that limit, not refused.
TokenAcquirer::TokenAcquirer(std::uint64_t permits)
    : semaphore_(std::make_shared<qel_platform::Semaphore>(std::min(permits, kMaxPermits))) {}

namespace {

// The wait holds its own reference to the semaphore, whatever happens to the source meanwhile.
asio::awaitable<std::optional<OwnedPermit>> acquire_from(
    std::shared_ptr<qel_platform::Semaphore> semaphore) {
  std::optional<OwnedPermit> permit = co_await semaphore->acquire(1);
  co_return permit;
}

}  // namespace

asio::awaitable<std::optional<OwnedPermit>> TokenAcquirer::acquire() {
  return acquire_from(semaphore_);
}

std::optional<OwnedPermit> TokenAcquirer::try_acquire() { return semaphore_->try_acquire(1); }

void TokenAcquirer::close() { semaphore_->close(); }

bool TokenAcquirer::is_closed() const { return semaphore_->is_closed(); }

std::uint64_t TokenAcquirer::available_permits() const { return semaphore_->available_permits(); }

WaitGroup::WaitGroup() : inner_(std::make_shared<Inner>()) {}

void WaitGroup::add() { inner_->count.fetch_add(1, std::memory_order_acq_rel); }

bool WaitGroup::done() {
  const std::int64_t before = inner_->count.fetch_sub(1, std::memory_order_acq_rel);
  // fetch_sub returns the count before the call, so 1 means that this call brought it to zero.
  if (before == 1) inner_->notify.notify_waiters();
  if (before <= 0) {
    if (spdlog::logger* l = common_logger()) l->error("WaitGroup: done n exceeds current count");
    return false;
  }
  return true;
}

asio::awaitable<void> WaitGroup::wait() const { return wait_on(inner_); }

asio::awaitable<void> WaitGroup::wait_on(std::shared_ptr<Inner> inner) {
  for (;;) {
    // Register before looking at the count so that a done() in between is not lost.
    qel_platform::Notified reg = inner->notify.register_waiter();
    if (inner->count.load(std::memory_order_acquire) == 0) co_return;
    // A wake-up does not end the wait by itself: add() may have raised the count again, so it is
    // read anew.
    co_await reg.wait();
  }
}

std::int64_t WaitGroup::count() const { return inner_->count.load(std::memory_order_acquire); }

}  // namespace qelnativeclient_core
