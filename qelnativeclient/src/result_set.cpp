// The pool of read results (the rules are in result_set.hpp).
#include "result_set.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "qel_platform/http.hpp"
#include "qelnativeclient_core/stream_api.hpp"

namespace qelnativeclient {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kLeast = 4 << 10, kMost = kPooledResultMost;  // the sizes kept
constexpr std::size_t kLentLeast = 256 << 10;             // the least size lent for bodies
constexpr std::size_t kObjects = 1024, kBytes = 1 << 30;  // the most a size class holds
constexpr std::size_t kFirstMade = 128 << 20;             // made at a lent size's first read
constexpr std::size_t kLook = 4;                          // the latest handed out a read looks at
// With AddressSanitizer no object is used twice: a result handed out is the caller's alone (the
// pool keeps no reference) and plain results bypass the pool, so every result is freed once its
// holders drop it, where a use of its bytes after that is reported. Bodies are still lent, each
// into an object made for it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kReuse = false;
#else
constexpr bool kReuse = true;
#endif
constexpr Clock::duration kIdle = qel_platform::kIdleMemoryGrace;

struct SizeClass {
  SizeClass() {
    free.reserve(kObjects);  // no push onto them allocates (some run without the lock)
    out.reserve(kObjects);
  }
  // Under the pool's mutex.
  std::size_t size = 0;         // 0: unused
  std::vector<PyObject*> free;  // the warm ones last; free[0, cold) gave their pages back
  std::size_t cold = 0, claimed = 0;
  std::size_t missed = 0;  // claims that found none free since a read made objects
  // Under the pool's mutex too: the give-back looks at it from the engine's threads.
  std::vector<PyObject*> out;
  std::atomic<Clock::time_point> used{};  // when a read asked for it last (read by the engine)
};

// One process's pool; a forked child makes its own (current_state), leaving the parent's as it
// was: its mutex may be held by a thread that does not exist there.
struct State {
  const std::uint64_t generation;
  std::mutex mu;
  std::array<SizeClass, 8> classes;
  std::atomic<bool> claim_missed{false};
};

std::atomic<State*> g_state{nullptr};

std::size_t size_of(PyObject* o) { return static_cast<std::size_t>(PyBytes_GET_SIZE(o)); }
// Held by the pool alone. Also asked without the interpreter lock (by the give-back, mu held): an
// object only the pool holds stays so until the pool hands it out again, which takes mu, and a
// count read as it drops to one merely waits for the next look.
bool dropped(PyObject* o) {
#ifdef Py_GIL_DISABLED
  return Py_REFCNT(o) == 1;  // the pool is never used there (current_state)
#else
  return __atomic_load_n(&o->ob_refcnt, __ATOMIC_RELAXED) == 1;
#endif
}

PyObject* reset_hash(PyObject* o) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  reinterpret_cast<PyBytesObject*>(o)->ob_shash = -1;
#pragma GCC diagnostic pop
  return o;
}

// Gives the whole pages of a free object's bytes back to the system (no one reads or writes them).
void give_back_pages(PyObject* o) {
  qel_platform::give_back_pages(PyBytes_AS_STRING(o), size_of(o));
}

// The objects `k` may still take (mu held, and by interpreter lock holders).
std::size_t room(const SizeClass& k) {
  const std::size_t most = std::min(kObjects, kBytes / k.size);
  return most - std::min(most, k.free.size() + k.out.size() + k.claimed);
}

// Lets go of what `k` holds but its claimed objects, their pages first (the heap may keep the
// pages of what it frees). Lock and mu held.
void empty_class(SizeClass& k) {
  for (std::vector<PyObject*>* list : {&k.free, &k.out}) {
    for (PyObject* o : *list) {
      if (dropped(o)) give_back_pages(o);
      Py_DECREF(o);
    }
    list->clear();
  }
  k.cold = k.missed = 0;
}

// The pool for threads without the lock: none in a forked child until an interpreter lock holder
// made its own.
State* claimable_state() noexcept {
  State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->generation == qel_platform::fork_generation() ? s : nullptr;
}

// The class of `n` bytes, if any (mu or the interpreter lock held).
SizeClass* find(State& s, std::size_t n) {
  for (SizeClass& k : s.classes)
    if (k.size == n) return &k;
  return nullptr;
}

// Frees the latest (or all) of `k`'s objects handed out that only the pool holds (interpreter lock
// and mu held).
void settle(SizeClass& k, bool all) {
  auto freed = [&](PyObject* o) {
    if (!dropped(o)) return false;
    k.free.push_back(o);
    return true;
  };
  const std::size_t from = all || k.out.size() <= kLook ? 0 : k.out.size() - kLook;
  k.out.erase(std::remove_if(k.out.begin() + from, k.out.end(), freed), k.out.end());
}

// The class of `n` bytes, asked for by a read (interpreter lock held): a new size takes the class
// read least recently (an unused one first) that has no object claimed; its objects go. None when
// all have.
SizeClass* class_for(State& s, std::size_t n) {
  SizeClass* k = find(s, n);
  if (k == nullptr) {
    std::lock_guard lk(s.mu);
    for (SizeClass& c : s.classes)
      if (c.claimed == 0 && (k == nullptr || c.used.load() < k->used.load())) k = &c;
    if (k == nullptr) return nullptr;
    empty_class(*k);
    k->size = n;
  }
  k->used.store(Clock::now(), std::memory_order_relaxed);
  return k;
}

PyObject* pop_free(SizeClass& k) {  // mu held: the warmest free object, if any
  if (k.free.empty()) return nullptr;
  PyObject* o = k.free.back();
  k.free.pop_back();
  k.cold = std::min(k.cold, k.free.size());
  return o;
}

// A free object of `k` claimed (mu held); none when there is none (the next read then looks at
// all those handed out) or no memory for the claim.
ClaimedBytes claim(State& s, SizeClass& k) {
  ClaimedBytes c(k.free.empty() ? nullptr : new (std::nothrow) ClaimedResult(k.free.back()));
  if (!c) {
    ++k.missed;
    s.claim_missed.store(true, std::memory_order_relaxed);
    return c;
  }
  pop_free(k);
  ++k.claimed;
  return c;
}

// Ends a claim not ended yet and made in this process (a parent's is left alone; else null): its
// object, taken by a read, goes to the out list (interpreter lock held), else back to the free
// list.
PyObject* end_claim(ClaimedResult& c, bool taken) {
  State* s = claimable_state();
  if (s == nullptr || c.object == nullptr || c.generation != s->generation) return nullptr;
  PyObject* o = std::exchange(c.object, nullptr);
  std::lock_guard lk(s->mu);
  SizeClass& k = *find(*s, size_of(o));  // a size class keeps its size while it has claims
  --k.claimed;
  if (!taken)
    k.free.push_back(o);
  else if (kReuse)
    k.out.push_back(o);
  if (taken) k.used.store(Clock::now(), std::memory_order_relaxed);
  return o;
}

// The engine's idle give-back (qel_platform::set_idle_give_back): the free objects of a size class
// no read asked for within the grace, and those handed out that their holders dropped since
// (after the last read of their stream, as a caller that keeps the results of a read to its end
// and lets go of them later does), give their pages back. The latter go to the cold end of the
// free list.
void give_back_idle() noexcept {
  State* s = claimable_state();
  if (s == nullptr) return;
  std::lock_guard lk(s->mu);
  const Clock::time_point now = Clock::now();
  for (SizeClass& k : s->classes) {
    if (k.size == 0 || now - k.used.load(std::memory_order_relaxed) < kIdle) continue;
    for (; k.cold < k.free.size(); ++k.cold) give_back_pages(k.free[k.cold]);
    auto gone =
        std::stable_partition(k.out.begin(), k.out.end(), [](PyObject* o) { return !dropped(o); });
    for (auto it = gone; it != k.out.end(); ++it) give_back_pages(*it);
    k.free.insert(k.free.begin(), gone, k.out.end());
    k.cold += static_cast<std::size_t>(k.out.end() - gone);
    k.out.erase(gone, k.out.end());
  }
}

// The pool as the read streams see it: reads of 256 KiB to 8 MiB get their results lent for
// their ranges' bodies (claim_result_bytes).
struct ResultPool final : qelnativeclient_core::ReadResults {
  bool holds(std::size_t n) const noexcept override {
#ifdef Py_GIL_DISABLED
    (void)n;
    return false;
#else
    return n >= kLentLeast && n <= kMost;
#endif
  }
  std::unique_ptr<qel_platform::LentStorage> claim(std::size_t n) noexcept override {
    return claim_result_bytes(n);
  }
};

// The pool (interpreter lock held); its first call hands the engine the idle give-back. A forked
// child's first call makes its own and lets go of what the inherited one holds but claims (unless a
// parent's thread held its mutex). None without memory, nor without an interpreter lock (a count of
// one proves nothing).
State* current_state() noexcept {
#ifdef Py_GIL_DISABLED
  return nullptr;
#else
  if (State* s = claimable_state()) return s;
  State* fresh = nullptr;
  try {
    fresh = new State{qel_platform::fork_generation()};
  } catch (...) {
    return nullptr;
  }
  State* inherited = g_state.exchange(fresh, std::memory_order_acq_rel);
  if (inherited != nullptr && inherited->mu.try_lock())
    for (SizeClass& k : inherited->classes)
      empty_class(k);  // the parent's pages, never written here
  qel_platform::set_idle_give_back(&give_back_idle);
  return fresh;
#endif
}

// The targets whose last holder let go, their objects' references still to drop: a list pushed
// onto by any thread without a lock (a forked child drops what its parent's threads had pushed:
// objects of its own copy of the memory) and taken whole by interpreter lock holders.
std::atomic<ResultTarget*> g_released{nullptr};

void release_later(ResultTarget* t) noexcept {
  ResultTarget* head = g_released.load(std::memory_order_relaxed);
  do {
    t->next_released = head;
  } while (!g_released.compare_exchange_weak(head, t, std::memory_order_release,
                                             std::memory_order_relaxed));
}

}  // namespace

std::shared_ptr<ResultTarget> result_target(PyObject* object, std::size_t skip) {
  auto* t = new (std::nothrow) ResultTarget();
  if (t == nullptr) {
    PyErr_NoMemory();
    return nullptr;
  }
  t->object = Py_NewRef(object);
  t->data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(object)) + skip;
  t->size = size_of(object) - skip;
  try {
    return std::shared_ptr<ResultTarget>(t, release_later);
  } catch (...) {
    Py_DECREF(t->object);
    delete t;
    PyErr_NoMemory();
    return nullptr;
  }
}

void release_targets() noexcept {
  if (g_released.load(std::memory_order_relaxed) == nullptr) return;
  for (ResultTarget* t = g_released.exchange(nullptr, std::memory_order_acquire); t != nullptr;) {
    ResultTarget* next = t->next_released;
    Py_DECREF(t->object);
    delete t;
    t = next;
  }
}

PyObject* new_result_bytes(std::size_t n) {
  State* s = kReuse && n >= kLeast && n <= kMost ? current_state() : nullptr;
  SizeClass* k = s != nullptr ? class_for(*s, n) : nullptr;
  PyObject* o = nullptr;
  bool keep = false;  // the pool keeps the result too
  if (k != nullptr) {
    std::lock_guard lk(s->mu);
    settle(*k, false);
    if ((o = pop_free(*k)) != nullptr) {
      k->out.push_back(Py_NewRef(o));
      return reset_hash(o);
    }
    keep = room(*k) > 0;
  }
  o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
  if (k != nullptr) {
    std::lock_guard lk(s->mu);
    if (o != nullptr && keep)
      k->out.push_back(Py_NewRef(o));
    else
      settle(*k, true);  // it holds its most: the next reads find those dropped
  }
  return o != nullptr ? reset_hash(o) : nullptr;
}

ClaimedResult::ClaimedResult(PyObject* o) noexcept : object(o) {
  data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(o));
  capacity = size_of(o);
}

ClaimedResult::~ClaimedResult() { end_claim(*this, false); }

ClaimedBytes claim_result_bytes(std::size_t n) noexcept {
  State* s = claimable_state();
  if (s == nullptr) return nullptr;
  std::lock_guard lk(s->mu);
  SizeClass* k = find(*s, n);
  return k != nullptr ? claim(*s, *k) : nullptr;
}

ClaimedResult* lent_result(std::span<const qel_platform::Bytes> views) noexcept {
  return views.size() == 1 ? dynamic_cast<ClaimedResult*>(views.front().lent_whole()) : nullptr;
}

PyObject* take_claimed(ClaimedResult* claim) noexcept {
  PyObject* o = claim != nullptr ? end_claim(*claim, true) : nullptr;
  if (o == nullptr) return nullptr;
  // The pool's reference went to the out list; without reuse it is the caller's.
  return kReuse ? Py_NewRef(reset_hash(o)) : reset_hash(o);
}

void refresh_result_bytes(bool all) noexcept {
  release_targets();
  State* s = current_state();
  if (s == nullptr) return;
  all = s->claim_missed.exchange(false, std::memory_order_relaxed) || all;
  std::lock_guard lk(s->mu);
  for (SizeClass& k : s->classes) settle(k, all);
}

void stock_result_bytes(std::int64_t length) noexcept {
  const auto n = static_cast<std::size_t>(length);
  State* s = n >= kLentLeast && n <= kMost ? current_state() : nullptr;
  SizeClass* k = s != nullptr ? class_for(*s, n) : nullptr;
  if (k == nullptr) return;
  std::size_t make = 0;
  {
    std::lock_guard lk(s->mu);
    // A size's first read makes a batch (a mapping until filled; the streams' ranges in flight
    // reach some 150 MiB ahead of their reads), later ones as many as claims found none free for.
    const bool fresh = k->free.empty() && k->out.empty() && k->claimed == 0 && k->missed == 0;
    make = std::min(room(*k), fresh ? kFirstMade / n : std::exchange(k->missed, 0));
  }
  if (make == 0) return;
  // Made without the mutex, which the engine's threads take for every claim.
  std::vector<PyObject*> made;
  try {
    made.reserve(make);
  } catch (...) {
    return;
  }
  for (PyObject* o;
       made.size() < make && (o = PyBytes_FromStringAndSize(nullptr, length)) != nullptr;)
    made.push_back(o);
  if (made.size() < make) PyErr_Clear();  // no memory: reads copy as they would anyway
  std::unique_lock lk(s->mu);
  if (k->size == n) {
    for (PyObject* o : made) k->free.push_back(o);  // reserved: never allocates
    return;
  }
  lk.unlock();  // the class went to another size meanwhile (a collection ran code that read)
  for (PyObject* o : made) Py_DECREF(o);
}

std::shared_ptr<qelnativeclient_core::ReadResults> read_results() {
  // Never destroyed: the engine's threads may claim from it until the process ends.
  static auto* pool =
      new std::shared_ptr<qelnativeclient_core::ReadResults>(std::make_shared<ResultPool>());
  return *pool;
}

void count_client(bool open) noexcept {
  static int clients = 0;  // interpreter lock holders; a forked child has the parent's
  State* s = (clients += open ? 1 : -1) > 0 || open ? nullptr : current_state();
  if (s == nullptr) return;
  std::lock_guard lk(s->mu);
  for (SizeClass& k : s->classes) empty_class(k);
  qel_platform::give_back_idle_memory();  // the closed clients' engines freed their buffers too
}

}  // namespace qelnativeclient
