// What the host hands the asynchronous client: its runtime (spawn and
// sleep) and, optionally, a source of credentials.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <qel_platform/runtime.hpp>
#include <string>

#include "orb_qel_sdk/config.hpp"
#include "orb_qel_sdk/error.hpp"
#include "orb_qel_sdk/request.hpp"

namespace orb_qel_sdk::asynchronous::common {

// The SDK's common records (GenericInput, RequestInfo, ...) stay reachable
// as common:: from inside orb_qel_sdk::asynchronous.
using namespace ::orb_qel_sdk::common;

// Completes when its task has ended: success, or a join failure (the task
// failed or was cancelled). Releasing it does not stop the task.
using TaskHandle = qel_platform::JoinHandle<void>;

// The host's runtime as the client sees it. The client owns no threads or
// timers of its own: background tasks and retry back-off go through here.
class AsyncRuntime {
 public:
  virtual ~AsyncRuntime() = default;
  // Starts `task` in the background and gives its handle at once.
  virtual TaskHandle spawn(asio::awaitable<void> task) = 0;
  // Completes once `duration` has passed; cancelling the wait cancels it.
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

using Credentials = std::shared_ptr<const config::CommonCredentials>;

// An asynchronous source of credentials; errors carry a display text.
class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual asio::awaitable<std::expected<Credentials, std::string>> credentials(
      std::int64_t expiry_seconds) = 0;
  // The credentials when they are at hand without waiting (a provider of
  // fixed credentials); none sends the caller to credentials().
  virtual std::optional<Credentials> ready() const { return std::nullopt; }
};

// The SDK's own provider (`config::CommonCredentialsProvider`, fixed
// credentials) behind the provider interface.
class CommonProvider final : public CredentialsProvider {
 public:
  explicit CommonProvider(config::CommonCredentials credentials) : inner_(std::move(credentials)) {}
  asio::awaitable<std::expected<Credentials, std::string>> credentials(
      std::int64_t expiry_seconds) override {
    auto c = co_await inner_.credentials(expiry_seconds);
    if (!c) co_return std::unexpected(c.error().to_string());
    co_return std::move(*c);
  }
  std::optional<Credentials> ready() const override { return inner_.current(); }

 private:
  config::CommonCredentialsProvider inner_;
};

}  // namespace orb_qel_sdk::asynchronous::common
