/*
 * Implements waiting primitives for asio coroutines (notifier, semaphore, mutex, read-write lock,
 * cancellation token) and a futex-based flag that blocks a thread. A coroutine primitive keeps its
 * state and a first-in, first-out waiter list behind one mutex. A task that must wait queues a
 * Waiter under that mutex and suspends in park(); wake() later unlinks it and passes its handler
 * to a Wakeups object, which runs it after the mutex is released. Permits and locks are charged by
 * the waker before the task resumes, so a woken task that never gets to use its grant has to hand
 * it back.
 */
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <qel_platform/race.hpp>
#include <qel_platform/sync.hpp>
#include <random>
#include <thread>

namespace qel_platform {

namespace {

class AsyncCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "qel_async"; }
  std::string message(int ev) const override {
    switch (static_cast<AsyncErrc>(ev)) {
      case AsyncErrc::cancelled:
        return "task cancelled";
      case AsyncErrc::task_failed:
        return "task failed";
      case AsyncErrc::closed:
        return "closed";
      case AsyncErrc::on_runtime_worker:
        return "blocking call on a runtime worker thread";
      case AsyncErrc::shut_down:
        return "runtime shut down";
      case AsyncErrc::forked:
        return "made by the parent process before fork() and unusable in the child; make a new one "
               "in the child";
    }
    return "unknown async error";
  }
};

}  // namespace

// Error codes compare categories by address, so every code must refer to this one static object.
const std::error_category& async_category() noexcept {
  static const AsyncCategory cat;
  return cat;
}

std::error_code make_error_code(AsyncErrc e) noexcept {
  return {static_cast<int>(e), async_category()};
}

namespace {

// FUTEX_WAIT_BITSET takes an absolute deadline on CLOCK_MONOTONIC, the clock of steady_clock;
// null sleeps without one. Returns on a wake, a signal, a changed word or the deadline.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                const std::chrono::steady_clock::time_point* deadline) noexcept {
  timespec ts{};
  if (deadline) {
    // The kernel wants seconds and nanoseconds apart: 2,500,000,000 ns becomes tv_sec 2 and
    // tv_nsec 500,000,000.
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  // The kernel compares a plain 32-bit word at this address, so the atomic may hold nothing
  // besides its value.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_BITSET_PRIVATE, expected,
            deadline ? &ts : nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
}

}  // namespace

// The exchange both publishes the caller's earlier writes to the waiter and tells whether anyone
// announced a sleep; if nobody did, the system call is skipped.
void CompletionFlag::set() noexcept {
  // After the exchange the flag's memory may belong to nobody: only its address is used.
  if (word_.exchange(kSet, std::memory_order_acq_rel) == kSleeping) futex_wake_all(word_);
}

// Returns true once the flag is set and false at the deadline. The flag is tested first, so one
// that is already set gives true even when the deadline has passed. On a timeout the word stays
// kSleeping, which costs a later set() one wake call that may find nobody.
bool CompletionFlag::wait_until(const std::chrono::steady_clock::time_point* deadline) noexcept {
  std::uint32_t v = word_.load(std::memory_order_acquire);
  while (v != kSet) {
    if (v == kIdle) {
      // Announce the sleep; a set() in between makes the exchange fail and is seen at once.
      if (!word_.compare_exchange_weak(v, kSleeping, std::memory_order_acquire,
                                       std::memory_order_acquire))
        continue;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    // The kernel sleeps only if the word still equals kSleeping, so a set() just before this call
    // is not missed. A return proves nothing by itself, hence the reload and another turn of the
    // loop.
    futex_wait(word_, kSleeping, deadline);
    v = word_.load(std::memory_order_acquire);
  }
  return true;
}

void CompletionFlag::wait() noexcept { wait_until(nullptr); }

bool CompletionFlag::wait_for(std::chrono::nanoseconds timeout) noexcept {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  return wait_until(&deadline);
}

namespace detail {

// A waiter that was granted something but never marked consumed gives it back here, for example
// when its task was cancelled after the wake. The callback locks the owner's mutex, so the last
// reference to such a waiter must not be dropped while that mutex is held. If the owner is already
// gone there is nothing to return to.
Waiter::~Waiter() {
  if (on_abandon && woken && !aborted && !consumed) {
    if (auto c = owner.lock()) on_abandon(*c, *this);
  }
}

// Handlers run here, not in wake(). Users declare the Wakeups before their lock_guard, so reverse
// destruction order unlocks the mutex first; swapping the two declarations would run handlers
// under the lock.
Wakeups::~Wakeups() {
  if (first_call_) first_call_->first(first_call_->second);
  for (auto& [h, ec] : calls_) h(ec);
}

// Each queued waiter holds a reference to itself, so it would leak if the list went away without
// unlinking it.
WaiterList::~WaiterList() {
  while (head_) (void)unlink(*head_);
}

// Appends at the tail; the caller holds the state's mutex and `w` is in no list. The links are raw
// pointers, and `queued` makes the waiter own itself so that it outlives its task while linked.
void enqueue(WaiterList& list, const WaiterPtr& w) {
  w->queued = w;
  w->prev = list.tail_;
  w->next = nullptr;
  if (list.tail_)
    list.tail_->next = w.get();
  else
    list.head_ = w.get();
  list.tail_ = w.get();
  w->list = &list;
}

// Removes the waiter from whichever list holds it and returns the self reference; null means it
// was not queued. That reference may be the last one, so the caller must hold it for as long as it
// uses `w`.
WaiterPtr unlink(Waiter& w) {
  if (!w.list) return nullptr;
  // With A, B, C queued, removing B joins A and C; removing A has no previous node, so head_ moves
  // to B instead.
  WaiterList& list = *w.list;
  (w.prev ? w.prev->next : list.head_) = w.next;
  (w.next ? w.next->prev : list.tail_) = w.prev;
  w.prev = nullptr;
  w.next = nullptr;
  w.list = nullptr;
  return std::move(w.queued);
}

// The handler is called without an error even when `result` holds one: park() then returns
// normally and the acquirer reads `result`. An empty handler means park() has not installed it
// yet, and it will find `woken` set.
void wake(Waiter& w, Wakeups& wk, std::error_code result) {
  wk.keep(unlink(w));
  w.woken = true;
  w.result = result;
  if (w.handler) wk.call(std::exchange(w.handler, nullptr), {});
}

bool wake_first(WaiterList& list, Wakeups& wk, std::error_code result) {
  if (list.empty()) return false;
  wake(*list.front(), wk, result);
  return true;
}

void wake_all(WaiterList& list, Wakeups& wk, std::error_code result) {
  while (!list.empty()) wake(*list.front(), wk, result);
}

namespace {

// Holds weak references, so a handler left in a cancellation slot keeps neither the state nor the
// waiter alive.
struct CancelHandler {
  std::weak_ptr<WaitCore> core;
  std::weak_ptr<Waiter> waiter;

  void operator()(asio::cancellation_type t) {
    if (t == asio::cancellation_type::none) return;
    auto c = core.lock();
    auto w = waiter.lock();
    if (!c || !w) return;
    Wakeups wk;
    std::lock_guard lk(c->mu);
    // Whoever takes the mutex first decides: after a wake, the cancellation leaves the waiter
    // alone and park() notices it on resuming.
    if (w->woken || !w->list) return;
    wk.keep(unlink(*w));
    w->woken = true;
    w->aborted = true;
    if (w->handler) wk.call(std::exchange(w->handler, nullptr), asio::error::operation_aborted);
    // Removing this waiter may unblock those behind it, so the state gets a chance to grant them.
    c->on_cancelled(*w, wk);
  }
};

}  // namespace

// Suspends until `w` is woken or cancelled; `w` must already be queued or woken. Throws
// operation_aborted on cancellation, which skips the caller's `consumed = true` and so leaves the
// grant to be handed back.
asio::awaitable<void> park(std::shared_ptr<WaitCore> core, WaiterPtr w) {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&core, &w](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto h = make_wake_handler(std::move(handler));
        Wakeups wk;
        std::lock_guard lk(core->mu);
        // The mutex was free between queueing and this point, so the wake may have come already.
        // Storing the handler now would leave it waiting for a wake that is past.
        if (w->woken) {
          wk.call(std::move(h),
                  w->aborted ? std::error_code(asio::error::operation_aborted) : std::error_code{});
          return;
        }
        w->handler = std::move(h);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{core, w});
      },
      asio::use_awaitable);
  // Woken, but the task was cancelled before it resumed: take nothing. The
  // wake is handed back when `w` goes (Waiter::on_abandon, Notified).
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) throw_cancelled();
}

void throw_cancelled() { throw asio::system_error(asio::error::operation_aborted); }

// Tells whether the calling thread is now inside the given serial executor. An executor of any
// other type gives false, even if the caller is running on it.
bool runs_on_strand(const asio::any_io_executor& ex) noexcept {
  // A blocked caller's loop runs one function at a time, as a strand does.
  if (const CallerExecutor* caller = caller_executor_of(ex))
    return caller->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->running_in_this_thread();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return s->running_in_this_thread();
  return false;
}

// Fills `order`, which must have room for n entries, with a random permutation of 0 to n-1. For n
// = 3, slot 2 is swapped with one of slots 0 to 2, then slot 1 with slot 0 or 1. The generator is
// per thread, so no lock is needed.
void random_order(std::size_t* order, std::size_t n) {
  thread_local std::minstd_rand gen([] {
    std::random_device rd;
    return static_cast<std::minstd_rand::result_type>(
        rd() ^ std::hash<std::thread::id>{}(std::this_thread::get_id()));
  }());
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = n; i > 1; --i) {
    std::uniform_int_distribution<std::size_t> d(0, i - 1);
    std::swap(order[i - 1], order[d(gen)]);
  }
}

// ---------------------------------------------------------------------------
// Notify

enum : int { kWokenByAll = 1, kWokenByOne = 2 };

struct NotifyState : WaitCore {
  WaiterList waiters;
  bool permit = false;

  // The permit is a flag, not a count: two calls with nobody waiting let just one later
  // registration through.
  void notify_one_locked(Wakeups& wk) {
    if (waiters.empty()) {
      permit = true;
      return;
    }
    waiters.front()->kind = kWokenByOne;
    wake(*waiters.front(), wk);
  }
};

}  // namespace detail

Notify::Notify() : st_(make_frame_shared<detail::NotifyState>()) {}
Notify::~Notify() = default;

// Wakes those registered now and stores no permit for later ones. Handlers run after the unlock,
// so a task that registers again cannot prolong this loop.
void Notify::notify_waiters() {
  detail::Wakeups wk;
  std::lock_guard lk(st_->mu);
  while (!st_->waiters.empty()) {
    st_->waiters.front()->kind = detail::kWokenByAll;
    detail::wake(*st_->waiters.front(), wk);
  }
}

void Notify::notify_one() {
  detail::Wakeups wk;
  std::lock_guard lk(st_->mu);
  st_->notify_one_locked(wk);
}

// Registration happens here, not at the first co_await, so a notification sent between the two is
// kept. A stored permit is used up at once and yields a waiter that is already woken.
Notified Notify::register_waiter() {
  Notified n;
  n.st_ = st_;
  n.w_ = make_frame_shared<detail::Waiter>();
  std::lock_guard lk(st_->mu);
  if (st_->permit) {
    st_->permit = false;
    n.w_->woken = true;
    n.w_->kind = detail::kWokenByOne;
  } else {
    detail::enqueue(st_->waiters, n.w_);
  }
  return n;
}

asio::awaitable<void> Notify::notified() {
  auto n = register_waiter();
  co_await n.wait();
}

Notified& Notified::operator=(Notified&& o) noexcept {
  if (this != &o) {
    reset();
    st_ = std::move(o.st_);
    w_ = std::move(o.w_);
  }
  return *this;
}

Notified::~Notified() { reset(); }

// Ends the registration; a second call does nothing. If notify_one() woke A and A is dropped
// unused, B behind it is woken, or the permit is stored when nobody waits. Wakes from
// notify_waiters() are not passed on.
void Notified::reset() {
  if (!st_ || !w_) return;
  detail::Wakeups wk;
  {
    // The inner scope unlocks before st_.reset(), which may destroy the state together with its
    // mutex.
    std::lock_guard lk(st_->mu);
    if (!w_->woken) {
      wk.keep(detail::unlink(*w_));
    } else if (w_->kind == detail::kWokenByOne && !w_->consumed && !w_->aborted) {
      // A wake-one this registration never used goes to the next waiter.
      w_->consumed = true;
      st_->notify_one_locked(wk);
    }
  }
  st_.reset();
  w_.reset();
}

asio::awaitable<void> Notified::wait() {
  // Local copies keep the state and waiter alive even if this Notified is reset or moved from
  // during the wait.
  auto st = st_;
  auto w = w_;
  co_await detail::park(st, w);
  w->consumed = true;
}

bool Notified::is_notified() const {
  if (!st_ || !w_) return false;
  std::lock_guard lk(st_->mu);
  return w_->woken && !w_->aborted;
}

// ---------------------------------------------------------------------------
// Semaphore

namespace detail {

struct SemaphoreState : WaitCore {
  explicit SemaphoreState(std::uint64_t n)
      : available(std::min(n, Semaphore::max_permits)), total(available) {}
  // Must stay declared before `total`, which the constructor initializes from it.
  std::uint64_t available;
  // Permits in existence: initial ones and added ones, less forgotten ones.
  std::uint64_t total;
  bool closed = false;
  WaiterList waiters;

  // Serves strictly in queue order. With 3 available and requests for 2, 4 and 1, the first leaves
  // 1, the second does not fit and the loop stops, although the third would fit. This keeps large
  // requests from being overtaken forever.
  void grant_locked(Wakeups& wk) {
    while (!waiters.empty()) {
      Waiter& f = *waiters.front();
      if (f.amount > total) {
        // Can never be granted (permits were forgotten): refuse it.
        wake(f, wk, make_error_code(AsyncErrc::closed));
        continue;
      }
      if (f.amount > available) break;
      available -= f.amount;
      wake(f, wk);
    }
  }
  // With 1 available and requests for 4 and 1 queued, cancelling the 4 lets the 1 through at once.
  void on_cancelled(Waiter&, Wakeups& wk) override {
    if (!closed) grant_locked(wk);
  }
  void release(std::uint64_t n) {
    if (n == 0) return;
    Wakeups wk;
    std::lock_guard lk(mu);
    available = std::min(available + n, Semaphore::max_permits);
    if (!closed) grant_locked(wk);
  }
  void add(std::uint64_t n) {
    Wakeups wk;
    std::lock_guard lk(mu);
    total = std::min(total + n, Semaphore::max_permits);
    available = std::min(available + n, Semaphore::max_permits);
    if (!closed) grant_locked(wk);
  }
  // Lowers only `total`, because a holder's permits left `available` when granted. Waiters are
  // then rechecked: with a total of 5 and a request for 4 at the front, forgetting 2 leaves 3, so
  // that request is refused.
  void forget(std::uint64_t n) {
    Wakeups wk;
    std::lock_guard lk(mu);
    total -= std::min(total, n);
    if (!closed) grant_locked(wk);
  }
  // A waiter with a result was refused and holds no permits; returning its amount would create
  // some.
  static void abandon(WaitCore& c, Waiter& w) {
    if (!w.result) static_cast<SemaphoreState&>(c).release(w.amount);
  }
};

// Takes `n` permits; false when closed, or when `n` exceeds every permit
// in existence (it could never be granted).
asio::awaitable<bool> semaphore_acquire(std::shared_ptr<SemaphoreState> st, std::uint64_t n) {
  WaiterPtr w;  // made only for a request that has to wait
  {
    std::lock_guard lk(st->mu);
    if (st->closed || n > st->total) co_return false;
    // A newcomer queues behind existing waiters even if its request would fit. Checking and
    // queueing share one lock, so no release can slip in between.
    if (st->waiters.empty() && st->available >= n) {
      st->available -= n;
      co_return true;
    }
    w = make_frame_shared<Waiter>();
    w->amount = n;
    w->owner = st;
    w->on_abandon = &SemaphoreState::abandon;
    enqueue(st->waiters, w);
  }
  co_await park(st, w);
  // From here the caller owns the permits, and the waiter's destructor no longer returns them.
  w->consumed = true;
  co_return !w->result;
}

bool semaphore_try_acquire(SemaphoreState& st, std::uint64_t n) {
  std::lock_guard lk(st.mu);
  if (st.closed || !st.waiters.empty() || st.available < n) return false;
  st.available -= n;
  return true;
}

}  // namespace detail

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() { release(); }

// A null st_ marks an empty or moved-from permit, so releasing twice returns the permits once.
void SemaphorePermit::release() {
  if (st_) st_->release(n_);
  st_.reset();
  n_ = 0;
}

void SemaphorePermit::forget() {
  if (st_) st_->forget(n_);
  st_.reset();
  n_ = 0;
}

Semaphore::Semaphore(std::uint64_t permits)
    : st_(make_frame_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

asio::awaitable<std::optional<SemaphorePermit>> Semaphore::acquire(std::uint64_t n) {
  // The body starts when the awaitable is first awaited, so the Semaphore must live until then;
  // afterwards this copy keeps the state alive.
  auto st = st_;
  if (!co_await detail::semaphore_acquire(st, n)) co_return std::nullopt;
  co_return SemaphorePermit(std::move(st), n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::uint64_t n) {
  if (!detail::semaphore_try_acquire(*st_, n)) return std::nullopt;
  return SemaphorePermit(st_, n);
}

void Semaphore::add_permits(std::uint64_t n) { st_->add(n); }

// Every queued request is refused and later ones fail on entry. Permits still held come back to
// `available` but are granted to nobody.
void Semaphore::close() {
  detail::Wakeups wk;
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  detail::wake_all(st_->waiters, wk, make_error_code(AsyncErrc::closed));
}

bool Semaphore::is_closed() const {
  std::lock_guard lk(st_->mu);
  return st_->closed;
}

std::uint64_t Semaphore::available_permits() const {
  std::lock_guard lk(st_->mu);
  return st_->available;
}

// ---------------------------------------------------------------------------
// Mutex

Mutex::Mutex() : st_(make_frame_shared<detail::SemaphoreState>(1)) {}
Mutex::~Mutex() = default;

// The lock is the single permit of a semaphore, so tasks get it in the order they queued, and
// try_lock() fails while others wait.
asio::awaitable<MutexGuard> Mutex::lock() {
  auto st = st_;
  co_await detail::semaphore_acquire(st, 1);
  co_return MutexGuard(SemaphorePermit(std::move(st), 1));
}

std::optional<MutexGuard> Mutex::try_lock() {
  if (!detail::semaphore_try_acquire(*st_, 1)) return std::nullopt;
  return MutexGuard(SemaphorePermit(st_, 1));
}

// ---------------------------------------------------------------------------
// RwLock

namespace detail {

enum : int { kRead = 0, kWrite = 1 };

struct RwLockState : WaitCore {
  std::uint64_t readers = 0;
  bool writer = false;
  WaiterList waiters;

  // Readers and writers share one queue. On a free lock with read, read, write, read waiting, the
  // first two readers enter together; the writer waits for both to leave, and the last reader
  // waits for the writer.
  void grant_locked(Wakeups& wk) {
    while (!waiters.empty()) {
      Waiter& f = *waiters.front();
      if (f.kind == kWrite) {
        if (!writer && readers == 0) {
          writer = true;
          wake(f, wk);
        }
        return;
      }
      if (writer) return;
      ++readers;
      wake(f, wk);
    }
  }
  void on_cancelled(Waiter&, Wakeups& wk) override { grant_locked(wk); }
  // Call once per grant, with the mode that was granted: an extra shared release would wrap the
  // unsigned reader count.
  void release(bool exclusive) {
    Wakeups wk;
    std::lock_guard lk(mu);
    if (exclusive)
      writer = false;
    else
      --readers;
    grant_locked(wk);
  }
  static void abandon(WaitCore& c, Waiter& w) {
    static_cast<RwLockState&>(c).release(w.kind == kWrite);
  }
};

asio::awaitable<void> rwlock_acquire(std::shared_ptr<RwLockState> st, bool exclusive) {
  WaiterPtr w;  // made only for a request that has to wait
  {
    std::lock_guard lk(st->mu);
    // A new reader also waits when a writer is queued, so a steady flow of readers cannot hold
    // writers off.
    if (st->waiters.empty() && !st->writer && (!exclusive || st->readers == 0)) {
      if (exclusive)
        st->writer = true;
      else
        ++st->readers;
      co_return;
    }
    w = make_frame_shared<Waiter>();
    w->kind = exclusive ? kWrite : kRead;
    w->owner = st;
    w->on_abandon = &RwLockState::abandon;
    enqueue(st->waiters, w);
  }
  co_await park(st, w);
  w->consumed = true;
}

}  // namespace detail

// `exclusive_` may stay behind in the source, because unlock() ignores it once st_ is null.
RwLockGuard::RwLockGuard(RwLockGuard&& o) noexcept
    : st_(std::move(o.st_)), exclusive_(o.exclusive_) {}

RwLockGuard& RwLockGuard::operator=(RwLockGuard&& o) noexcept {
  if (this != &o) {
    unlock();
    st_ = std::move(o.st_);
    exclusive_ = o.exclusive_;
  }
  return *this;
}

RwLockGuard::~RwLockGuard() { unlock(); }

void RwLockGuard::unlock() {
  if (st_) st_->release(exclusive_);
  st_.reset();
}

RwLock::RwLock() : st_(std::make_shared<detail::RwLockState>()) {}
RwLock::~RwLock() = default;

asio::awaitable<RwLockGuard> RwLock::read() {
  auto st = st_;
  co_await detail::rwlock_acquire(st, false);
  co_return RwLockGuard(std::move(st), false);
}

asio::awaitable<RwLockGuard> RwLock::write() {
  auto st = st_;
  co_await detail::rwlock_acquire(st, true);
  co_return RwLockGuard(std::move(st), true);
}

std::optional<RwLockGuard> RwLock::try_read() {
  std::lock_guard lk(st_->mu);
  // Fails when anyone is queued, even if only readers hold the lock, so it cannot jump ahead of a
  // waiting writer.
  if (!st_->waiters.empty() || st_->writer) return std::nullopt;
  ++st_->readers;
  return RwLockGuard(st_, false);
}

std::optional<RwLockGuard> RwLock::try_write() {
  std::lock_guard lk(st_->mu);
  if (!st_->waiters.empty() || st_->writer || st_->readers != 0) return std::nullopt;
  st_->writer = true;
  return RwLockGuard(st_, true);
}

// ---------------------------------------------------------------------------
// CancellationToken

namespace detail {
struct TokenState {
  std::atomic<bool> cancelled{false};
  Notify notify;
};
}  // namespace detail

CancellationToken::CancellationToken() : st_(std::make_shared<detail::TokenState>()) {}

// The flag is set before the wake, so woken tasks see it; only the first call notifies.
void CancellationToken::cancel() const {
  if (!st_->cancelled.exchange(true)) st_->notify.notify_waiters();
}

bool CancellationToken::is_cancelled() const { return st_->cancelled.load(); }

asio::awaitable<void> CancellationToken::cancelled() const {
  auto st = st_;
  for (;;) {
    // Register first, then test the flag. A cancel() before the test is seen by it, and a later
    // one wakes the registered waiter; in the other order, a cancel() between the two steps would
    // be missed and the task could wait forever.
    auto n = st->notify.register_waiter();
    if (st->cancelled.load()) co_return;
    co_await n.wait();
  }
}

}  // namespace qel_platform
