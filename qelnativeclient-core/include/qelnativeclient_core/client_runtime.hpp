// The client's runtime handle given to the SDKs as their spawn-and-sleep provider, so that every
// SDK task runs on the runtime of the client that owns it (the internal SDK only sleeps on it).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "morv_qel_sdk/qel.hpp"
#include "orb_qel_sdk/asynchronous/common.hpp"
#include "qel_platform/runtime.hpp"

namespace qelnativeclient_core {

class ClientAsyncRuntime final : public orb_qel_sdk::asynchronous::common::AsyncRuntime,
                                 public morv_qel_sdk::qel::AsyncRuntime {
 public:
  // Without a runtime, tasks start on the runtime whose worker calls spawn.
  explicit ClientAsyncRuntime(std::shared_ptr<qel_platform::Runtime> runtime = nullptr)
      : runtime_(std::move(runtime)) {}

  // Starts the task at once; the handle completes when it ended (an error when it failed or
  // was cancelled). Dropping the handle leaves the task running. Called off any runtime with
  // no runtime held, the handle completes at once with AsyncErrc::shut_down.
  orb_qel_sdk::asynchronous::common::TaskHandle spawn(asio::awaitable<void> task) override;
  // Completes once the duration has passed on the timer of the awaiting runtime.
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;

  const std::shared_ptr<qel_platform::Runtime>& runtime() const noexcept { return runtime_; }

 private:
  std::shared_ptr<qel_platform::Runtime> runtime_;
};

}  // namespace qelnativeclient_core
