// race(a, b) / race(a, b, c): runs the branches concurrently and returns the
// result of the first to finish, as a variant whose index says which branch
// won (void branches give std::monostate).
//
// - The branches are started in a fresh random order on every call, so when
//   several can finish at once any of them may win.
// - As soon as one branch finishes, the others are cancelled; race() returns
//   only after every loser has unwound, so whatever a loser held (permits,
//   guards, registrations) has been released by then. A value a loser
//   produced after the winner was decided is destroyed.
// - If the winner ended with an exception, race() rethrows it. Cancelling the
//   coroutine that awaits race() cancels every branch.
// The branches run on a strand of the awaiting coroutine's executor, one at a
// time.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <qel_platform/sync.hpp>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel_platform {

template <class T>
using RaceValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// Fills `order` with a random permutation of 0..n-1.
void random_order(std::size_t* order, std::size_t n);

template <class V, std::size_t N>
struct RaceState {
  explicit RaceState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  std::array<asio::cancellation_signal, N> signals;
  std::array<bool, N> finished{};
  std::size_t remaining = N;
  bool decided = false;
  bool stopping = false;  // losers (or all, on the caller's cancellation) are being cancelled
  std::optional<V> value;
  std::exception_ptr error;
  WakeHandler parent;

  // All of the following run on `strand`.
  void cancel_all_but(std::size_t self) {
    stopping = true;
    for (std::size_t i = 0; i < N; ++i)
      if (i != self && !finished[i]) signals[i].emit(asio::cancellation_type::terminal);
  }
  void set_value(std::size_t i, V v) {
    if (decided) return;
    decided = true;
    value.emplace(std::move(v));
    cancel_all_but(i);
  }
  // The branch coroutine is about to end (no more waits).
  void branch_end(std::size_t i, std::exception_ptr e) {
    finished[i] = true;
    if (e && !decided) {
      decided = true;
      error = e;
      cancel_all_but(i);
    }
  }
  // The branch coroutine has ended.
  void branch_exit() {
    if (--remaining == 0 && parent) {
      auto h = std::move(parent);
      h(std::error_code{});
    }
  }
};

template <std::size_t I, class V, std::size_t N, class T>
asio::awaitable<void> race_branch(asio::awaitable<T> a, std::shared_ptr<RaceState<V, N>> s) {
  // Asio drops a cancellation emitted before a spawned coroutine first
  // runs, so a branch that starts after the race was settled (or cancelled)
  // checks for it here instead of running.
  if (s->stopping) {
    s->branch_end(I, std::make_exception_ptr(asio::system_error(asio::error::operation_aborted)));
    co_return;
  }
  std::exception_ptr err;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      s->set_value(I, V(std::in_place_index<I>));
    } else {
      auto v = co_await std::move(a);
      s->set_value(I, V(std::in_place_index<I>, std::move(v)));
    }
  } catch (...) {
    err = std::current_exception();
  }
  // Mark the branch finished while its coroutine is still alive: from here
  // on no cancellation may be emitted into its (soon stale) slot.
  s->branch_end(I, err);
}

template <class V, std::size_t N, class... Ts, std::size_t... Is>
void race_launch(const std::shared_ptr<RaceState<V, N>>& s,
                 std::tuple<asio::awaitable<Ts>...>& branches, std::index_sequence<Is...>) {
  std::array<std::move_only_function<void()>, N> starts{[&s, &branches]() {
    asio::co_spawn(s->strand, race_branch<Is, V, N>(std::move(std::get<Is>(branches)), s),
                   asio::bind_cancellation_slot(s->signals[Is].slot(),
                                                [s](std::exception_ptr) { s->branch_exit(); }));
  }...};
  std::array<std::size_t, N> order;
  random_order(order.data(), N);
  for (std::size_t i : order) starts[i]();
}

}  // namespace detail

template <class... Ts>
asio::awaitable<std::variant<RaceValue<Ts>...>> race(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 2 && sizeof...(Ts) <= 3, "race takes two or three branches");
  constexpr std::size_t N = sizeof...(Ts);
  using V = std::variant<RaceValue<Ts>...>;
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<detail::RaceState<V, N>>(asio::make_strand(ex));
  std::tuple<asio::awaitable<Ts>...> bs(std::move(branches)...);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [&s, &bs](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        s->parent = detail::make_wake_handler(std::move(handler));
        if (slot.is_connected()) {
          slot.template emplace<std::function<void(asio::cancellation_type)>>(
              [w = std::weak_ptr<detail::RaceState<V, N>>(s)](asio::cancellation_type t) {
                if (t == asio::cancellation_type::none) return;
                if (auto st = w.lock())
                  asio::post(st->strand, [st] { st->cancel_all_but(st->signals.size()); });
              });
        }
        detail::race_launch<V, N>(s, bs, std::index_sequence_for<Ts...>{});
      },
      asio::use_awaitable);
  if (s->error) std::rethrow_exception(s->error);
  co_return std::move(*s->value);
}

}  // namespace qel_platform
