// QelAsyncClient: the client whose methods return futures of the caller's running event loop
// (the methods it shares with QelClient are in client_methods.cpp).
#include "qel_async_client.hpp"

#include "async_bridge.hpp"
#include "client_methods.hpp"
#include "qel_platform/sync.hpp"

namespace qelnativeclient {

namespace {

PyTypeObject* g_async_client_type = nullptr;

using Cell = PyCell<ClientRecord>;
using ClientPtr = std::shared_ptr<core::QelClient>;

// The first close runs the core close to its end even when its future is cancelled, then opens
// the gate; later closes wait at the gate.
asio::awaitable<Outcome<bool>> do_close(ClientPtr c, qel_platform::CancellationToken gate,
                                        bool first) {
  if (first) {
    co_await c->async_close(std::nullopt, true);
    gate.cancel();
  } else {
    co_await gate.cancelled();
  }
  co_return true;
}

asio::awaitable<Outcome<bool>> nothing_to_close() { co_return true; }

PyObject* m_close(PyObject* self) {
  SharedBorrow borrow(reinterpret_cast<Cell*>(self));
  if (!borrow) return nullptr;
  if (record_of<ClientRecord>(self).address_error) {
    return spawn_future(nothing_to_close(), [](bool&&) -> PyObject* { Py_RETURN_NONE; });
  }
  ClientPtr client = core_for_call(self);
  if (!client) return nullptr;
  auto& r = record_of<ClientRecord>(self);
  uncount_client(r);
  bool first = !r.close_gate;
  if (first) r.close_gate = std::make_shared<qel_platform::CancellationToken>();
  return spawn_future(
      do_close(std::move(client), *r.close_gate, first),
      [](bool&&) -> PyObject* { Py_RETURN_NONE; }, /*shielded=*/first);
}

}  // namespace

PyTypeObject* build_qel_async_client_type() {
  g_async_client_type = build_type(client_class_spec(
      "QelAsyncClient", "Python async-facing QEL client.", true, noargs_method<m_close>));
  return g_async_client_type;
}

}  // namespace qelnativeclient
