#include "qel_error.hpp"

#include <string>

namespace qelnativeclient {

namespace {

PyTypeObject* g_qel_error_type = nullptr;
PyObject* g_qel_exception = nullptr;

using Cell = PyCell<ErrorRecord>;

PyObject* qel_error_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const ArgSpec arg_spec{"QelError", {"message", "status_code", "ec", "request_id"}, 1};
  PyObject* a[4];
  if (!parse_tuple_dict(arg_spec, args, kwargs, a)) return nullptr;
  ErrorRecord r;
  if (!conv_str(a[0], "message", r.message)) return nullptr;
  if (!conv_opt_i64(a[1], "status_code", r.status_code)) return nullptr;
  if (a[2] != nullptr && !conv_str(a[2], "ec", r.ec)) return nullptr;
  if (a[3] != nullptr && !conv_str(a[3], "request_id", r.request_id)) return nullptr;
  return new_instance(type, std::move(r));
}

PyObject* get_message(PyObject* self) { return to_py_str(record_of<ErrorRecord>(self).message); }
PyObject* get_status_code(PyObject* self) {
  const auto& s = record_of<ErrorRecord>(self).status_code;
  if (!s) Py_RETURN_NONE;
  return to_py_i64(*s);
}
PyObject* get_ec(PyObject* self) { return to_py_str(record_of<ErrorRecord>(self).ec); }
PyObject* get_request_id(PyObject* self) {
  return to_py_str(record_of<ErrorRecord>(self).request_id);
}

std::string text_of(const ErrorRecord& r) {
  if (r.status_code) {
    return "status_code: " + std::to_string(*r.status_code) + ", request_id: " + r.request_id +
           ", ec: " + r.ec + ", message: " + r.message;
  }
  return "message: " + r.message;
}

PyObject* qel_error_str(PyObject* self) { return to_py_str(text_of(record_of<ErrorRecord>(self))); }

PyObject* qel_error_getnewargs(PyObject* self) {
  const auto& r = record_of<ErrorRecord>(self);
  PyObject* status = r.status_code ? to_py_i64(*r.status_code) : (Py_INCREF(Py_None), Py_None);
  return tuple_steal({to_py_str(r.message), status, to_py_str(r.ec), to_py_str(r.request_id)});
}

}  // namespace

ErrorRecord map_qel_error(orb_qel_sdk::QelError error) {
  ErrorRecord r;
  if (auto* c = error.as_client_error()) {
    r.message = std::move(c->message);
    if (c->cause) {
      r.message.append(", cause: ").append(c->cause->text());
      if (c->cause->kind() == orb_qel_sdk::GenericError::Kind::DefaultError)
        r.ec = c->cause->text();
    }
  } else if (auto* s = error.as_server_error()) {
    r.message = std::move(s->message);
    r.status_code = s->status_code;
    r.ec = std::move(s->ec);
    r.request_id = std::move(s->request_id);
  }
  return r;
}

ErrorRecord map_string_to_error(std::string_view text) {
  ErrorRecord r;
  r.message.assign(text);
  return r;
}

PyObject* qel_exception_type() {
  if (g_qel_exception == nullptr) {
    PyObject* t = PyErr_NewException("qelnativeclient.QelException", PyExc_Exception, nullptr);
    if (t == nullptr) return nullptr;
    if (g_qel_exception == nullptr) {
      g_qel_exception = t;
    } else {
      Py_DECREF(t);
    }
  }
  return g_qel_exception;
}

PyObject* raise_error(ErrorRecord record) {
  PyObject* type = qel_exception_type();
  if (type == nullptr) return nullptr;
  PyTypeObject* cls = qel_error_type();
  if (cls == nullptr) {
    PyErr_SetString(PyExc_SystemError, "QelError class is not registered");
    return nullptr;
  }
  PyRef value = PyRef::steal(new_instance(cls, std::move(record)));
  if (!value) return nullptr;
  PyErr_SetObject(type, value.get());
  return nullptr;
}

PyTypeObject* qel_error_type() { return g_qel_error_type; }

PyTypeObject* build_qel_error_type() {
  if (g_qel_error_type != nullptr) return g_qel_error_type;
  ClassSpec class_spec;
  class_spec.name = "QelError";
  class_spec.doc = "";
  class_spec.signature = "(message, status_code=None, ec=..., request_id=...)";
  class_spec.basicsize = sizeof(Cell);
  class_spec.dealloc = dealloc_cell<ErrorRecord>;
  class_spec.tp_new = new_slot<qel_error_new>;
  class_spec.methods = {
      method_noargs("__getnewargs__", noargs_method<qel_error_getnewargs>, nullptr)};
  class_spec.getset = {attribute("message", attr_getter<get_message>),
                       attribute("status_code", attr_getter<get_status_code>),
                       attribute("ec", attr_getter<get_ec>),
                       attribute("request_id", attr_getter<get_request_id>)};
  class_spec.extra_slots = {{Py_tp_str, reinterpret_cast<void*>(unary_slot<qel_error_str>)}};
  g_qel_error_type = build_type(std::move(class_spec));
  return g_qel_error_type;
}

}  // namespace qelnativeclient
