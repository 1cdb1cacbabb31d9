// The set of read results (the rules are in result_set.hpp).
#include "result_set.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "qel_platform/http.hpp"

namespace qelnativeclient {

namespace {

constexpr std::size_t kLeast = 4 << 10;        // smaller results are plain objects
constexpr std::size_t kMost = 8 << 20;         // and so are larger ones
constexpr std::size_t kLeastLent = 256 << 10;  // smaller reads copy out of the engine's chunks
constexpr std::size_t kMostKept = 256 << 20;   // bytes of the objects the set holds
constexpr std::size_t kFirstMade = 128 << 20;  // made for the engine when a kind is first lent
constexpr std::size_t kKinds = 8;
constexpr std::size_t kOutMost = 64;  // objects handed out that a kind holds
constexpr std::size_t kLook = 4;      // of which a read looks at the latest
// A kind no read asked for since a tick this long ago is idle.
constexpr std::chrono::milliseconds kIdle{1500};

struct Kind {
  // Under the set's mutex.
  std::size_t size = 0;  // 0: unused
  std::vector<PyObject*> free;
  std::size_t cold = 0;  // free[0, cold) gave their pages back
  std::size_t claimed = 0;
  std::uint64_t phase = 0;  // the place of its reads modulo the size
  bool lent = false;
  std::size_t missed = 0;  // buffers the engine did not find free since
  // The tick before the last one that found it asked for: its last read came later.
  std::chrono::steady_clock::time_point asked_after;
  // Lock holders only (`used` read by the engine too).
  std::atomic<std::uint64_t> used{0};  // the turn of its last read: the most recent goes first
  std::vector<PyObject*> out;
  int repeats = 0;  // reads at `phase` in a row (up to 2)
  // Any thread: a read asked for the kind since the last tick.
  std::atomic<bool> asked{false};
};

// One process's set. A forked child makes its own (current_state); the parent's is left as it
// was, its mutex possibly held by a thread that does not exist there.
struct State {
  explicit State(std::uint64_t g) : generation(g) {}
  const std::uint64_t generation;
  std::mutex mu;
  std::array<Kind, kKinds> kinds;
  std::size_t kept = 0;  // bytes of the objects held (mu)
  std::atomic<bool> claim_missed{false};
  std::chrono::steady_clock::time_point last_tick;  // mu
  // Lock holders only.
  std::uint64_t turn = 0;
  std::size_t last = 0;  // the kind found last
  int clients = 0;       // open clients
};

std::atomic<State*> g_state{nullptr};

std::size_t size_of(PyObject* o) { return static_cast<std::size_t>(PyBytes_GET_SIZE(o)); }

// Held by the set alone: every other holder has let it go.
bool dropped(PyObject* o) { return Py_REFCNT(o) == 1; }

void reset_hash(PyObject* o) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  reinterpret_cast<PyBytesObject*>(o)->ob_shash = -1;
#pragma GCC diagnostic pop
}

// Gives the whole pages of a free object's bytes back to the system (no lock needed: no one else
// reads or writes them).
void give_back_pages(PyObject* o) {
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<std::uintptr_t>(PyBytes_AS_STRING(o));
  const std::uintptr_t end = (begin + size_of(o)) / page * page;
  begin = (begin + page - 1) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void drop_all(std::vector<PyObject*>& objects) {
  for (PyObject* o : objects) Py_DECREF(o);
  objects.clear();
}

// The set of this process for a thread that may not hold the lock; null in a forked child until a
// lock holder has made its own.
State* claimable_state() noexcept {
  State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->generation == qel_platform::fork_generation() ? s : nullptr;
}

// The set of this process (lock held): a forked child's first call makes it, and drops what the
// set it inherited held but the objects claimed there. Null when there is no memory for it.
State* current_state() noexcept {
  State* s = g_state.load(std::memory_order_acquire);
  const std::uint64_t generation = qel_platform::fork_generation();
  if (s != nullptr && s->generation == generation) return s;
  auto* fresh = new (std::nothrow) State(generation);
  if (fresh == nullptr) return nullptr;
  // The inherited lists are whole unless a thread of the parent was changing them (it held the
  // mutex, and will never let go of it here): then they are left alone too.
  if (s != nullptr && s->mu.try_lock()) {
    fresh->clients = s->clients;
    for (Kind& k : s->kinds) {
      for (PyObject* o : k.free) give_back_pages(o);  // the parent's pages, never written here
      drop_all(k.free);
      drop_all(k.out);
    }
  }
  g_state.store(fresh, std::memory_order_release);
  return fresh;
}

// Puts the objects of `k`'s out list, from `from` on, that only the set holds back in the free
// list (lock held).
void settle(State& s, Kind& k, std::size_t from) {
  std::unique_lock lk(s.mu, std::defer_lock);
  std::size_t j = from;
  for (std::size_t i = from; i < k.out.size(); ++i) {
    PyObject* o = k.out[i];
    if (!dropped(o)) {
      k.out[j++] = o;
      continue;
    }
    if (!lk.owns_lock()) lk.lock();
    try {
      k.free.push_back(o);
    } catch (...) {
      k.out[j++] = o;  // out of memory: it stays out
    }
  }
  k.out.resize(j);
}

void settle_latest(State& s, Kind& k) {
  settle(s, k, k.out.size() > kLook ? k.out.size() - kLook : 0);
}

// Pops a free object of `k`, warm ones first (mu held).
PyObject* pop_free(Kind& k) {
  if (k.free.empty()) return nullptr;
  PyObject* o = k.free.back();
  k.free.pop_back();
  k.cold = std::min(k.cold, k.free.size());
  return o;
}

// Lets go of the objects that `k` holds but those claimed (lock and mu held): the free ones, and
// the set's references to those handed out (a bytes object's end calls nothing of ours).
void empty_kind(State& s, Kind& k) {
  for (PyObject* o : k.free) {
    give_back_pages(o);
    s.kept -= size_of(o);
  }
  for (PyObject* o : k.out) s.kept -= size_of(o);
  drop_all(k.free);
  drop_all(k.out);
  k.cold = 0;
}

// The kind of `n` bytes (lock held); a new size takes an unused kind or the one least recently
// read, that has no object claimed (its objects go). Null when every kind is busy.
Kind* kind_for(State& s, std::size_t n) {
  if (s.kinds[s.last].size == n) return &s.kinds[s.last];
  std::size_t pick = kKinds;
  for (std::size_t i = 0; i < kKinds; ++i) {
    if (s.kinds[i].size == n) {
      s.last = i;
      return &s.kinds[i];
    }
  }
  {
    std::lock_guard lk(s.mu);
    for (std::size_t i = 0; i < kKinds; ++i) {
      const Kind& k = s.kinds[i];
      if (k.size != 0 && k.claimed != 0) continue;
      if (pick == kKinds || k.size == 0 ||
          (s.kinds[pick].size != 0 && k.used.load(std::memory_order_relaxed) <
                                          s.kinds[pick].used.load(std::memory_order_relaxed)))
        pick = i;
    }
    if (pick == kKinds) return nullptr;
    Kind& k = s.kinds[pick];
    empty_kind(s, k);
    k.size = n;
    k.phase = 0;
    k.lent = false;
    k.missed = 0;
    k.asked_after = s.last_tick;
    k.used.store(s.turn, std::memory_order_relaxed);
    k.repeats = 0;
  }
  s.last = pick;
  return &s.kinds[pick];
}

// Adds `o`, handed out, to `k`'s out list (lock held); when the list stays full, the set lets go
// of it (and of the bytes it counted).
void hand_out(State& s, Kind& k, PyObject* o) {
  if (k.out.size() >= kOutMost) settle(s, k, 0);
  if (k.out.size() < kOutMost) {
    try {
      k.out.push_back(o);
      return;
    } catch (...) {
    }
  }
  {
    std::lock_guard lk(s.mu);
    s.kept -= size_of(o);
  }
  Py_DECREF(o);  // the caller's reference keeps it
}

void ask(State& s, Kind& k) {
  k.asked.store(true, std::memory_order_relaxed);
  k.used.store(++s.turn, std::memory_order_relaxed);
}

// A claimed object lent to the engine as a body buffer; gives the claim back when the engine and
// every view of the bytes let go, unless a read took the object.
struct LentResult final : qel_platform::LentStorage {
  explicit LentResult(ClaimedBytes c) : claim(std::move(c)) {
    data = claim.data();
    capacity = claim.size();
  }
  ClaimedBytes claim;
};

}  // namespace

struct ResultSetAccess {
  static ClaimedBytes claim(PyObject* o, std::size_t kind, std::uint64_t generation) {
    return ClaimedBytes(o, kind, generation);
  }
};

namespace {

// Claims a free object of `k` (mu held); empty when there is none.
ClaimedBytes claim_from(State& s, std::size_t kind) {
  Kind& k = s.kinds[kind];
  PyObject* o = pop_free(k);
  if (o == nullptr) return {};
  ++k.claimed;
  return ResultSetAccess::claim(o, kind, s.generation);
}

class ResultLender final : public qel_platform::BodyBufferLender {
 public:
  std::unique_ptr<qel_platform::LentStorage> lend(std::uint64_t at, std::uint64_t left,
                                                  std::size_t prefer,
                                                  std::uint64_t& next) noexcept override {
    next = 0;
    State* s = claimable_state();
    if (s == nullptr) return nullptr;
    ClaimedBytes c;
    {
      std::lock_guard lk(s->mu);
      // The lent size whose next place comes first, the body's own size first, the most
      // recently read one first.
      std::size_t pick = kKinds;
      std::uint64_t distance = 0;
      for (std::size_t i = 0; i < kKinds; ++i) {
        const Kind& k = s->kinds[i];
        if (!k.lent || k.size > left) continue;
        const std::uint64_t d = (k.phase + k.size - at % k.size) % k.size;
        bool better = pick == kKinds;
        if (!better) {
          const Kind& p = s->kinds[pick];
          if ((k.size == prefer) != (p.size == prefer))
            better = k.size == prefer;
          else
            better = d < distance || (d == distance && k.used.load(std::memory_order_relaxed) >
                                                           p.used.load(std::memory_order_relaxed));
        }
        if (better) {
          pick = i;
          distance = d;
        }
      }
      if (pick == kKinds) return nullptr;
      Kind& k = s->kinds[pick];
      if (distance != 0) {
        if (distance + k.size <= left) next = distance;
        return nullptr;
      }
      c = claim_from(*s, pick);
      if (!c) {
        ++k.missed;
        next = k.size;
        return nullptr;
      }
    }
    try {
      return std::make_unique<LentResult>(std::move(c));
    } catch (...) {
      return nullptr;  // out of memory: the claim ends with `c`
    }
  }

  void tick() noexcept override {
    State* s = claimable_state();
    if (s == nullptr) return;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(s->mu);
    auto before = std::exchange(s->last_tick, now);
    if (before == std::chrono::steady_clock::time_point()) before = now;  // the first tick
    for (Kind& k : s->kinds) {
      if (k.size == 0) continue;
      if (k.asked.exchange(false, std::memory_order_relaxed)) k.asked_after = before;
      if (now - k.asked_after < kIdle) continue;
      k.lent = false;
      for (std::size_t i = k.cold; i < k.free.size(); ++i) give_back_pages(k.free[i]);
      k.cold = k.free.size();
    }
  }
};

// Never destroyed: the engine's threads may ask it for buffers until the process ends.
ResultLender* g_lender = nullptr;

}  // namespace

PyObject* new_result_bytes(std::size_t n) {
  auto fresh = [n] { return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)); };
#ifdef Py_GIL_DISABLED
  return fresh();  // a count of one proves nothing without the lock
#else
  if (n < kLeast || n > kMost) return fresh();
  State* set = current_state();
  if (set == nullptr) return fresh();
  State& s = *set;
  Kind* k = kind_for(s, n);
  if (k == nullptr) return fresh();
  ask(s, *k);
  settle_latest(s, *k);
  PyObject* o;
  {
    std::lock_guard lk(s.mu);
    o = pop_free(*k);
  }
  if (o != nullptr) {
    reset_hash(o);
    PyObject* result = Py_NewRef(o);
    hand_out(s, *k, o);
    return result;
  }
  o = fresh();
  if (o == nullptr) return nullptr;
  {
    std::lock_guard lk(s.mu);
    if (s.kept + n > kMostKept) return o;
    s.kept += n;
  }
  hand_out(s, *k, Py_NewRef(o));
  return o;
#endif
}

ClaimedBytes claim_result_bytes(std::size_t n) noexcept {
#ifndef Py_GIL_DISABLED
  if (n < kLeast || n > kMost) return {};
  State* s = claimable_state();
  if (s == nullptr) return {};
  std::lock_guard lk(s->mu);
  for (std::size_t i = 0; i < kKinds; ++i) {
    if (s->kinds[i].size != n) continue;
    ClaimedBytes c = claim_from(*s, i);
    if (!c) s->claim_missed.store(true, std::memory_order_relaxed);
    return c;
  }
#endif
  (void)n;
  return {};
}

PyObject* ClaimedBytes::take() noexcept {
  PyObject* o = std::exchange(object_, nullptr);
  reset_hash(o);
  State& s = *claimable_state();  // the claim's: a claim is taken in the process that made it
  Kind& k = s.kinds[kind_];
  {
    std::lock_guard lk(s.mu);
    --k.claimed;
  }
  ask(s, k);
  PyObject* result = Py_NewRef(o);
  hand_out(s, k, o);
  return result;
}

void ClaimedBytes::end() noexcept {
  PyObject* o = std::exchange(object_, nullptr);
  if (o == nullptr || !of_this_process()) return;  // a parent's claim: its memory is left alone
  State* s = claimable_state();
  if (s == nullptr) return;
  std::lock_guard lk(s->mu);
  Kind& k = s->kinds[kind_];
  --k.claimed;
  try {
    k.free.push_back(o);
  } catch (...) {
    // Out of memory: the object is left to itself (freeing it takes the interpreter lock).
  }
}

void refresh_result_bytes(bool all) noexcept {
#ifndef Py_GIL_DISABLED
  State* set = current_state();
  if (set == nullptr || set->kept == 0) return;  // nothing held
  State& s = *set;
  all = s.claim_missed.exchange(false, std::memory_order_relaxed) || all;
  for (Kind& k : s.kinds) {
    if (k.out.empty()) continue;
    if (all)
      settle(s, k, 0);
    else
      settle_latest(s, k);
  }
#else
  (void)all;
#endif
}

void note_large_read(std::int64_t offset, std::int64_t length) noexcept {
#ifndef Py_GIL_DISABLED
  if (g_lender == nullptr || offset < 0 || length < static_cast<std::int64_t>(kLeastLent) ||
      length > static_cast<std::int64_t>(kMost))
    return;
  const auto n = static_cast<std::size_t>(length);
  const auto phase = static_cast<std::uint64_t>(offset) % n;
  State* set = current_state();
  if (set == nullptr) return;
  State& s = *set;
  Kind* k = kind_for(s, n);
  if (k == nullptr) return;
  ask(s, *k);
  k->repeats = phase == k->phase ? std::min(k->repeats + 1, 2) : 1;
  std::size_t make = 0;
  {
    std::lock_guard lk(s.mu);
    const bool was = k->lent;
    k->phase = phase;
    // A read at another place stops the lending; reads at the start (the whole of most small
    // objects) never start it.
    if (k->repeats < 2)
      k->lent = false;
    else if (offset > 0)
      k->lent = true;
    // A reader's ranges arrive in parallel and wait to be read (some 150 MiB of them with the
    // default read-ahead): the engine wants that many at once, and every one it does not find
    // is a buffer of its own whose read copies. As many are made as it missed since, when none
    // is free now, and a batch when the lending starts (made objects cost no memory until the
    // engine fills them: a mapping each).
    if (k->lent && k->free.empty()) {
      make = std::exchange(k->missed, 0);
      if (!was) make = std::max(make, kFirstMade / n);
      const std::size_t room = kMostKept - std::min(kMostKept, s.kept);
      make = std::min(make, room / n);
      s.kept += make * n;
    }
  }
  for (; make > 0; --make) {
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (o == nullptr) {
      PyErr_Clear();  // nothing to lend: reads copy as they would anyway
      break;
    }
    std::lock_guard lk(s.mu);
    try {
      k->free.push_back(o);
    } catch (...) {
      Py_DECREF(o);
      break;
    }
  }
  std::lock_guard lk(s.mu);
  s.kept -= make * n;  // those not made
#else
  (void)offset;
  (void)length;
#endif
}

PyObject* take_lent_result(qel_platform::Bytes& piece) noexcept {
  auto* lent = dynamic_cast<LentResult*>(piece.lent_whole());
  if (lent == nullptr || !lent->claim || !lent->claim.of_this_process()) return nullptr;
  PyObject* o = lent->claim.take();
  piece = qel_platform::Bytes();  // the storage goes; its claim was taken
  return o;
}

void install_result_lender() noexcept {
#ifndef Py_GIL_DISABLED
  if (g_lender != nullptr) return;
  g_state.store(new (std::nothrow) State(qel_platform::fork_generation()));
  if (g_state.load() == nullptr) return;
  g_lender = new (std::nothrow) ResultLender();
  if (g_lender != nullptr) qel_platform::set_body_buffer_lender(g_lender);
#endif
}

void count_client(bool open) noexcept {
#ifndef Py_GIL_DISABLED
  State* set = current_state();
  if (set == nullptr) return;
  State& s = *set;
  s.clients += open ? 1 : -1;
  if (open || s.clients > 0) return;
  s.clients = 0;
  {
    std::lock_guard lk(s.mu);
    for (Kind& k : s.kinds) {
      empty_kind(s, k);
      k.lent = false;
    }
  }
#ifdef __GLIBC__
  malloc_trim(0);  // with the clients' engines gone, their freed buffers too
#endif
#else
  (void)open;
#endif
}

}  // namespace qelnativeclient
