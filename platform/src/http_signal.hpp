// A sticky wake-up flag that a coroutine can await and any thread can set.
// Used between the connection driver thread and the coroutines that consume
// its results. One waiter at a time.
#pragma once

#include <asio.hpp>

#include <functional>
#include <memory>
#include <mutex>

namespace qel_platform::detail {

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  static std::shared_ptr<WakeSignal> make() { return std::make_shared<WakeSignal>(); }

  // Wakes the waiter, or makes the next wait() return at once.
  void notify() {
    std::move_only_function<void(bool)> w;
    {
      std::lock_guard lk(mu_);
      if (waiter_) {
        w = std::move(waiter_);
        waiter_ = nullptr;
      } else {
        flag_ = true;
      }
    }
    if (w) w(true);
  }

  // True when notified, false when the awaiting coroutine was cancelled.
  // The caller keeps the signal alive while it waits.
  asio::awaitable<bool> wait() {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(Initiation{this}, asio::use_awaitable);
    bool ok = false;
    try {
      ok = co_await std::move(op);
    } catch (...) {
      ok = false;
    }
    co_return ok;
  }

 private:
  struct Initiation {
    WakeSignal* self;
    template <class Handler>
    void operator()(Handler handler) const {
      self->start(std::move(handler));
    }
  };

  template <class Handler>
  void start(Handler handler) {
    // The tracked executor keeps the waiter's execution context running
    // while the wake-up is outstanding.
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto fire = [h = std::move(handler), ex](bool ok) mutable {
      asio::post(ex, [h = std::move(h), ok]() mutable { std::move(h)(ok); });
    };
    std::unique_lock lk(mu_);
    if (flag_) {
      flag_ = false;
      lk.unlock();
      fire(true);
      return;
    }
    waiter_ = std::move(fire);
    if (slot.is_connected()) {
      std::weak_ptr<WakeSignal> weak = shared_from_this();
      slot.assign([weak](asio::cancellation_type) {
        if (auto s = weak.lock()) s->abort_wait();
      });
    }
  }

  void abort_wait() {
    std::move_only_function<void(bool)> w;
    {
      std::lock_guard lk(mu_);
      w = std::move(waiter_);
      waiter_ = nullptr;
    }
    if (w) w(false);
  }

  std::mutex mu_;
  bool flag_ = false;
  std::move_only_function<void(bool)> waiter_;
};

}  // namespace qel_platform::detail
