// Channels between coroutines.
//
// channel<T>(capacity) / unbounded_channel<T>(): multi-producer
// multi-consumer queues. Sender and Receiver handles are copyable; the
// channel closes when close() is called on either end or when the last
// handle of either end is dropped. After closing, sends fail (the value is
// handed back) and receivers still get every queued item before they see the
// end (nullopt). Memory grows with the items actually queued: the capacity is
// a bound, nothing is preallocated.
//
// watch_channel<T>(initial): one latest value; receivers wait for a version
// they have not seen yet; send_if_modified() only wakes them when the
// modifier reports a change.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <optional>
#include <qel_platform/sync.hpp>
#include <utility>

namespace qel_platform {

namespace detail {

struct ChannelCore : WaitCore {
  enum : int { kReceiver = 0, kSender = 1 };
  explicit ChannelCore(std::size_t cap) : capacity(cap) {}
  std::size_t capacity;
  bool closed = false;
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaiterList recv_waiters;
  WaiterList send_waiters;

  void close_locked(Wakeups& wk) {
    if (closed) return;
    closed = true;
    wake_all(recv_waiters, wk);
    wake_all(send_waiters, wk);
  }
};

// A woken sender/receiver that never resumed passes its wake on.
inline void channel_abandon(WaitCore& core, Waiter& w) {
  auto& c = static_cast<ChannelCore&>(core);
  Wakeups wk;
  std::lock_guard lk(c.mu);
  wake_first(w.kind == ChannelCore::kReceiver ? c.recv_waiters : c.send_waiters, wk);
}

// The queued items of a channel, oldest first. The oldest is held in place while nothing queues
// behind it, and the others in a deque made for the first of them: an empty std::deque allocates
// two blocks, and many channels carry one item at a time.
template <class T>
class ItemQueue {
 public:
  bool empty() const noexcept { return !first_ && (!rest_ || rest_->empty()); }
  std::size_t size() const noexcept { return (first_ ? 1 : 0) + (rest_ ? rest_->size() : 0); }
  T& front() { return first_ ? *first_ : rest_->front(); }
  void push_back(T&& v) {
    // In place only when nothing is queued: what is held there is always the oldest.
    if (empty()) {
      first_.emplace(std::move(v));
      return;
    }
    if (!rest_) rest_.emplace();
    rest_->push_back(std::move(v));
  }
  void pop_front() {
    if (first_)
      first_.reset();
    else
      rest_->pop_front();
  }

 private:
  std::optional<T> first_;
  std::optional<std::deque<T>> rest_;
};

template <class T>
struct ChannelState : ChannelCore {
  using ChannelCore::ChannelCore;
  ItemQueue<T> items;
};

}  // namespace detail

template <class T>
struct TrySendError {
  T value;
  bool closed;  // false: the channel was full
};

enum class TryRecvError { empty, closed };

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : st_(o.st_) { add(); }
  Sender(Sender&& o) noexcept : st_(std::move(o.st_)) {}
  Sender& operator=(const Sender& o) {
    if (this != &o) {
      drop();
      st_ = o.st_;
      add();
    }
    return *this;
  }
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Sender() { drop(); }

  // Waits for room, then queues `value`. When the channel is closed the value
  // comes back as the error.
  asio::awaitable<std::expected<void, T>> send(T value) {
    auto st = st_;
    for (;;) {
      detail::WaiterPtr w;  // made only for a send that has to wait
      {
        detail::Wakeups wk;
        std::lock_guard lk(st->mu);
        if (st->closed) co_return std::unexpected(std::move(value));
        if (st->items.size() < st->capacity) {
          st->items.push_back(std::move(value));
          detail::wake_first(st->recv_waiters, wk);
          co_return std::expected<void, T>{};
        }
        w = make_frame_shared<detail::Waiter>();
        w->kind = detail::ChannelCore::kSender;
        w->owner = st;
        w->on_abandon = &detail::channel_abandon;
        detail::enqueue(st->send_waiters, w);
      }
      co_await detail::park(st, w);
      w->consumed = true;
    }
  }

  std::expected<void, TrySendError<T>> try_send(T value) {
    detail::Wakeups wk;
    std::lock_guard lk(st_->mu);
    if (st_->closed) return std::unexpected(TrySendError<T>{std::move(value), true});
    if (st_->items.size() >= st_->capacity)
      return std::unexpected(TrySendError<T>{std::move(value), false});
    st_->items.push_back(std::move(value));
    detail::wake_first(st_->recv_waiters, wk);
    return {};
  }

  void close() {
    detail::Wakeups wk;
    std::lock_guard lk(st_->mu);
    st_->close_locked(wk);
  }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }
  std::size_t capacity() const { return st_->capacity; }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_pair(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  void drop() {
    if (!st_) return;
    {
      detail::Wakeups wk;
      std::lock_guard lk(st_->mu);
      if (--st_->senders == 0) st_->close_locked(wk);
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : st_(o.st_) { add(); }
  Receiver(Receiver&& o) noexcept : st_(std::move(o.st_)) {}
  Receiver& operator=(const Receiver& o) {
    if (this != &o) {
      drop();
      st_ = o.st_;
      add();
    }
    return *this;
  }
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { drop(); }

  // Next item in FIFO order; nullopt once the channel is closed and empty.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      detail::WaiterPtr w;  // made only for a receive that has to wait
      {
        detail::Wakeups wk;
        std::lock_guard lk(st->mu);
        if (!st->items.empty()) {
          std::optional<T> v(std::move(st->items.front()));
          st->items.pop_front();
          detail::wake_first(st->send_waiters, wk);
          co_return v;
        }
        if (st->closed) co_return std::nullopt;
        w = make_frame_shared<detail::Waiter>();
        w->kind = detail::ChannelCore::kReceiver;
        w->owner = st;
        w->on_abandon = &detail::channel_abandon;
        detail::enqueue(st->recv_waiters, w);
      }
      co_await detail::park(st, w);
      w->consumed = true;
    }
  }

  std::expected<T, TryRecvError> try_recv() {
    detail::Wakeups wk;
    std::lock_guard lk(st_->mu);
    if (!st_->items.empty()) {
      T v(std::move(st_->items.front()));
      st_->items.pop_front();
      detail::wake_first(st_->send_waiters, wk);
      return v;
    }
    return std::unexpected(st_->closed ? TryRecvError::closed : TryRecvError::empty);
  }

  // Stops further sends; queued items can still be received.
  void close() {
    detail::Wakeups wk;
    std::lock_guard lk(st_->mu);
    st_->close_locked(wk);
  }
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->closed;
  }
  std::size_t size() const {
    std::lock_guard lk(st_->mu);
    return st_->items.size();
  }
  bool empty() const { return size() == 0; }
  std::size_t capacity() const { return st_->capacity; }
  explicit operator bool() const { return st_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel_pair(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) { add(); }
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  void drop() {
    if (!st_) return;
    {
      detail::Wakeups wk;
      std::lock_guard lk(st_->mu);
      if (--st_->receivers == 0) st_->close_locked(wk);
    }
    st_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel_pair(std::size_t capacity) {
  auto st = make_frame_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// Bounded channel holding at most `capacity` queued items (0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  return make_channel_pair<T>(capacity);
}

// Channel whose sends never wait.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return make_channel_pair<T>(std::numeric_limits<std::size_t>::max());
}

// ---------------------------------------------------------------------------
// Watch channel

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  mutable std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;  // the sender is gone
  std::size_t receivers = 0;
  Notify changed;
};
}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver& o) : st_(o.st_), seen_(o.seen_) { add(); }
  WatchReceiver(WatchReceiver&& o) noexcept : st_(std::move(o.st_)), seen_(o.seen_) {}
  WatchReceiver& operator=(WatchReceiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(seen_, o.seen_);
    return *this;
  }
  ~WatchReceiver() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    --st_->receivers;
  }

  // The current value; does not mark it seen.
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // The current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lk(st_->mu);
    seen_ = st_->version;
    return st_->value;
  }
  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version != seen_;
  }
  // Waits for a value not seen yet and marks it seen: true. false when the
  // sender is gone and nothing new is left.
  asio::awaitable<bool> changed() {
    auto st = st_;
    for (;;) {
      auto n = st->changed.register_waiter();
      {
        std::lock_guard lk(st->mu);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->closed) co_return false;
      }
      co_await n.wait();
    }
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
      : st_(std::move(st)), seen_(seen) {
    add();
  }
  void add() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial)
      : st_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      close();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;
  ~WatchSender() { close(); }

  // Replaces the value and wakes the receivers.
  void send(T value) {
    {
      std::lock_guard lk(st_->mu);
      st_->value = std::move(value);
      ++st_->version;
    }
    st_->changed.notify_waiters();
  }
  // Calls modify(T&) under the lock; receivers are woken only when it
  // returns true. Returns what modify returned.
  template <class F>
  bool send_if_modified(F&& modify) {
    bool modified;
    {
      std::lock_guard lk(st_->mu);
      modified = static_cast<bool>(modify(st_->value));
      if (modified) ++st_->version;
    }
    if (modified) st_->changed.notify_waiters();
    return modified;
  }
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }
  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const {
    std::uint64_t v;
    {
      std::lock_guard lk(st_->mu);
      v = st_->version;
    }
    return WatchReceiver<T>(st_, v);
  }
  std::size_t receiver_count() const {
    std::lock_guard lk(st_->mu);
    return st_->receivers;
  }

 private:
  void close() {
    if (!st_) return;
    {
      std::lock_guard lk(st_->mu);
      st_->closed = true;
    }
    st_->changed.notify_waiters();
    st_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch_channel(T initial) {
  WatchSender<T> tx(std::move(initial));
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace qel_platform
