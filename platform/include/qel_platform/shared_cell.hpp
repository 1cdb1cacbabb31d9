// A shared pointer that threads load and replace at once: the operations of
// std::atomic<std::shared_ptr<T>> that this code base uses, under a mutex.
//
// libstdc++ 12 (Debian 12's g++) implements std::atomic<std::shared_ptr<T>> with a lock bit in
// the control block pointer, and its load() releases that bit with a relaxed operation after
// reading the stored pointer: nothing orders that read before the next store's write of the
// pointer, so a load racing a store may pair the new pointer with the old control block (a data
// race, which ThreadSanitizer reports). The values kept here (credentials, statuses, upload ids,
// the first error of a batch) change rarely and are read at most once per request, so a plain
// mutex costs nothing that shows.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qel_platform {

template <class T>
class AtomicSharedPtr {
 public:
  using value_type = std::shared_ptr<T>;

  AtomicSharedPtr() = default;
  AtomicSharedPtr(value_type v) : value_(std::move(v)) {}  // NOLINT: as std::atomic's
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;

  value_type load() const {
    std::lock_guard lk(mu_);
    return value_;
  }

  // The old value is released after the lock: its destructor may run any code.
  void store(value_type v) { (void)exchange(std::move(v)); }

  value_type exchange(value_type v) {
    std::lock_guard lk(mu_);
    std::swap(value_, v);
    return v;
  }

  // Replaces the value with `desired` when it is `expected` (the same pointer, owned alike);
  // else loads it into `expected` and returns false.
  bool compare_exchange_strong(value_type& expected, value_type desired) {
    value_type old;
    std::lock_guard lk(mu_);
    if (value_ == expected && !value_.owner_before(expected) && !expected.owner_before(value_)) {
      old = std::exchange(value_, std::move(desired));
      return true;
    }
    expected = value_;
    return false;
  }

 private:
  mutable std::mutex mu_;
  value_type value_;
};

}  // namespace qel_platform
