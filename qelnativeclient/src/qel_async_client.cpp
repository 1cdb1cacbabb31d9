// QelAsyncClient: the client whose methods return awaitables of the caller's event loop.
#include "qel_async_client.hpp"

#include "qel_client.hpp"

namespace qelnativeclient {

namespace {

PyTypeObject* g_async_client_type = nullptr;

}  // namespace

PyTypeObject* build_qel_async_client_type() {
  ClassSpec spec;
  spec.name = "QelAsyncClient";
  spec.doc = "Python async-facing QEL client.";
  spec.signature = kClientSignature;
  spec.basicsize = sizeof(PyCell<ClientRecord>);
  spec.dealloc = client_dealloc;
  spec.tp_new = new_slot<client_new>;
  spec.methods = {method_noargs("__getnewargs__", noargs_method<client_getnewargs>, nullptr)};
  spec.getset = client_attributes();
  g_async_client_type = build_type(std::move(spec));
  return g_async_client_type;
}

}  // namespace qelnativeclient
