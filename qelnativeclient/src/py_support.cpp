#include "py_support.hpp"

#include <cstring>
#include <deque>
#include <string>

#include "qel_platform/http.hpp"

namespace qelnativeclient {

namespace {

// Strings and tables that type objects point into; kept for the life of the process.
std::deque<std::string>& string_store() {
  static auto* store = new std::deque<std::string>();
  return *store;
}

const char* keep(std::string s) {
  auto& store = string_store();
  store.push_back(std::move(s));
  return store.back().c_str();
}

PyObject* panic_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("qelnativeclient.PanicException", PyExc_BaseException, nullptr);
  }
  return type;
}

bool set_type_error(std::string text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

}  // namespace

// ---------------------------------------------------------------- interpreter lock

bool interpreter_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// ---------------------------------------------------------------- borrows

SharedBorrow::SharedBorrow(BorrowFlag& f) noexcept : flag_(f), ok_(f.try_shared()) {
  if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) noexcept : flag_(f), ok_(f.try_exclusive()) {
  if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

// ---------------------------------------------------------------- types

const char* intern_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  std::string s;
  s.append(name).append(signature).append("\n--\n\n").append(doc);
  return keep(std::move(s));
}

PyObject* refuse_construction(PyTypeObject* type, PyObject*, PyObject*) {
  const char* name = type->tp_name;
  if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
  std::string text = "No constructor defined for ";
  text.append(name);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

PyTypeObject* build_type(ClassSpec class_spec) {
  const char* full_name = keep(std::string("qelnativeclient.") + class_spec.name);
  auto* methods = new std::vector<PyMethodDef>(std::move(class_spec.methods));
  methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  auto* getset = new std::vector<PyGetSetDef>(std::move(class_spec.getset));
  getset->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

  auto* slots = new std::vector<PyType_Slot>();
  slots->push_back({Py_tp_new, reinterpret_cast<void*>(class_spec.tp_new ? class_spec.tp_new
                                                                         : refuse_construction)});
  slots->push_back({Py_tp_dealloc, reinterpret_cast<void*>(class_spec.dealloc)});
  slots->push_back({Py_tp_methods, methods->data()});
  slots->push_back({Py_tp_getset, getset->data()});
  if (class_spec.doc != nullptr || class_spec.signature != nullptr) {
    const char* doc = class_spec.signature != nullptr
                          ? intern_doc(class_spec.name, class_spec.signature,
                                       class_spec.doc ? class_spec.doc : "")
                          : keep(class_spec.doc);
    slots->push_back({Py_tp_doc, const_cast<char*>(doc)});
  }
  for (const auto& s : class_spec.extra_slots) slots->push_back(s);
  slots->push_back({0, nullptr});

  auto* type_spec = new PyType_Spec{full_name, class_spec.basicsize, 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots->data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_spec));
}

// ---------------------------------------------------------------- arguments

namespace {

int find_name(const ArgSpec& arg_spec, PyObject* key) {
  for (std::size_t i = 0; i < arg_spec.names.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(key, arg_spec.names[i]) == 0) return static_cast<int>(i);
  }
  return -1;
}

bool check_positional(const ArgSpec& arg_spec, Py_ssize_t nargs) {
  if (static_cast<std::size_t>(nargs) <= arg_spec.names.size()) return true;
  return set_type_error(std::string(arg_spec.fname) + "() takes at most " +
                        std::to_string(arg_spec.names.size()) + " positional arguments (" +
                        std::to_string(nargs) + " given)");
}

bool place_keyword(const ArgSpec& arg_spec, PyObject* key, PyObject* value, PyObject** out) {
  int i = PyUnicode_Check(key) ? find_name(arg_spec, key) : -1;
  if (i < 0) {
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", arg_spec.fname,
                 key);
    return false;
  }
  if (out[i] != nullptr) {
    PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", arg_spec.fname,
                 arg_spec.names[i]);
    return false;
  }
  out[i] = value;
  return true;
}

bool check_required(const ArgSpec& arg_spec, PyObject** out) {
  for (std::size_t i = 0; i < arg_spec.required; ++i) {
    if (out[i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'",
                   arg_spec.fname, arg_spec.names[i]);
      return false;
    }
  }
  return true;
}

}  // namespace

bool parse_fastcall(const ArgSpec& arg_spec, PyObject* const* args, Py_ssize_t nargsf,
                    PyObject* kwnames, PyObject** out) {
  Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  for (std::size_t i = 0; i < arg_spec.names.size(); ++i) out[i] = nullptr;
  if (!check_positional(arg_spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!place_keyword(arg_spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out))
        return false;
    }
  }
  return check_required(arg_spec, out);
}

bool parse_tuple_dict(const ArgSpec& arg_spec, PyObject* args, PyObject* kwargs, PyObject** out) {
  for (std::size_t i = 0; i < arg_spec.names.size(); ++i) out[i] = nullptr;
  Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
  if (!check_positional(arg_spec, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!place_keyword(arg_spec, key, value, out)) return false;
    }
  }
  return check_required(arg_spec, out);
}

void raise_arg_type_error(const char* name, std::string_view text) {
  std::string msg = "argument '";
  msg.append(name).append("': ").append(text);
  PyErr_SetString(PyExc_TypeError, msg.c_str());
}

void prefix_pending_error(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  PyObject* text = value ? PyObject_Str(value) : nullptr;
  PyObject* message = text ? PyUnicode_FromFormat("argument '%s': %U", name, text) : nullptr;
  // Made here rather than left to PyErr_Format: an exception whose constructor takes more than
  // one message (UnicodeEncodeError takes five) cannot be rebuilt from a text.
  PyObject* prefixed = message ? PyObject_CallOneArg(type, message) : nullptr;
  Py_XDECREF(text);
  Py_XDECREF(message);
  if (prefixed == nullptr) {
    PyErr_Clear();
    // The interpreter's own exception goes through, with a note naming the argument.
    if (value != nullptr) {
      PyRef note = PyRef::steal(PyUnicode_FromFormat("argument '%s'", name));
      PyRef added =
          PyRef::steal(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
      if (!added) PyErr_Clear();
    }
    PyErr_Restore(type, value, tb);
    return;
  }
  PyErr_SetObject(type, prefixed);
  Py_DECREF(prefixed);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
}

bool conv_str(PyObject* o, const char* name, std::string& out) {
  if (o == nullptr || !PyUnicode_Check(o)) {
    raise_arg_type_error(name, std::string("'") + Py_TYPE(o ? o : Py_None)->tp_name +
                                   "' object cannot be converted to 'str'");
    return false;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (p == nullptr) {
    prefix_pending_error(name);
    return false;
  }
  out.assign(p, static_cast<std::size_t>(n));
  return true;
}

bool conv_opt_str(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  std::string s;
  if (!conv_str(o, name, s)) return false;
  out = std::move(s);
  return true;
}

bool conv_i64(PyObject* o, const char* name, std::int64_t& out) {
  // A plain int (nearly every call) is its own index: no new reference is taken for it.
  PyRef index;
  if (!PyLong_CheckExact(o)) {
    index = PyRef::steal(PyNumber_Index(o));
    if (!index) {
      prefix_pending_error(name);
      return false;
    }
    o = index.get();
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow != 0) {
    PyErr_Format(PyExc_OverflowError,
                 "argument '%s': Python int too large to convert to a signed 64-bit integer", name);
    return false;
  }
  if (v == -1 && PyErr_Occurred()) {
    prefix_pending_error(name);
    return false;
  }
  out = static_cast<std::int64_t>(v);
  return true;
}

bool conv_opt_i64(PyObject* o, const char* name, std::optional<std::int64_t>& out) {
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  std::int64_t v = 0;
  if (!conv_i64(o, name, v)) return false;
  out = v;
  return true;
}

bool conv_u64(PyObject* o, const char* name, std::uint64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) {
    prefix_pending_error(name);
    return false;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    prefix_pending_error(name);
    return false;
  }
  out = static_cast<std::uint64_t>(v);
  return true;
}

bool conv_opt_u64(PyObject* o, const char* name, std::optional<std::uint64_t>& out) {
  if (o == nullptr || o == Py_None) {
    out.reset();
    return true;
  }
  std::uint64_t v = 0;
  if (!conv_u64(o, name, v)) return false;
  out = v;
  return true;
}

bool conv_bool(PyObject* o, const char* name, bool& out) {
  if (o == Py_True || o == Py_False) {
    out = (o == Py_True);
    return true;
  }
  const char* tn = Py_TYPE(o)->tp_name;
  if (std::strcmp(tn, "numpy.bool") == 0 || std::strcmp(tn, "numpy.bool_") == 0) {
    int t = PyObject_IsTrue(o);
    if (t < 0) {
      prefix_pending_error(name);
      return false;
    }
    out = t != 0;
    return true;
  }
  raise_arg_type_error(name, std::string("'") + tn + "' object cannot be converted to 'bool'");
  return false;
}

bool conv_bytes(PyObject* o, const char* name, std::string_view& out) {
  if (!PyBytes_Check(o)) {
    raise_arg_type_error(
        name, std::string("'") + Py_TYPE(o)->tp_name + "' object cannot be converted to 'bytes'");
    return false;
  }
  out = std::string_view(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  return true;
}

bool conv_str_list(PyObject* o, const char* name, std::vector<std::string>& out) {
  if (PyUnicode_Check(o)) {
    raise_arg_type_error(name, "a str cannot be taken as a list of str");
    return false;
  }
  PyRef seq = PyRef::steal(PySequence_Fast(o, "expected a sequence"));
  if (!seq) {
    prefix_pending_error(name);
    return false;
  }
  Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  out.clear();
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string s;
    if (!conv_str(PySequence_Fast_GET_ITEM(seq.get(), i), name, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// ---------------------------------------------------------------- values

PyObject* to_py_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* to_py_opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_py_str(*s);
}

PyObject* tuple_steal(std::initializer_list<PyObject*> items) {
  bool ok = true;
  for (PyObject* o : items) ok = ok && o != nullptr;
  PyObject* t = ok ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  if (t == nullptr) {
    for (PyObject* o : items) Py_XDECREF(o);
    return nullptr;
  }
  Py_ssize_t i = 0;
  for (PyObject* o : items) PyTuple_SET_ITEM(t, i++, o);
  return t;
}

namespace {

// Recent results of new_result_bytes (strong references, written under the interpreter lock),
// with the state of each slot: what the lock holders decide on, or free (every holder had dropped
// it when the lock holders last looked: a thread without the lock may claim it), or claimed (a
// thread is writing into it; no one else may see it). The lock holders write a slot only in the
// first state and take it from free with a compare-and-swap; a claim takes it from free the same
// way, and only then reads the slot.
struct ResultBytes {
  static constexpr std::size_t kSlots = 256;
  static constexpr std::size_t kMinSize = 4 << 10;
  static constexpr std::size_t kMaxSize = 2 << 20;
  static constexpr std::size_t kMaxTotal = 256 << 20;  // what dropped results may keep mapped
  enum : std::uint8_t { kHeld, kFree, kClaimed };
  PyObject* slot[kSlots] = {};
  // The size of each slot's object, so that a walk over the set reads objects (each on a line
  // of its own, often just written by another core) only where the size matches.
  std::size_t size[kSlots] = {};
  std::atomic<std::uint8_t> state[kSlots] = {};
  // Set by a claim that found nothing free: the next refresh looks at the objects again.
  std::atomic<bool> claim_missed{true};
  std::size_t total = 0;
  std::size_t next = 0;  // the slot taken when none is empty or dropped
  // The process whose claims the states are (a forked child's are its parent's until a lock
  // holder forgets them): claims wait for it, so that none is made before the states are reset.
  std::atomic<std::uint64_t> generation{0};
  // The slots of the last two results handed out: a reader that keeps its last result while it
  // asks for the next finds the one before free, without a walk over the set.
  std::size_t recent[2] = {kSlots, kSlots};
  // The slots of the last results handed out, in turn (kSlots: none), until a refresh saw them
  // dropped: a reader drops its last result or two while it reads on, and the engine wants them
  // back at once, long before it would miss them.
  static constexpr std::size_t kTaken = 16;
  std::uint16_t taken[kTaken];
  std::size_t taken_at = 0;
  // Results still to be made for the engine to lend (lend_results_for).
  int lent_pending = 0;
  ResultBytes() { std::fill(std::begin(taken), std::end(taken), kSlots); }
};
ResultBytes g_results;

std::size_t bytes_size(PyObject* o) { return static_cast<std::size_t>(PyBytes_GET_SIZE(o)); }

// Held by the set alone: every other holder has let it go.
bool dropped(PyObject* o) { return Py_REFCNT(o) == 1; }

// Takes slot `i` for the lock holder (lock held): false while a claim has it.
bool hold(ResultBytes& r, std::size_t i) {
  std::uint8_t st = r.state[i].load(std::memory_order_acquire);
  if (st == ResultBytes::kHeld) return true;
  return st == ResultBytes::kFree &&
         r.state[i].compare_exchange_strong(st, ResultBytes::kHeld, std::memory_order_acquire);
}

void handed_out(ResultBytes& r, std::size_t i) {
  r.taken[r.taken_at++ % ResultBytes::kTaken] = static_cast<std::uint16_t>(i);
  if (r.recent[0] == i) return;
  r.recent[1] = r.recent[0];
  r.recent[0] = i;
}

// After a fork the threads that had claimed slots are gone: their claims end (lock held).
void forget_parent_claims(ResultBytes& r) {
  const std::uint64_t generation = qel_platform::fork_generation();
  if (r.generation.load(std::memory_order_relaxed) == generation) return;
  for (auto& st : r.state) st.store(ResultBytes::kHeld, std::memory_order_relaxed);
  r.generation.store(generation, std::memory_order_release);
}

}  // namespace

PyObject* new_result_bytes(std::size_t n) {
  auto fresh = [n] { return PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)); };
#ifdef Py_GIL_DISABLED
  return fresh();  // a count of one proves nothing without the lock
#else
  auto& r = g_results;
  if (n < ResultBytes::kMinSize || n > ResultBytes::kMaxSize) return fresh();
  forget_parent_claims(r);
  auto reuse = [&r](std::size_t i) {
    handed_out(r, i);
    PyObject* o = r.slot[i];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    reinterpret_cast<PyBytesObject*>(o)->ob_shash = -1;
#pragma GCC diagnostic pop
    return Py_NewRef(o);
  };
  const std::size_t before_last = r.recent[1];
  if (before_last < ResultBytes::kSlots && r.size[before_last] == n &&
      r.slot[before_last] != nullptr &&
      (r.state[before_last].load(std::memory_order_relaxed) == ResultBytes::kFree ||
       dropped(r.slot[before_last])) &&
      hold(r, before_last))
    return reuse(before_last);
  // One already marked free first (no object read), else one dropped since the last look.
  for (std::size_t i = 0; i < ResultBytes::kSlots; ++i) {
    if (r.size[i] != n || r.state[i].load(std::memory_order_relaxed) != ResultBytes::kFree)
      continue;
    if (hold(r, i)) return reuse(i);
  }
  for (std::size_t i = 0; i < ResultBytes::kSlots; ++i) {
    if (r.size[i] == n && r.slot[i] != nullptr && dropped(r.slot[i]) && hold(r, i)) return reuse(i);
  }
  PyObject* made = fresh();
  if (made == nullptr) return nullptr;
  // Kept in an empty slot, else in one whose result was dropped, else in the next in turn; never
  // in one that is claimed.
  std::size_t at = ResultBytes::kSlots;
  for (std::size_t i = 0; i < ResultBytes::kSlots && at == ResultBytes::kSlots; ++i)
    if (r.slot[i] == nullptr && hold(r, i)) at = i;
  for (std::size_t i = 0; i < ResultBytes::kSlots && at == ResultBytes::kSlots; ++i)
    if (r.slot[i] != nullptr && dropped(r.slot[i]) && hold(r, i)) at = i;
  if (at == ResultBytes::kSlots) {
    at = r.next++ % ResultBytes::kSlots;
    if (!hold(r, at)) return made;
  }
  PyObject* old = r.slot[at];
  const std::size_t old_size = old ? bytes_size(old) : 0;
  if (r.total - old_size + n > ResultBytes::kMaxTotal) {
    if (old != nullptr && dropped(old))
      r.state[at].store(ResultBytes::kFree, std::memory_order_release);
    return made;
  }
  r.slot[at] = Py_NewRef(made);
  r.size[at] = n;
  handed_out(r, at);
  r.total = r.total - old_size + n;
  Py_XDECREF(old);  // last, with the set whole again
  return made;
#endif
}

void refresh_result_bytes(bool always) noexcept {
#ifndef Py_GIL_DISABLED
  auto& r = g_results;
  if (r.total == 0) return;  // nothing kept (small results only)
  forget_parent_claims(r);
  // The results handed out last, set free as soon as every other holder dropped them.
  for (auto& i : r.taken) {
    if (i == ResultBytes::kSlots) continue;
    if (r.state[i].load(std::memory_order_relaxed) != ResultBytes::kHeld) {
      i = ResultBytes::kSlots;  // free again, or claimed: handed out anew before it is looked at
      continue;
    }
    if (r.slot[i] != nullptr && dropped(r.slot[i])) {
      r.state[i].store(ResultBytes::kFree, std::memory_order_release);
      i = ResultBytes::kSlots;
    }
  }
  // Reading an object costs a cache miss: only when a claim found nothing free (or asked to), and
  // only the objects of slots the lock holders have (a free or claimed slot's needs no look).
  if (!r.claim_missed.exchange(false, std::memory_order_relaxed) && !always) return;
  for (std::size_t i = 0; i < ResultBytes::kSlots; ++i) {
    // Only the lock holders leave the first state, so a plain store is enough.
    if (r.state[i].load(std::memory_order_relaxed) == ResultBytes::kHeld && r.slot[i] != nullptr &&
        dropped(r.slot[i]))
      r.state[i].store(ResultBytes::kFree, std::memory_order_release);
  }
#endif
}

ClaimedBytes claim_result_bytes(std::size_t n) noexcept {
#ifndef Py_GIL_DISABLED
  auto& r = g_results;
  if (n < ResultBytes::kMinSize || n > ResultBytes::kMaxSize) return {};
  // In a forked child, nothing until the parent's claims are forgotten (the engine lends
  // results from its own threads, possibly before any read of the child took the lock).
  if (r.generation.load(std::memory_order_acquire) != qel_platform::fork_generation()) return {};
  for (std::size_t i = 0; i < ResultBytes::kSlots; ++i) {
    std::uint8_t st = ResultBytes::kFree;
    if (r.state[i].load(std::memory_order_acquire) != st ||
        !r.state[i].compare_exchange_strong(st, ResultBytes::kClaimed, std::memory_order_acquire))
      continue;
    PyObject* o = r.slot[i];  // written only before the slot was last set free
    if (o != nullptr && r.size[i] == n) return ClaimedBytes(o, i);
    r.state[i].store(ResultBytes::kFree, std::memory_order_release);
  }
  r.claim_missed.store(true, std::memory_order_relaxed);
#endif
  (void)n;
  return {};
}

PyObject* ClaimedBytes::take() noexcept {
  PyObject* o = std::exchange(object_, nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  reinterpret_cast<PyBytesObject*>(o)->ob_shash = -1;
#pragma GCC diagnostic pop
  Py_INCREF(o);
  handed_out(g_results, slot_);
  // Back to the lock holders: the caller's reference keeps it from being handed out.
  g_results.state[slot_].store(ResultBytes::kHeld, std::memory_order_release);
  return o;
}

void ClaimedBytes::end() noexcept {
  if (std::exchange(object_, nullptr) != nullptr && of_this_process())
    g_results.state[slot_].store(ResultBytes::kFree, std::memory_order_release);
}

namespace {

// A claimed result lent to the engine as a body buffer; gives the claim back when the engine and
// every view of the bytes let go, unless a read took the object.
struct LentResult final : qel_platform::LentStorage {
  explicit LentResult(ClaimedBytes c, std::size_t n) : claim(std::move(c)) {
    data = claim.data();
    capacity = n;
  }
  ClaimedBytes claim;
};

class ResultLender final : public qel_platform::BodyBufferLender {
 public:
  std::size_t unit() const noexcept override { return unit_.load(std::memory_order_relaxed); }
  std::unique_ptr<qel_platform::LentStorage> lend() noexcept override {
    const std::size_t n = unit();
    if (n == 0) return nullptr;
    ClaimedBytes c = claim_result_bytes(n);
    if (!c) {
      missed_.store(true, std::memory_order_relaxed);
      return nullptr;
    }
    try {
      return std::make_unique<LentResult>(std::move(c), n);
    } catch (...) {
      return nullptr;  // out of memory: the claim ends with `c`
    }
  }
  // Whether a lend found no result free since the last look.
  bool missed() noexcept {
    return missed_.load(std::memory_order_relaxed) &&
           missed_.exchange(false, std::memory_order_relaxed);
  }
  // Whether the size changed.
  bool set_unit(std::size_t n) noexcept {
    // Written only when it changes: the engine's threads read it for every buffer.
    if (unit_.load(std::memory_order_relaxed) == n) return false;
    unit_.store(n, std::memory_order_relaxed);
    return true;
  }

 private:
  std::atomic<std::size_t> unit_{0};
  std::atomic<bool> missed_{false};
};

// Adds up to `count` fresh results of `n` bytes to the set, free to claim, within the set's room
// (lock held): results for the engine to lend when it found none.
void add_free_results(ResultBytes& r, std::size_t n, int count) {
  forget_parent_claims(r);
  for (std::size_t i = 0; i < ResultBytes::kSlots && count > 0; ++i) {
    if (r.slot[i] != nullptr || r.total + n > ResultBytes::kMaxTotal) continue;
    if (!hold(r, i)) continue;
    PyObject* made = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    if (made == nullptr) {
      PyErr_Clear();  // no result to lend: reads copy as before
      return;
    }
    r.slot[i] = made;
    r.size[i] = n;
    r.total += n;
    r.state[i].store(ResultBytes::kFree, std::memory_order_release);
    --count;
  }
}

// Never destroyed: the engine's threads may ask it for buffers until the process ends.
ResultLender* g_lender = nullptr;

// Results of `n` bytes made for the engine when the lent size is new, in all; those made first
// (the first range's body); made at a time by a read that waits; made when the engine missed one.
constexpr std::size_t kLentUpFront = 192 << 20, kLentFirst = 16 << 20, kLentAtWait = 32 << 20,
                      kLentOnMiss = 32 << 20;

// Up to `count` of the results still owed for the lent size `n` (lock held).
void add_lent_results(std::size_t n, int count) {
  count = std::min(count, g_results.lent_pending);
  if (count <= 0) return;
  g_results.lent_pending -= count;
  add_free_results(g_results, n, count);
}

}  // namespace

void install_result_lender() noexcept {
#ifndef Py_GIL_DISABLED
  if (g_lender != nullptr) return;
  g_lender = new (std::nothrow) ResultLender();
  if (g_lender != nullptr) qel_platform::set_body_buffer_lender(g_lender);
#endif
}

void lend_results_for(std::int64_t offset, std::int64_t length) noexcept {
  constexpr std::int64_t kLeastLent = 256 << 10;  // smaller reads leave the lending as it is
  if (g_lender == nullptr || length < kLeastLent) return;
  const bool aligned = length <= static_cast<std::int64_t>(ResultBytes::kMaxSize) && offset >= 0 &&
                       offset % length == 0;
  const bool changed = g_lender->set_unit(aligned ? static_cast<std::size_t>(length) : 0);
#ifndef Py_GIL_DISABLED
  // A reader's ranges arrive in parallel and wait to be read (some 150 to 190 MiB of them with
  // the default read-ahead): the engine wants that many buffers at once, and every one not lent is
  // a pool buffer of its own, faulted in, whose read copies. Results made cost no memory until the
  // engine fills them, but a millisecond per hundred (a mapping each): the first read makes those
  // of its own range before its request goes out, the reads that wait make the rest meanwhile
  // (lend_more_results).
  const auto n = static_cast<std::size_t>(length);
  if (aligned && changed) {
    g_results.lent_pending = static_cast<int>(kLentUpFront / n);
    add_lent_results(n, static_cast<int>(kLentFirst / n));
  }
  if (aligned && g_lender->missed())
    add_free_results(g_results, n, static_cast<int>(kLentOnMiss / n));
#endif
}

void lend_more_results() noexcept {
#ifndef Py_GIL_DISABLED
  if (g_lender == nullptr || g_results.lent_pending == 0) return;
  const std::size_t n = g_lender->unit();
  if (n == 0) return;
  add_lent_results(n, static_cast<int>(kLentAtWait / n));
#endif
}

PyObject* take_lent_result(qel_platform::Bytes& piece) noexcept {
  auto* lent = dynamic_cast<LentResult*>(piece.lent_whole());
  if (lent == nullptr || !lent->claim || !lent->claim.of_this_process()) return nullptr;
  PyObject* o = lent->claim.take();
  piece = qel_platform::Bytes();  // the storage goes; its claim was taken
  return o;
}

PyObject* to_py_bool(bool b) { return PyBool_FromLong(b ? 1 : 0); }
PyObject* to_py_i64(std::int64_t v) { return PyLong_FromLongLong(v); }
PyObject* to_py_u64(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }

// ---------------------------------------------------------------- exceptions crossing in

void raise_panic(const char* what) {
  PyObject* type = panic_type();
  if (type == nullptr) return;  // the exception of the failed creation stays set
  PyErr_SetString(type, what);
}

PyMethodDef method_fastcall_kw(const char* name, _PyCFunctionFastWithKeywords fn, const char* doc) {
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

PyMethodDef method_noargs(const char* name, PyCFunction fn, const char* doc) {
  return PyMethodDef{name, fn, METH_NOARGS, doc};
}

PyGetSetDef attribute(const char* name, ::getter fn) {
  return PyGetSetDef{name, fn, nullptr, nullptr, nullptr};
}

}  // namespace qelnativeclient
