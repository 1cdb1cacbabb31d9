// The set of read results (the rules are in result_set.hpp).
#include "result_set.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <vector>

#include "qel_platform/http.hpp"

namespace qelnativeclient {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kLeast = 4 << 10, kMost = 8 << 20;  // the sizes kept
constexpr std::size_t kObjects = 1024, kBytes = 1 << 30;  // the most a kind holds
constexpr std::size_t kFirstMade = 128 << 20;             // made as a kind starts to be lent
constexpr std::size_t kLook = 4;                          // the latest handed out a read looks at
constexpr std::size_t kWaiting = 32;  // objects kept waiting for their other part
constexpr Clock::duration kIdle = qel_platform::kIdleMemoryGrace;

struct Kind {
  Kind() {
    free.reserve(kObjects);  // no push onto them allocates (some run without the lock)
    out.reserve(kObjects);
  }
  // Under the set's mutex.
  std::size_t size = 0;         // 0: unused
  std::vector<PyObject*> free;  // the warm ones last; free[0, cold) gave their pages back
  std::size_t cold = 0, claimed = 0;
  std::size_t missed = 0;   // lends that found none free since a read made objects
  std::uint64_t phase = 0;  // the place of its reads modulo the size
  bool lent = false;
  // Under the set's mutex too: the give-back looks at it from the engine's threads.
  std::vector<PyObject*> out;
  std::atomic<Clock::time_point> used{};  // when a read asked for it last (read by the engine)
};

// A claim lent in two parts (the end of one body, the start of the next), shared by the parts:
// it ends with the last of them.
struct PartClaim {
  ClaimedBytes claim;
};

// An object one part of which is lent, the other waiting for a body at its place.
struct Waiting {
  std::uint64_t place = 0;          // of the object's first byte in the resource
  std::size_t size = 0, split = 0;  // its kind; the bytes of its first part
  bool second = false;              // the part that waits: the second (else the first)
  std::weak_ptr<PartClaim> claim;
};

// One process's set; a forked child makes its own (current_state), leaving the parent's as it
// was: its mutex may be held by a thread that does not exist there.
struct State {
  const std::uint64_t generation;
  std::mutex mu;
  std::array<Kind, 8> kinds;
  std::atomic<bool> claim_missed{false};
  std::array<Waiting, kWaiting> waiting;  // under mu
  std::size_t next_waiting = 0;           // the slot taken when none is free
};

// A part of a claimed object lent to the engine: `data`, `capacity` within the object.
struct ResultPart final : qel_platform::LentStorage {
  std::shared_ptr<PartClaim> whole;
};

std::atomic<State*> g_state{nullptr};
qel_platform::BodyBufferLender* g_lender = nullptr;  // never destroyed: the engine may ask it

std::size_t size_of(PyObject* o) { return static_cast<std::size_t>(PyBytes_GET_SIZE(o)); }
// Held by the set alone. Also asked without the interpreter lock (by the give-back, mu held): an
// object only the set holds stays so until the set hands it out again, which takes mu, and a
// count read as it drops to one merely waits for the next look.
bool dropped(PyObject* o) {
#ifdef Py_GIL_DISABLED
  return Py_REFCNT(o) == 1;  // the set is never used there (current_state)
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
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(PyBytes_AS_STRING(o));
  const std::uintptr_t begin = (at + page - 1) / page * page, end = (at + size_of(o)) / page * page;
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The objects `k` may still take (mu held, and by lock holders).
std::size_t room(const Kind& k) {
  const std::size_t most = std::min(kObjects, kBytes / k.size);
  return most - std::min(most, k.free.size() + k.out.size() + k.claimed);
}

// Lets go of what `k` holds but its claimed objects, their pages first (the heap may keep the
// pages of what it frees). Lock and mu held.
void empty_kind(Kind& k) {
  for (std::vector<PyObject*>* list : {&k.free, &k.out}) {
    for (PyObject* o : *list) {
      if (dropped(o)) give_back_pages(o);
      Py_DECREF(o);
    }
    list->clear();
  }
  k.cold = k.missed = k.phase = 0;
  k.lent = false;
}

// The set for threads without the lock: none in a forked child until a lock holder made its own.
State* claimable_state() noexcept {
  State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->generation == qel_platform::fork_generation() ? s : nullptr;
}

// The kind of `n` bytes, if any (mu or the lock held).
Kind* find(State& s, std::size_t n) {
  for (Kind& k : s.kinds)
    if (k.size == n) return &k;
  return nullptr;
}

// Frees the latest (or all) of `k`'s objects handed out that only the set holds (lock and mu
// held).
void settle(Kind& k, bool all) {
  auto freed = [&](PyObject* o) {
    if (!dropped(o)) return false;
    k.free.push_back(o);
    return true;
  };
  const std::size_t from = all || k.out.size() <= kLook ? 0 : k.out.size() - kLook;
  k.out.erase(std::remove_if(k.out.begin() + from, k.out.end(), freed), k.out.end());
}

// The kind of `n` bytes, asked for by a read (lock held): a new size takes the kind read least
// recently (an unused one first) that has no object claimed; its objects go. None when all have.
Kind* kind_for(State& s, std::size_t n) {
  Kind* k = find(s, n);
  if (k == nullptr) {
    std::lock_guard lk(s.mu);
    for (Kind& c : s.kinds)
      if (c.claimed == 0 && (k == nullptr || c.used.load() < k->used.load())) k = &c;
    if (k == nullptr) return nullptr;
    empty_kind(*k);
    k->size = n;
  }
  k->used.store(Clock::now(), std::memory_order_relaxed);
  return k;
}

PyObject* pop_free(Kind& k) {  // mu held: the warmest free object, if any
  if (k.free.empty()) return nullptr;
  PyObject* o = k.free.back();
  k.free.pop_back();
  k.cold = std::min(k.cold, k.free.size());
  return o;
}

// A free object of `k` claimed (mu held); none when there is none (the next read then looks at
// all those handed out) or no memory for the claim.
ClaimedBytes claim(State& s, Kind& k) {
  ClaimedBytes c(k.free.empty() ? nullptr : new (std::nothrow) ClaimedResult(k.free.back()));
  if (!c) {
    s.claim_missed.store(true, std::memory_order_relaxed);
    return c;
  }
  pop_free(k);
  ++k.claimed;
  return c;
}

// Ends a claim not ended yet and made in this process (a parent's is left alone; else null): its
// object, taken by a read, goes to the out list (lock held), else back to the free list.
PyObject* end_claim(ClaimedResult& c, bool taken) {
  State* s = claimable_state();
  if (s == nullptr || c.object == nullptr || c.generation != s->generation) return nullptr;
  PyObject* o = std::exchange(c.object, nullptr);
  std::lock_guard lk(s->mu);
  Kind& k = *find(*s, size_of(o));  // a kind keeps its size while it has claims
  --k.claimed;
  (taken ? k.out : k.free).push_back(o);
  if (taken) k.used.store(Clock::now(), std::memory_order_relaxed);
  return o;
}

// Part `second` of an object of `k` at `place` split after `split` bytes: of the object waiting
// for it, else of a free one claimed, which then waits for its other part; none when none is
// free (mu held). No claim ends here (its destruction takes mu): the one taken from the table
// has its other part lent, and one made here goes out with its part.
std::unique_ptr<ResultPart> lend_part(State& s, Kind& k, std::uint64_t place, std::size_t split,
                                      bool second) noexcept {
  std::unique_ptr<ResultPart> part(new (std::nothrow) ResultPart());
  if (!part) return nullptr;
  for (Waiting& w : s.waiting) {
    if (w.place != place || w.size != k.size || w.split != split || w.second != second) continue;
    part->whole = w.claim.lock();
    w = Waiting{};
    if (part->whole) break;
  }
  if (!part->whole) {
    try {
      part->whole = std::make_shared<PartClaim>();
    } catch (...) {
      return nullptr;
    }
    if (!(part->whole->claim = claim(s, k))) return nullptr;
    Waiting* slot = nullptr;
    for (Waiting& w : s.waiting)
      if (w.claim.expired()) slot = &w;
    if (slot == nullptr) slot = &s.waiting[s.next_waiting++ % kWaiting];
    *slot = Waiting{place, k.size, split, !second, part->whole};
  }
  const std::size_t from = second ? split : 0;
  part->data = part->whole->claim->data + from;
  part->capacity = (second ? k.size : split) - from;
  return part;
}

struct ResultLender final : qel_platform::BodyBufferLender {
  std::unique_ptr<qel_platform::LentStorage> lend(std::uint64_t at, std::uint64_t left, bool first,
                                                  std::uint64_t read_length,
                                                  std::uint64_t& next) noexcept override {
    next = 0;
    State* s = claimable_state();
    if (s == nullptr) return nullptr;
    std::lock_guard lk(s->mu);
    // A body whose request names the length of its stream's reads goes to the kind of that
    // length when it is lent, whatever other streams read meanwhile. Otherwise a body's first
    // buffer goes to the kind read most recently whose next place lies inside the body: the
    // stream that asked for the body reads while its bodies arrive, and another kind stays lent
    // for a second after its last read, its places maybe nearer (a stream of 1 MiB reads before
    // one of the default length: the bodies of the second would fill 1 MiB objects, and most of
    // its reads be copied). Any later buffer goes to the kind whose next place comes first, the
    // one read most recently first: the one whose objects the body fills already, whose next
    // place is where the last one ended.
    Kind* pick = nullptr;
    Kind* recent = nullptr;
    Kind* named = nullptr;
    std::uint64_t distance = 0, recent_distance = 0, named_distance = 0;
    for (Kind& k : s->kinds) {
      if (!k.lent) continue;
      const std::uint64_t d = (k.phase + k.size - at % k.size) % k.size;
      if (k.size == read_length) {
        named = &k;
        named_distance = d;
      }
      const Clock::time_point used = k.used.load();
      if (pick == nullptr || d < distance || (d == distance && used > pick->used.load())) {
        pick = &k;
        distance = d;
      }
      if (first && d < left && (recent == nullptr || used > recent->used.load())) {
        recent = &k;
        recent_distance = d;
      }
    }
    if (named != nullptr) {
      pick = named;
      distance = named_distance;
    } else if (recent != nullptr) {
      pick = recent;
      distance = recent_distance;
    }
    if (pick == nullptr) return nullptr;
    Kind& k = *pick;
    if (distance == 0 && k.size <= left) {
      if (ClaimedBytes c = claim(*s, k)) return c;
      ++k.missed;
      next = k.size;  // the engine's own buffer ends where the kind's next one starts
      return nullptr;
    }
    // The body ends inside an object (its first part), or starts inside one (its second part):
    // the body before or after fills the rest.
    const std::size_t split = distance == 0 ? left : k.size - distance;
    const bool ends_inside = distance == 0,
               starts_inside = first && distance != 0 && distance <= left && split <= at;
    if (ends_inside || starts_inside) {
      if (auto part = lend_part(*s, k, at - (ends_inside ? 0 : split), split, starts_inside))
        return part;
      ++k.missed;
    }
    if (distance < left) next = distance;
    return nullptr;
  }

  // A kind not read for a while stops being lent; its free objects, and those handed out that
  // their holders dropped since (after the last read of their stream, as a caller that keeps
  // the results of a read to its end and lets go of them later does), give their pages back.
  // The latter go to the cold end of the free list.
  void give_back_idle() noexcept override {
    State* s = claimable_state();
    if (s == nullptr) return;
    std::lock_guard lk(s->mu);
    const Clock::time_point now = Clock::now();
    for (Kind& k : s->kinds) {
      if (k.size == 0 || now - k.used.load(std::memory_order_relaxed) < kIdle) continue;
      k.lent = false;
      for (; k.cold < k.free.size(); ++k.cold) give_back_pages(k.free[k.cold]);
      auto gone = std::stable_partition(k.out.begin(), k.out.end(),
                                        [](PyObject* o) { return !dropped(o); });
      for (auto it = gone; it != k.out.end(); ++it) give_back_pages(*it);
      k.free.insert(k.free.begin(), gone, k.out.end());
      k.cold += static_cast<std::size_t>(k.out.end() - gone);
      k.out.erase(gone, k.out.end());
    }
  }
};

// The set (lock held), the engine's lender from the first. A forked child's first call makes its
// own and lets go of what the inherited one holds but claims (unless a parent's thread held its
// mutex). None without memory, nor without an interpreter lock (a count of one proves nothing).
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
    for (Kind& k : inherited->kinds) empty_kind(k);  // the parent's pages, never written here
  if (g_lender == nullptr && (g_lender = new (std::nothrow) ResultLender()) != nullptr)
    qel_platform::set_body_buffer_lender(g_lender);
  return fresh;
#endif
}

}  // namespace

PyObject* new_result_bytes(std::size_t n) {
  State* s = n >= kLeast && n <= kMost ? current_state() : nullptr;
  Kind* k = s != nullptr ? kind_for(*s, n) : nullptr;
  PyObject* o = nullptr;
  bool keep = false;  // the set keeps the result too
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
  Kind* k = find(*s, n);
  return k != nullptr ? claim(*s, *k) : nullptr;
}

ClaimedResult* lent_result(std::span<const qel_platform::Bytes> views) noexcept {
  if (views.empty()) return nullptr;
  qel_platform::LentStorage* lent = views.front().lent_whole();
  if (views.size() == 1)
    if (auto* c = dynamic_cast<ClaimedResult*>(lent)) return c;
  // Parts: each view all of its part, one after another over the whole object.
  const PartClaim* whole = nullptr;
  const std::uint8_t* at = nullptr;
  for (const qel_platform::Bytes& v : views) {
    auto* p = dynamic_cast<ResultPart*>(v.lent_whole());
    if (p == nullptr) return nullptr;
    if (whole == nullptr) {
      whole = p->whole.get();
      at = whole->claim->data;
    }
    if (p->whole.get() != whole || p->data != at) return nullptr;
    at += p->capacity;
  }
  ClaimedResult& c = *whole->claim;
  return at == c.data + c.capacity ? &c : nullptr;
}

PyObject* take_claimed(ClaimedResult* claim) noexcept {
  PyObject* o = claim != nullptr ? end_claim(*claim, true) : nullptr;
  return o != nullptr ? Py_NewRef(reset_hash(o)) : nullptr;  // the set's went to the out list
}

void refresh_result_bytes(bool all) noexcept {
  State* s = current_state();
  if (s == nullptr) return;
  all = s->claim_missed.exchange(false, std::memory_order_relaxed) || all;
  std::lock_guard lk(s->mu);
  for (Kind& k : s->kinds) settle(k, all);
}

void note_large_read(std::int64_t offset, std::int64_t length) noexcept {
  const auto n = static_cast<std::size_t>(length);
  State* s = offset >= 0 && n >= kLeast && n <= kMost ? current_state() : nullptr;
  Kind* k = s != nullptr && g_lender != nullptr ? kind_for(*s, n) : nullptr;
  if (k == nullptr) return;
  const auto phase = static_cast<std::uint64_t>(offset) % n;
  std::lock_guard lk(s->mu);
  const bool was = k->lent;
  // A read at another place stops the lending; one at the start (the whole of most small objects)
  // never starts it.
  k->lent = phase == std::exchange(k->phase, phase) && (was || offset > 0);
  // The engine wants objects for all the ranges a reader has in flight (some 150 MiB with the
  // default read-ahead), and a body it finds none for is copied when read: as many are made as it
  // missed, when none is free, and a batch as the lending starts (a mapping until filled).
  if (!k->lent || !k->free.empty()) return;
  auto make = std::min(room(*k), std::max(std::exchange(k->missed, 0), was ? 0 : kFirstMade / n));
  for (PyObject* o; make > 0 && (o = PyBytes_FromStringAndSize(nullptr, length)) != nullptr; --make)
    k->free.push_back(o);
  if (make > 0) PyErr_Clear();  // no memory: reads copy as they would anyway
}

void count_client(bool open) noexcept {
  static int clients = 0;  // lock holders; a forked child has the parent's
  State* s = (clients += open ? 1 : -1) > 0 || open ? nullptr : current_state();
  if (s == nullptr) return;
  std::lock_guard lk(s->mu);
  for (Kind& k : s->kinds) empty_kind(k);
  qel_platform::give_back_idle_memory();  // the closed clients' engines freed their buffers too
}

}  // namespace qelnativeclient
