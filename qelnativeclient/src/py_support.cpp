/*
 * Joins C++ code to CPython: builds type objects from class descriptions, sorts call arguments
 * into slots by name, converts them to C++ values and turns results into Python objects. The two
 * parsers fill an array of borrowed references, with null for an argument that was not given; the
 * conv_ functions then take one such reference and the argument's name for the error text. A
 * parser or converter that returns false leaves a Python exception set, so its caller only has to
 * return. The string store and the cached exception type have no mutex and rely on the interpreter
 * lock.
 */
#include "py_support.hpp"

#include <cstring>
#include <deque>
#include <string>

namespace qelnativeclient {

namespace {

// Strings and tables that type objects point into; kept for the life of the process.
std::deque<std::string>& string_store() {
  static auto* store = new std::deque<std::string>();
  return *store;
}

// The returned pointer stays valid because a deque's push_back does not move the strings already
// in it. In a vector, growth would move short strings, whose characters lie inside the string
// object itself.
const char* keep(std::string s) {
  auto& store = string_store();
  store.push_back(std::move(s));
  return store.back().c_str();
}

// Deriving from BaseException keeps an ordinary "except Exception" from swallowing it. If creation
// fails, the pointer stays null and the next call tries again.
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
  // Py_IsFinalizing became public in 3.13; earlier interpreters offer only the underscored name.
  return Py_IsFinalizing() != 0;
#else
  return _Py_IsFinalizing() != 0;
#endif
}

// ---------------------------------------------------------------- borrows

SharedBorrow::SharedBorrow(BorrowFlag& f) noexcept : flag_(f), ok_(f.try_shared()) {
  // A failed borrow does not throw: it leaves a Python exception set, so the interpreter lock must
  // be held and the caller must check the result before using the object.
  if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
}

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) noexcept : flag_(f), ok_(f.try_exclusive()) {
  if (!ok_) PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
}

// ---------------------------------------------------------------- types

const char* intern_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  std::string s;
  // CPython splits a docstring of this shape at the "--" line. Name "f", signature "(a)" and doc
  // "Adds." give __text_signature__ "(a)" and __doc__ "Adds."; without the marker the signature
  // would show up as plain text.
  s.append(name).append(signature).append("\n--\n\n").append(doc);
  return keep(std::move(s));
}

// Fills tp_new for classes that give none of their own. With the slot left empty the type would
// inherit object's tp_new, and Python code could make instances whose C++ fields were never
// constructed.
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
  // The tables live on the heap and are not freed, since the type and its descriptors point into
  // them. Each gets its empty end entry before data() is taken below, because a later push_back
  // could move the storage.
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
  // The zero slot ends the list, so extra slots have to go in before it; CPython reads nothing
  // after it.
  slots->push_back({0, nullptr});

  // Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable flag stops
  // it from setting attributes on the class. Null comes back with an exception set when creation
  // fails.
  auto* type_spec = new PyType_Spec{full_name, class_spec.basicsize, 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots->data()};
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_spec));
}

// ---------------------------------------------------------------- arguments

namespace {

int find_name(const ArgSpec& arg_spec, PyObject* key) {
  for (std::size_t i = 0; i < arg_spec.names.size(); ++i) {
    // This comparison does not raise, so -1 simply means that no name matched. The key must
    // already be known to be a str.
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

// Relies on both parsers clearing out first and placing positional values before keywords: a
// filled slot then means a duplicate. For names a and b, f(1, a=2) finds out[0] set and is
// refused.
bool place_keyword(const ArgSpec& arg_spec, PyObject* key, PyObject* value, PyObject** out) {
  // A dict passed as kwargs may hold keys that are not str; they are reported as unexpected
  // keywords.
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

// Required arguments are the first ones in names, so required must not exceed the number of names.
// Only the first missing one is reported.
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
  // Drops the flag bit that a vectorcall caller may set in the count. Keyword values follow the
  // positional ones in args: for f(1, b=2), nargs is 1, kwnames is ("b",) and the value of b is
  // args[1].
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

// Same contract as parse_fastcall, for calls that bring a tuple and a dict; either may be null.
// The references in out are borrowed from them and last only as long as they do.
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

// Needs a pending exception. It makes a new one of the same type with the argument's name in
// front, so a TypeError "bad" for size becomes "argument 'size': bad".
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
    // Drops the error raised while building the new message, which would otherwise hide the real
    // cause.
    PyErr_Clear();
    // The interpreter's own exception goes through, with a note naming the argument.
    if (value != nullptr) {
      PyRef note = PyRef::steal(PyUnicode_FromFormat("argument '%s'", name));
      PyRef added =
          PyRef::steal(note ? PyObject_CallMethod(value, "add_note", "O", note.get()) : nullptr);
      if (!added) PyErr_Clear();
    }
    // PyErr_Restore takes over all three references, so nothing is released on this path.
    // PyErr_SetObject below takes its own, which is why the other path releases them.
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
  // Fails for text that has no UTF-8 form, such as a lone surrogate. The explicit length keeps
  // embedded NUL characters, and the assign below copies the bytes, so out does not depend on the
  // Python object.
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

// Accepts whatever implements __index__, so a bool or a numpy integer passes while a float is
// refused.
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
  // Overflow is reported through the flag with no exception set, so 2**63 gets its own error here.
  // A result of -1 is a valid value unless an exception is pending.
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
  // The largest value, 2**64 - 1, has the same bits as the error mark; only a pending exception
  // tells them apart. Negative numbers end up here as an OverflowError.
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

// Strict on purpose of type: the integers 0 and 1 are refused. Numpy's scalar is matched by type
// name, which differs between numpy versions, so numpy need not be imported.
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

// The view points into the bytes object without a copy, so the caller must keep that object alive
// while using it. A bytearray is refused.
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
  // A str is itself a sequence: without this check "abc" would become the three entries "a", "b"
  // and "c".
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
    // Stops at the first bad entry and leaves the earlier ones in out: ["a", 1] fails with "a"
    // already stored, so out is usable only after true.
    if (!conv_str(PySequence_Fast_GET_ITEM(seq.get(), i), name, s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// ---------------------------------------------------------------- values

PyObject* to_py_str(std::string_view s) {
  // With "replace", bytes that are not valid UTF-8 turn into U+FFFD instead of raising a decode
  // error.
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* to_py_opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return to_py_str(*s);
}

// Takes over the reference of every item, even on failure, so calls that create objects can be
// passed directly. If one of them returned null, the others are released and its exception stays
// set.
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
  // The flags must match fn's real signature, because CPython uses them to choose how to call the
  // pointer. The step through void (*)() avoids the compiler's warning about casting between
  // unlike function types.
  return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                     METH_FASTCALL | METH_KEYWORDS, doc};
}

PyMethodDef method_noargs(const char* name, PyCFunction fn, const char* doc) {
  return PyMethodDef{name, fn, METH_NOARGS, doc};
}

PyGetSetDef attribute(const char* name, ::getter fn) {
  // The null setter makes the attribute read-only: assigning to it from Python raises
  // AttributeError.
  return PyGetSetDef{name, fn, nullptr, nullptr, nullptr};
}

}  // namespace qelnativeclient
