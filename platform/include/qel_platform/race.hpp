// race(a, b) / race(a, b, c): runs the branches concurrently and returns the
// result of the first to finish, as a variant whose index says which branch
// won (void branches give std::monostate).
//
// - The branches are polled in place, in a fresh random order on every call:
//   each is started on the awaiting coroutine's thread and runs there until it
//   first has to wait. A branch that finishes at once decides the race without
//   handing anything to another thread, and the branches after it in the order
//   are never started (they are dropped unrun). So when several can finish at
//   once any of them may win.
// - As soon as one branch finishes, the others are cancelled; race() returns
//   only after every started loser has unwound, so whatever a loser held
//   (permits, guards, registrations) has been released by then. A value a
//   loser produced after the winner was decided is destroyed.
// - If the winner ended with an exception, race() rethrows it. Cancelling the
//   coroutine that awaits race() cancels every branch.
// - The branches run one at a time: on the awaiting coroutine's own strand
//   when it runs on one (every task of a Runtime does), otherwise on a strand
//   of its executor made for the race.
#pragma once

#include <array>
#include <cstddef>
#include <exception>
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

// True when `ex` is a strand that runs on the calling thread right now: a race awaited there runs
// its branches on it.
bool runs_on_strand(const asio::any_io_executor& ex) noexcept;

// The executor of a branch's end: the branch reports it from its own coroutine, on the strand it
// runs on, instead of posting the report there.
class InlineExecutor {
 public:
  template <class F>
  void execute(F&& f) const {
    std::forward<F>(f)();
  }
  InlineExecutor require(asio::execution::blocking_t::never_t) const noexcept { return *this; }
  friend bool operator==(const InlineExecutor&, const InlineExecutor&) noexcept { return true; }
  friend bool operator!=(const InlineExecutor&, const InlineExecutor&) noexcept { return false; }
};

template <class V, std::size_t N>
struct RaceState {
  RaceState(asio::any_io_executor e, bool own) : ex(std::move(e)), made_strand(own) {}
  // The strand the branches run on: the awaiting coroutine's own, or one made for the race
  // (`made_strand`).
  asio::any_io_executor ex;
  bool made_strand;
  std::array<asio::cancellation_signal, N> signals;
  std::array<bool, N> waiting{};  // started and not at its end: its slot takes a cancellation
  std::size_t live = 0;           // started branches whose coroutine has not ended
  bool decided = false;
  bool stopping = false;  // losers (or all, on the caller's cancellation) are being cancelled
  bool cancelling_all = false;
  bool resume_pending = false;
  std::optional<V> value;
  std::exception_ptr error;
  // The awaiting coroutine once it parked; resumed by the last branch to end.
  WakeHandler parent;

  // All of the following run on `ex`.
  void cancel_all_but(std::size_t self) {
    stopping = true;
    for (std::size_t i = 0; i < N; ++i)
      if (i != self && waiting[i]) signals[i].emit(asio::cancellation_type::terminal);
  }
  void set_value(std::size_t i, V v) {
    if (decided) return;
    decided = true;
    value.emplace(std::move(v));
    cancel_all_but(i);
  }
  // The branch coroutine is about to end (no more waits).
  void branch_end(std::size_t i, std::exception_ptr e) {
    waiting[i] = false;
    if (e && !decided) {
      decided = true;
      error = e;
      cancel_all_but(i);
    }
  }
  // The branch coroutine has ended.
  void branch_exit() {
    if (--live != 0 || !parent) return;
    // Not from inside the caller's cancellation handler: resuming the caller would clear it.
    if (cancelling_all) {
      resume_pending = true;
      return;
    }
    resume_parent();
  }
  void resume_parent() {
    auto h = std::move(parent);
    parent = nullptr;
    h(std::error_code{});
  }
  // The awaiting coroutine was cancelled: so is every branch.
  void cancel_all() {
    cancelling_all = true;
    cancel_all_but(N);
    cancelling_all = false;
    if (std::exchange(resume_pending, false)) {
      // A branch ended at once: resume the caller once its cancellation handler has returned.
      asio::defer(ex, [h = std::move(parent)]() mutable { h(std::error_code{}); });
      parent = nullptr;
    }
  }
};

// The caller's cancellation, passed on to the branches on their strand.
template <class V, std::size_t N>
struct RaceCancel {
  std::weak_ptr<RaceState<V, N>> state;
  void operator()(asio::cancellation_type t) const {
    if (t == asio::cancellation_type::none) return;
    auto st = state.lock();
    if (!st) return;
    asio::dispatch(st->ex, [st] { st->cancel_all(); });
  }
};

// Completion of a branch's coroutine.
template <class V, std::size_t N>
struct RaceBranchDone {
  std::shared_ptr<RaceState<V, N>> state;
  void operator()(std::exception_ptr) {
    auto st = std::move(state);
    st->branch_exit();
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

// Starts branch I on the race's strand: on the caller's own strand it runs at once, here, until it
// first waits.
template <std::size_t I, class V, std::size_t N, class... Ts>
void race_start(const std::shared_ptr<RaceState<V, N>>& s,
                std::tuple<asio::awaitable<Ts>...>& branches) {
  using T = std::tuple_element_t<I, std::tuple<Ts...>>;
  asio::co_spawn(
      s->ex, race_branch<I, V, N, T>(std::move(std::get<I>(branches)), s),
      asio::bind_cancellation_slot(s->signals[I].slot(),
                                   asio::bind_executor(InlineExecutor{}, RaceBranchDone<V, N>{s})));
}

// Starts the branches in a random order. Polled on the caller's own strand, a branch that
// finished at once settles the race and the ones after it are dropped unrun; on a strand made
// for the race every branch is started (one that starts late sees the race settled).
template <class V, std::size_t N, class... Ts, std::size_t... Is>
void race_launch(const std::shared_ptr<RaceState<V, N>>& s,
                 std::tuple<asio::awaitable<Ts>...>& branches, std::index_sequence<Is...>) {
  using Start =
      void (*)(const std::shared_ptr<RaceState<V, N>>&, std::tuple<asio::awaitable<Ts>...>&);
  static constexpr Start starts[N] = {&race_start<Is, V, N, Ts...>...};
  std::array<std::size_t, N> order;
  random_order(order.data(), N);
  if (s->made_strand) {
    // The branches may run on other threads from the first: their records are set up before.
    s->waiting.fill(true);
    s->live = N;
    for (std::size_t i : order) starts[i](s, branches);
    return;
  }
  for (std::size_t i : order) {
    if (s->decided) break;
    s->waiting[i] = true;
    ++s->live;
    starts[i](s, branches);
  }
}

}  // namespace detail

template <class... Ts>
asio::awaitable<std::variant<RaceValue<Ts>...>> race(asio::awaitable<Ts>... branches) {
  static_assert(sizeof...(Ts) >= 2 && sizeof...(Ts) <= 3, "race takes two or three branches");
  constexpr std::size_t N = sizeof...(Ts);
  using V = std::variant<RaceValue<Ts>...>;
  using State = detail::RaceState<V, N>;
  auto ex = co_await asio::this_coro::executor;
  std::tuple<asio::awaitable<Ts>...> bs(std::move(branches)...);
  std::shared_ptr<State> s;
  if (!detail::runs_on_strand(ex)) {
    // Elsewhere the branches get a strand of their own and are started once this coroutine
    // has parked: they may run on another thread at once.
    s = std::make_shared<State>(asio::any_io_executor(asio::make_strand(ex)), true);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
        [&s, &bs](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected()) slot.template emplace<detail::RaceCancel<V, N>>(s);
          s->parent = detail::make_wake_handler(std::move(handler));
          detail::race_launch<V, N>(s, bs, std::index_sequence_for<Ts...>{});
        },
        asio::use_awaitable);
  } else {
    s = std::make_shared<State>(std::move(ex), false);
    detail::race_launch<V, N>(s, bs, std::index_sequence_for<Ts...>{});
    if (s->live != 0) {
      // A cancellation that reached this coroutine while the branches were polled is passed on
      // to them, and the wait for their unwinding must not throw before it began.
      asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
      const bool cancelled = cs.cancelled() != asio::cancellation_type::none;
      bool throws = true;
      if (cancelled) {
        s->cancel_all_but(N);
        throws = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
      }
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
          [&s](auto handler) {
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.template emplace<detail::RaceCancel<V, N>>(s);
            // The last branch ends on this coroutine's own strand: it resumes it in place.
            s->parent = [h = std::move(handler)](std::error_code ec) mutable { std::move(h)(ec); };
          },
          asio::use_awaitable);
      if (cancelled) co_await asio::this_coro::throw_if_cancelled(throws);
    }
  }
  if (s->error) std::rethrow_exception(s->error);
  co_return std::move(*s->value);
}

}  // namespace qel_platform
