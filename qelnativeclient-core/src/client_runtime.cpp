#include "qelnativeclient_core/client_runtime.hpp"

namespace qelnativeclient_core {

orb_qel_sdk::asynchronous::common::TaskHandle ClientAsyncRuntime::spawn(
    asio::awaitable<void> task) {
  if (runtime_) return runtime_->spawn(std::move(task));
  if (auto current = qel_platform::Runtime::current()) return current->spawn(std::move(task));
  auto st = std::make_shared<qel_platform::detail::JoinState<void>>();
  st->complete(std::unexpected(qel_platform::make_error_code(qel_platform::AsyncErrc::shut_down)));
  return orb_qel_sdk::asynchronous::common::TaskHandle(std::move(st));
}

asio::awaitable<void> ClientAsyncRuntime::sleep(std::chrono::milliseconds duration) {
  co_await qel_platform::sleep(duration);
}

}  // namespace qelnativeclient_core
