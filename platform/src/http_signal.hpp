// A sticky wake-up flag that coroutines can await and any thread can set.
// Used between the connection driver thread (or the DNS lookup pool) and the
// coroutines that consume their results.
//
// notify() wakes every coroutine waiting at that moment; when none waits, the
// next wait() returns at once (the flag is taken by that one waiter). Waiters
// re-check their condition after a wake. A parked waiter keeps its runtime's
// core alive (see qel_platform::detail::park_job), so a notify() that
// comes after the runtime was dropped is harmless.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "qel_platform/sync.hpp"

namespace qel_platform::detail {

class WakeSignal : public std::enable_shared_from_this<WakeSignal> {
 public:
  static std::shared_ptr<WakeSignal> make() { return make_frame_shared<WakeSignal>(); }

  // Wakes the waiters, or makes the next wait() return at once.
  void notify() {
    std::optional<Entry> one;
    std::vector<Entry> ws;
    {
      std::lock_guard lk(mu_);
      if (!first_ && more_.empty()) {
        flag_ = true;
        return;
      }
      one = std::exchange(first_, std::nullopt);
      // The other waiters go out in the spare storage; the list keeps its own, so that a signal
      // waited on by several again and again allocates for neither.
      if (!more_.empty()) {
        ws.swap(spare_);
        ws.swap(more_);
      }
    }
    // A woken waiter may drop the last other reference to the signal.
    auto self = weak_from_this().lock();
    if (one) one->fire.release()->fire(true);
    for (auto& e : ws) e.fire.release()->fire(true);
    if (!self || ws.capacity() == 0) return;
    ws.clear();
    std::lock_guard lk(mu_);
    if (ws.capacity() > spare_.capacity()) spare_.swap(ws);
  }

  // How many coroutines wait right now.
  std::size_t waiting() {
    std::lock_guard lk(mu_);
    return (first_ ? 1 : 0) + more_.size();
  }

  // True when notified, false when the awaiting coroutine was cancelled.
  // The caller keeps the signal alive while it waits.
  asio::awaitable<bool> wait() {
    auto op = asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(Initiation{this},
                                                                               asio::use_awaitable);
    bool ok = false;
    try {
      ok = co_await std::move(op);
    } catch (...) {
      ok = false;
    }
    co_return ok;
  }

 private:
  struct Entry {
    std::uint64_t id;
    std::unique_ptr<ParkedJob<bool>> fire;
  };

  struct Initiation {
    WakeSignal* self;
    template <class Handler>
    void operator()(Handler handler) const {
      self->start(std::move(handler));
    }
  };

  template <class Handler>
  void start(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto fire = park_job<bool>(std::move(handler));
    std::unique_lock lk(mu_);
    if (flag_) {
      flag_ = false;
      lk.unlock();
      fire.release()->fire(true);
      return;
    }
    std::uint64_t id = ++next_id_;
    if (!first_)
      first_.emplace(Entry{id, std::move(fire)});
    else
      more_.push_back(Entry{id, std::move(fire)});
    if (slot.is_connected()) {
      std::weak_ptr<WakeSignal> weak = shared_from_this();
      slot.assign([weak, id](asio::cancellation_type t) {
        if (t == asio::cancellation_type::none) return;
        if (auto s = weak.lock()) s->abort_wait(id);
      });
    }
  }

  void abort_wait(std::uint64_t id) {
    std::unique_ptr<ParkedJob<bool>> w;
    {
      std::lock_guard lk(mu_);
      if (first_ && first_->id == id) {
        w = std::move(first_->fire);
        first_.reset();
      }
      for (auto it = more_.begin(); !w && it != more_.end(); ++it) {
        if (it->id != id) continue;
        w = std::move(it->fire);
        more_.erase(it);
        break;
      }
    }
    if (w) w.release()->fire(false);
  }

  std::mutex mu_;
  bool flag_ = false;
  std::uint64_t next_id_ = 0;
  // A signal has one waiter nearly always: it waits in place, with no list to allocate.
  std::optional<Entry> first_;
  std::vector<Entry> more_;
  std::vector<Entry> spare_;  // empty; storage for the next notify
};

}  // namespace qel_platform::detail
