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

using Clock = std::chrono::steady_clock;
constexpr std::size_t kLeast = 4 << 10, kMost = 8 << 20, kLeastLent = 256 << 10;  // sizes
constexpr std::size_t kObjects = 1024, kBytes = 1 << 30;  // the most a kind holds
constexpr std::size_t kFirstMade = 128 << 20;             // made as a kind starts to be lent
constexpr std::size_t kKinds = 8, kLook = 4;
constexpr Clock::duration kIdle = std::chrono::milliseconds(1500);

struct Kind {
  // Under the set's mutex.
  std::size_t size = 0;         // 0: unused
  std::vector<PyObject*> free;  // the warm ones last; free[0, cold) gave their pages back
  std::size_t cold = 0, claimed = 0;
  std::size_t missed = 0;   // lends that found none free since a read looked
  std::uint64_t phase = 0;  // the place of its reads modulo the size
  bool lent = false;
  Clock::time_point asked_after;  // its last read came after this tick
  // Lock holders only (`used` read by the engine too).
  std::vector<PyObject*> out;
  std::atomic<std::uint64_t> used{0};  // the turn of its last read
  std::atomic<bool> asked{false};      // any thread: a read since the last tick
  // The objects it may still take (mu held, and by lock holders).
  std::size_t room() const {
    const std::size_t held = free.size() + out.size() + claimed;
    return held >= std::min(kObjects, kBytes / size) ? 0 : std::min(kObjects, kBytes / size) - held;
  }
};

// One process's set; a forked child makes its own (current_state), leaving the parent's as it
// was: its mutex may be held by a thread that does not exist there.
struct State {
  explicit State(std::uint64_t g) : generation(g) {}
  const std::uint64_t generation;
  std::mutex mu;
  std::array<Kind, kKinds> kinds;
  Clock::time_point last_tick;  // mu
  std::atomic<bool> claim_missed{false};
  std::uint64_t turn = 0;  // lock holders, as the two below
  std::size_t last = 0;    // the kind found last
  int clients = 0;
};

std::atomic<State*> g_state{nullptr};
qel_platform::BodyBufferLender* g_lender = nullptr;  // never destroyed: the engine may ask it

std::size_t size_of(PyObject* o) { return static_cast<std::size_t>(PyBytes_GET_SIZE(o)); }
bool dropped(PyObject* o) { return Py_REFCNT(o) == 1; }  // held by the set alone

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

void drop_all(std::vector<PyObject*>& objects) {
  for (PyObject* o : objects) Py_DECREF(o);
  objects.clear();
}

// The set for a thread that may not hold the lock: none in a forked child until a lock holder
// made the child's.
State* claimable_state() noexcept {
  State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && s->generation == qel_platform::fork_generation() ? s : nullptr;
}

// The set (lock held). A forked child's first call makes it and drops what the inherited one
// holds but its claimed objects (all of it when a thread of the parent was changing it). None
// without memory, and none without an interpreter lock (a count of one proves nothing then).
State* current_state() noexcept {
#ifdef Py_GIL_DISABLED
  return nullptr;
#else
  State* s = g_state.load(std::memory_order_acquire);
  if (s != nullptr && s->generation == qel_platform::fork_generation()) return s;
  auto* fresh = new (std::nothrow) State(qel_platform::fork_generation());
  if (fresh != nullptr && s != nullptr && s->mu.try_lock()) {
    fresh->clients = s->clients;
    for (Kind& k : s->kinds) {
      for (PyObject* o : k.free) give_back_pages(o);  // the parent's pages, never written here
      drop_all(k.free);
      drop_all(k.out);
    }
  }
  if (fresh != nullptr) g_state.store(fresh, std::memory_order_release);
  return fresh;
#endif
}

// Moves the objects of `k`'s out list from `from` on that only the set holds to its free list.
void settle(State& s, Kind& k, std::size_t from) {
  std::unique_lock lk(s.mu, std::defer_lock);
  std::size_t j = from;
  for (std::size_t i = from; i < k.out.size(); ++i) {
    if (!dropped(k.out[i])) {
      k.out[j++] = k.out[i];
      continue;
    }
    if (!lk.owns_lock()) lk.lock();
    k.free.push_back(k.out[i]);  // within the room reserved: nothing allocated
  }
  k.out.resize(j);
}

PyObject* pop_free(Kind& k) {  // mu held
  if (k.free.empty()) return nullptr;
  PyObject* o = k.free.back();
  k.free.pop_back();
  k.cold = std::min(k.cold, k.free.size());
  return o;
}

// Lets go of what `k` holds but its claimed objects (lock and mu held).
void empty_kind(Kind& k) {
  for (PyObject* o : k.free) give_back_pages(o);
  for (PyObject* o : k.out)
    if (dropped(o)) give_back_pages(o);  // freed just below: the heap may keep its pages
  drop_all(k.free);
  drop_all(k.out);
  k.cold = 0;
  k.lent = false;
}

// The kind of `n` bytes, asked for by a read (lock held): a new size takes an unused kind or the
// one read least recently that has no object claimed (its objects go). None when there is none.
Kind* kind_for(State& s, std::size_t n) {
  Kind* k = s.kinds[s.last].size == n ? &s.kinds[s.last] : nullptr;
  for (std::size_t i = 0; k == nullptr && i < kKinds; ++i)
    if (s.kinds[i].size == n) k = &s.kinds[s.last = i];
  if (k == nullptr) {
    std::lock_guard lk(s.mu);
    for (Kind& c : s.kinds)
      if ((c.size == 0 || c.claimed == 0) &&
          (k == nullptr || c.size == 0 || (k->size != 0 && c.used < k->used)))
        k = &c;
    if (k == nullptr) return nullptr;
    try {
      k->free.reserve(kObjects);  // no push onto them allocates (some run without the lock)
      k->out.reserve(kObjects);
    } catch (...) {
      return nullptr;
    }
    empty_kind(*k);
    k->size = n;
    k->phase = k->missed = 0;
    k->asked_after = s.last_tick;
    s.last = static_cast<std::size_t>(k - s.kinds.data());
  }
  k->asked.store(true, std::memory_order_relaxed);
  k->used.store(++s.turn, std::memory_order_relaxed);
  return k;
}

// Puts `o`, handed out, in `k`'s out list (lock held); when the kind holds its most, the set
// lets go of it (its holder keeps it).
void hand_out(State& s, Kind& k, PyObject* o) {
  if (k.room() == 0) settle(s, k, 0);
  std::lock_guard lk(s.mu);
  if (k.room() > 0)
    k.out.push_back(o);
  else
    Py_DECREF(o);
}

// A claimed object lent to the engine as a body buffer: the claim ends when the engine and every
// view of the bytes let go, unless a read took the object.
struct LentResult final : qel_platform::LentStorage {
  explicit LentResult(ClaimedBytes c) : claim(std::move(c)) {
    data = claim.data();
    capacity = claim.size();
  }
  ClaimedBytes claim;
};

ClaimedBytes claim(State& s, Kind& k) {  // mu held
  PyObject* o = pop_free(k);
  if (o == nullptr) return {};
  ++k.claimed;
  return ClaimedBytes(o, static_cast<std::size_t>(&k - s.kinds.data()));
}

class ResultLender final : public qel_platform::BodyBufferLender {
 public:
  std::unique_ptr<qel_platform::LentStorage> lend(std::uint64_t at, std::uint64_t left,
                                                  std::uint64_t& next) noexcept override {
    next = 0;
    State* s = claimable_state();
    if (s == nullptr) return nullptr;
    ClaimedBytes c;
    {
      std::lock_guard lk(s->mu);
      // The lent kind whose next place comes first, the one read most recently first.
      Kind* pick = nullptr;
      std::uint64_t distance = 0;
      for (Kind& k : s->kinds) {
        if (!k.lent || k.size > left) continue;
        const std::uint64_t d = (k.phase + k.size - at % k.size) % k.size;
        if (pick == nullptr || d < distance || (d == distance && k.used > pick->used)) {
          pick = &k;
          distance = d;
        }
      }
      if (pick == nullptr || distance != 0) {
        if (pick != nullptr && distance + pick->size <= left) next = distance;
        return nullptr;
      }
      if (!(c = claim(*s, *pick))) {
        ++pick->missed;
        s->claim_missed.store(true, std::memory_order_relaxed);
        next = pick->size;
        return nullptr;
      }
    }
    try {
      return std::make_unique<LentResult>(std::move(c));
    } catch (...) {
      return nullptr;  // the claim ends with `c`
    }
  }

  // A kind no read asked for in about two seconds stops being lent; its free objects give their
  // pages back.
  void tick() noexcept override {
    State* s = claimable_state();
    if (s == nullptr) return;
    const auto now = Clock::now();
    std::lock_guard lk(s->mu);
    auto before = std::exchange(s->last_tick, now);
    if (before == Clock::time_point()) before = now;
    for (Kind& k : s->kinds) {
      if (k.asked.exchange(false, std::memory_order_relaxed)) k.asked_after = before;
      if (k.size == 0 || now - k.asked_after < kIdle) continue;
      k.lent = false;
      for (; k.cold < k.free.size(); ++k.cold) give_back_pages(k.free[k.cold]);
    }
  }
};

}  // namespace

PyObject* new_result_bytes(std::size_t n) {
  auto fresh = [n] { return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)); };
  State* s = n >= kLeast && n <= kMost ? current_state() : nullptr;
  Kind* k = s != nullptr ? kind_for(*s, n) : nullptr;
  if (k == nullptr) return fresh();
  settle(*s, *k, k->out.size() > kLook ? k->out.size() - kLook : 0);
  PyObject* o;
  {
    std::lock_guard lk(s->mu);
    o = pop_free(*k);
  }
  if (o == nullptr && (o = fresh()) == nullptr) return nullptr;
  hand_out(*s, *k, Py_NewRef(o));  // unless the kind holds its most
  return reset_hash(o);
}

ClaimedBytes claim_result_bytes(std::size_t n) noexcept {
  State* s = n >= kLeast && n <= kMost ? claimable_state() : nullptr;
  if (s == nullptr) return {};
  std::lock_guard lk(s->mu);
  for (Kind& k : s->kinds) {
    if (k.size != n) continue;
    ClaimedBytes c = claim(*s, k);
    if (!c) s->claim_missed.store(true, std::memory_order_relaxed);
    return c;
  }
  return {};
}

PyObject* ClaimedBytes::take() noexcept {
  PyObject* o = reset_hash(std::exchange(object_, nullptr));
  State& s = *claimable_state();  // the claim's: it is taken in the process that made it
  Kind& k = s.kinds[kind_];
  {
    std::lock_guard lk(s.mu);
    --k.claimed;
  }
  k.asked.store(true, std::memory_order_relaxed);
  hand_out(s, k, Py_NewRef(o));
  return o;  // the set's reference went to the out list, the new one is the caller's
}

void ClaimedBytes::end() noexcept {
  PyObject* o = std::exchange(object_, nullptr);
  State* s = o != nullptr && of_this_process() ? claimable_state() : nullptr;
  if (s == nullptr) return;  // a parent's claim: its memory is left alone
  std::lock_guard lk(s->mu);
  --s->kinds[kind_].claimed;
  s->kinds[kind_].free.push_back(o);
}

void refresh_result_bytes(bool all) noexcept {
  State* s = current_state();
  if (s == nullptr) return;
  all = s->claim_missed.exchange(false, std::memory_order_relaxed) || all;
  for (Kind& k : s->kinds) settle(*s, k, all || k.out.size() <= kLook ? 0 : k.out.size() - kLook);
}

void note_large_read(std::int64_t offset, std::int64_t length) noexcept {
  const auto n = static_cast<std::size_t>(length);
  if (g_lender == nullptr || offset < 0 || n < kLeastLent || n > kMost) return;
  const auto phase = static_cast<std::uint64_t>(offset) % n;
  State* s = current_state();
  Kind* k = s != nullptr ? kind_for(*s, n) : nullptr;
  if (k == nullptr) return;
  std::size_t make = 0;
  {
    std::lock_guard lk(s->mu);
    const bool was = k->lent;
    // A read at another place stops the lending; one at the start (the whole of most small
    // objects) never starts it.
    k->lent = phase == std::exchange(k->phase, phase) && (was || offset > 0);
    // A reader's ranges arrive in parallel and wait to be read (some 150 MiB of them with the
    // default read-ahead): the engine wants that many at once, and each it does not find is a
    // buffer of its own whose read copies. As many are made as it missed, when none is free,
    // and a batch as the lending starts (an object costs a mapping until the engine fills it).
    if (k->lent && k->free.empty())
      make = std::min(k->room(), std::max(std::exchange(k->missed, 0), was ? 0 : kFirstMade / n));
  }
  for (; make > 0; --make) {
    PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (o == nullptr) {
      PyErr_Clear();  // reads copy as they would anyway
      break;
    }
    std::lock_guard lk(s->mu);
    k->free.push_back(o);
  }
}

PyObject* take_lent_result(qel_platform::Bytes& piece) noexcept {
  auto* lent = dynamic_cast<LentResult*>(piece.lent_whole());
  if (lent == nullptr || !lent->claim || !lent->claim.of_this_process()) return nullptr;
  PyObject* o = lent->claim.take();
  piece = qel_platform::Bytes();  // the storage goes; its claim was taken
  return o;
}

void install_result_lender() noexcept {
  if (g_lender != nullptr || current_state() == nullptr) return;
  g_lender = new (std::nothrow) ResultLender();
  if (g_lender != nullptr) qel_platform::set_body_buffer_lender(g_lender);
}

void count_client(bool open) noexcept {
  State* s = current_state();
  if (s == nullptr || (s->clients += open ? 1 : -1) > 0 || open) return;
  s->clients = 0;
  {
    std::lock_guard lk(s->mu);
    for (Kind& k : s->kinds) empty_kind(k);
  }
#ifdef __GLIBC__
  malloc_trim(0);  // the closed clients' engines freed their buffers too
#endif
}

}  // namespace qelnativeclient
