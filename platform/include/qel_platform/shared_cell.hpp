// A shared pointer that threads load and replace at once: the operations of
// std::atomic<std::shared_ptr<T>> that this code base uses, under a read-write lock.
//
// libstdc++ 12 (Debian 12's g++) implements std::atomic<std::shared_ptr<T>> with a lock bit in
// the control block pointer, and its load() releases that bit with a relaxed operation after
// reading the stored pointer: nothing orders that read before the next store's write of the
// pointer, so a load racing a store may pair the new pointer with the old control block (a data
// race, which ThreadSanitizer reports). Its load is also a spin lock: with many request threads
// on few cores, a preempted holder makes every other reader spin. The values kept here (the
// configuration, credentials, statuses, upload ids, the first error of a batch) are read by
// many threads, often once per request, and change rarely: loads share a read lock, so readers
// never wait for one another, and the lock prefers writers, so a stream of readers does not
// starve a replacement.
#pragma once

#include <pthread.h>

#include <memory>
#include <utility>

namespace qel_platform {

template <class T>
class AtomicSharedPtr {
 public:
  using value_type = std::shared_ptr<T>;

  AtomicSharedPtr() { init(); }
  AtomicSharedPtr(value_type v) : value_(std::move(v)) { init(); }  // NOLINT: as std::atomic's
  AtomicSharedPtr(const AtomicSharedPtr&) = delete;
  AtomicSharedPtr& operator=(const AtomicSharedPtr&) = delete;
  ~AtomicSharedPtr() { pthread_rwlock_destroy(&lock_); }

  value_type load() const {
    pthread_rwlock_rdlock(&lock_);
    value_type out = value_;
    pthread_rwlock_unlock(&lock_);
    return out;
  }

  // The old value is released after the lock: its destructor may run any code.
  void store(value_type v) { (void)exchange(std::move(v)); }

  value_type exchange(value_type v) {
    pthread_rwlock_wrlock(&lock_);
    value_.swap(v);
    pthread_rwlock_unlock(&lock_);
    return v;
  }

  // Replaces the value with `desired` when it is `expected` (the same pointer, owned alike);
  // else loads it into `expected` and returns false.
  bool compare_exchange_strong(value_type& expected, value_type desired) {
    value_type current;
    pthread_rwlock_wrlock(&lock_);
    const bool same =
        value_ == expected && !value_.owner_before(expected) && !expected.owner_before(value_);
    if (same)
      value_.swap(desired);  // the old value leaves in `desired`
    else
      current = value_;
    pthread_rwlock_unlock(&lock_);
    // What is released goes after the lock.
    if (!same) expected.swap(current);
    return same;
  }

 private:
  void init() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }

  mutable pthread_rwlock_t lock_;
  value_type value_;
};

}  // namespace qel_platform
