/*
 * Drives bounded, unbounded and watch channels through filling, closing, cancellation and
 * contention. Most tests hand a coroutine to run(), which spawns it on a Runtime and waits from
 * the test thread with a time limit. Helper tasks get their own copies of the channel handles, and
 * because the channel ends when the last sender goes, the copies still alive decide when a receive
 * reports the end. Short sleeps let a helper reach its wait before the next step.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <numeric>
#include <qel_platform/channel.hpp>
#include <vector>

#include "async_test_util.hpp"

using namespace qel_platform;
using namespace qel_test;

namespace {

class Channel : public ::testing::Test {
 protected:
  std::shared_ptr<Runtime> rt = make_runtime(4);
};

TEST_F(Channel, BoundedSendWaitsForRoomAndKeepsOrder) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(2);
    EXPECT_TRUE((co_await tx.send(1)).has_value());
    EXPECT_TRUE(tx.try_send(2).has_value());
    auto full = tx.try_send(3);
    CO_ASSERT_TRUE(!full.has_value());
    EXPECT_FALSE(full.error().closed);
    EXPECT_EQ(full.error().value, 3);
    // The handle is a parameter, not a capture: the lambda object dies at the end of this
    // statement, while the coroutine frame keeps its own copy of the parameter.
    auto sender = rt->spawn([](Sender<int> tx) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await tx.send(3)).has_value());
    }(tx));
    co_await sleep(20ms);
    EXPECT_FALSE(sender.is_finished()) << "send did not wait on a full channel";
    // Taking 1 frees a slot for the waiting 3. This must come before the join: with the channel
    // still full, the sender would never finish.
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(1));
    EXPECT_TRUE((co_await sender.join()).has_value());
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(2));
    EXPECT_EQ(co_await rx.recv(), std::optional<int>(3));
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  }());
  ASSERT_TRUE(r.has_value());
}

// Closing from either end, or dropping every handle of one end, stops sends
// but every queued item is still received before the end.
TEST_F(Channel, QueuedItemsSurviveEveryKindOfClose) {
  enum How { kSenderClose, kReceiverClose, kDropSenders };
  for (How how : {kSenderClose, kReceiverClose, kDropSenders}) {
    auto r = run(*rt, [](How how) -> asio::awaitable<void> {
      auto [tx, rx] = channel<std::string>(8);
      // The second sender shows that a close through one copy stops the other, and that dropping
      // ends the channel once both are gone.
      auto tx2 = tx;
      for (int i = 0; i < 5; ++i) co_await tx.send(std::to_string(i));
      if (how == kSenderClose) tx2.close();
      if (how == kReceiverClose) rx.close();
      if (how == kDropSenders) {
        tx = Sender<std::string>();
        tx2 = Sender<std::string>();
      } else {
        auto back = co_await tx.send("late");
        CO_ASSERT_TRUE(!back.has_value());
        EXPECT_EQ(back.error(), "late") << "a refused send must hand the value back";
        EXPECT_TRUE(tx.try_send("x").error().closed);
      }
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(co_await rx.recv(), std::optional<std::string>(std::to_string(i)));
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::closed);
    }(how));
    ASSERT_TRUE(r.has_value()) << "case " << how;
  }
}

TEST_F(Channel, ClosingWakesWaitingReceiversAndSenders) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(1);
    auto recv_waiter = rt->spawn([](Receiver<int> rx) -> asio::awaitable<bool> {
      co_return (co_await rx.recv()).has_value();
    }(rx));
    // Were close() to run first, the receive would still return empty, so the pause is what makes
    // this a test of the wake-up.
    co_await sleep(10ms);
    tx.close();
    auto got = co_await recv_waiter.join();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(*got);

    auto [tx2, rx2] = channel<int>(1);
    // Fills the only slot, so the helper's send of 2 has to wait. Closing then refuses the 2 but
    // keeps the 1 that is already queued.
    co_await tx2.send(1);
    auto send_waiter = rt->spawn([](Sender<int> tx) -> asio::awaitable<bool> {
      co_return (co_await tx.send(2)).has_value();
    }(tx2));
    co_await sleep(10ms);
    rx2.close();
    auto sent = co_await send_waiter.join();
    CO_ASSERT_TRUE(sent.has_value());
    EXPECT_FALSE(*sent);
    EXPECT_EQ(co_await rx2.recv(), std::optional<int>(1));
    EXPECT_EQ(co_await rx2.recv(), std::nullopt);
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Channel, HugeCapacityIsNotPreallocated) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    // 10^8 slots of 4 KiB would be 400 GB.
    auto [tx, rx] = channel<std::array<char, 4096>>(100'000'000);
    EXPECT_EQ(tx.capacity(), 100'000'000u);
    co_await tx.send(std::array<char, 4096>{'a'});
    EXPECT_EQ((co_await rx.recv()).value()[0], 'a');
  }());
  ASSERT_TRUE(r.has_value());
}

// Several producers and consumers on several threads, consumers sometimes
// cancelled while waiting; the channel closes when the producers finish.
// Every item arrives exactly once.
TEST_F(Channel, MpmcDeliversEveryItemOnceAcrossCancellationAndClose) {
  static constexpr int kProducers = 4, kConsumers = 4, kItems = 1500;
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(16);
    // One counter for each of the 6000 values: producer p sends p * 1500 + i, so item 10 of
    // producer 2 is value 3010. The counters are atomic because consumers on different workers
    // raise them.
    auto seen = std::make_shared<std::vector<std::atomic<int>>>(kProducers * kItems);
    std::vector<JoinHandle<void>> producers, consumers;
    for (int p = 0; p < kProducers; ++p)
      producers.push_back(rt->spawn([](Sender<int> tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i)
          EXPECT_TRUE((co_await tx.send(p * kItems + i)).has_value());
      }(tx, p)));
    tx = Sender<int>();  // only the producers hold senders now
    for (int c = 0; c < kConsumers; ++c)
      consumers.push_back(
          rt->spawn([](Receiver<int> rx, auto seen, int c) -> asio::awaitable<void> {
            for (int n = 0;; ++n) {
              // One receive in five is raced, offset by consumer: consumer 0 at n = 0, 5, 10,
              // consumer 3 at n = 2, 7. The timeout is 0, 10 or 20 microseconds; for consumer 0 it
              // is 0, then 20, then 10.
              if ((n + c) % 5 == 0) {
                // A receive that loses a race must not swallow an item.
                auto got = co_await race(rx.recv(), sleep(std::chrono::microseconds(n % 3 * 10)));
                if (got.index() == 0) {
                  auto& v = std::get<0>(got);
                  if (!v) co_return;
                  ++(*seen)[*v];
                }
                continue;
              }
              auto v = co_await rx.recv();
              if (!v) co_return;
              ++(*seen)[*v];
            }
          }(rx, seen, c)));
    rx = Receiver<int>();
    // Once the producers end, their senders are gone; each consumer then helps drain the queue and
    // gets the empty optional that ends its loop. The counts below are final only after both sets
    // of joins.
    for (auto& h : producers) EXPECT_TRUE((co_await h.join()).has_value());
    for (auto& h : consumers) EXPECT_TRUE((co_await h.join()).has_value());
    int lost = 0, dup = 0;
    for (auto& s : *seen) {
      lost += s.load() == 0;
      dup += s.load() > 1;
    }
    EXPECT_EQ(lost, 0) << "items lost";
    EXPECT_EQ(dup, 0) << "items delivered twice";
  }());
  ASSERT_TRUE(r.has_value());
}

// A receive woken by a send but cancelled before it resumed (its race was
// settled by the other branch first) must leave the item in the channel.
// One worker makes the order exact: the notify and the send are both queued
// before either waiting branch runs.
TEST(ChannelOrder, ReceiveWokenThenCancelledTakesNothing) {
  auto rt = make_runtime(1);
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto [tx, rx] = channel<int>(4);
    auto other = std::make_shared<Notify>();
    auto raced = rt->spawn([](Receiver<int> rx, auto other) -> asio::awaitable<std::size_t> {
      auto v = co_await race(other->notified(), rx.recv());
      co_return v.index();
    }(rx, other));
    co_await sleep(20ms);
    // No co_await stands between these two calls, so the single worker cannot resume the raced
    // task until the join below suspends.
    other->notify_waiters();
    EXPECT_TRUE(tx.try_send(42).has_value());
    auto winner = co_await raced.join();
    CO_ASSERT_TRUE(winner.has_value());
    EXPECT_EQ(*winner, 0u);
    auto left = rx.try_recv();
    CO_ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, 42) << "the cancelled receive swallowed the item";
  }());
  ASSERT_TRUE(r.has_value());
}

// Every receive takes the oldest item, however sends and receives interleave: with the queue
// emptied in between, and with items queued behind others the whole time.
TEST(ChannelOrder, InterleavedSendsAndReceivesKeepOrder) {
  // Sends that many items, then takes that many; the item numbers keep counting up across steps.
  struct Step {
    int send;
    int recv;
  };
  // Each script takes as many as it sends, so it ends empty. The third sends 0, 1, 2 and takes 0,
  // 1; sends 3, 4 and takes 2; sends 5 and takes 3, 4, 5. Its size() is 3 at each check.
  const std::vector<std::vector<Step>> scripts = {
      {{1, 1}, {1, 1}, {1, 1}},
      {{2, 1}, {1, 1}, {1, 1}, {0, 1}},
      {{3, 0}, {0, 2}, {2, 0}, {0, 1}, {1, 3}},
  };
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    SCOPED_TRACE(s);
    auto [tx, rx] = unbounded_channel<int>();
    int sent = 0;
    int received = 0;
    for (const Step& step : scripts[s]) {
      for (int i = 0; i < step.send; ++i) ASSERT_TRUE(tx.try_send(sent++).has_value());
      EXPECT_EQ(rx.size(), static_cast<std::size_t>(sent - received));
      for (int i = 0; i < step.recv; ++i) {
        auto v = rx.try_recv();
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, received++);
      }
    }
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::empty);
  }
}

TEST_F(Channel, UnboundedNeverWaits) {
  auto r = run(*rt, []() -> asio::awaitable<void> {
    auto [tx, rx] = unbounded_channel<int>();
    for (int i = 0; i < 10000; ++i) EXPECT_TRUE(tx.try_send(i).has_value());
    EXPECT_EQ(rx.size(), 10000u);
    long sum = 0;
    // Without this close the loop below would wait forever after the last item. The sum of 0 to
    // 9999 is 49,995,000.
    tx.close();
    while (auto v = co_await rx.recv()) sum += *v;
    EXPECT_EQ(sum, 10000L * 9999 / 2);
  }());
  ASSERT_TRUE(r.has_value());
}

TEST_F(Channel, WatchWakesOnlyOnModificationAndEndsWithSender) {
  auto r = run(*rt, [rt = rt]() -> asio::awaitable<void> {
    auto [tx, rx] = watch_channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    EXPECT_FALSE(co_await finishes_within(rx.changed(), 10ms));

    EXPECT_FALSE(tx.send_if_modified([](int&) { return false; }));
    EXPECT_FALSE(rx.has_changed()) << "an unmodified value was announced";
    EXPECT_TRUE(tx.send_if_modified([](int& v) {
      v = 7;
      return true;
    }));
    EXPECT_TRUE(co_await finishes_within(rx.changed(), 5s));
    EXPECT_EQ(rx.borrow(), 7);
    EXPECT_FALSE(rx.has_changed());

    // A waiter already parked is woken by a send.
    auto rx2 = tx.subscribe();
    // rx2 subscribed after 7 was set and counts it as seen; otherwise changed() would return at
    // once and the waiter would yield 7 instead of 9.
    auto waiter = rt->spawn([](WatchReceiver<int> rx) -> asio::awaitable<int> {
      co_await rx.changed();
      co_return rx.borrow_and_update();
    }(rx2));
    co_await sleep(10ms);
    tx.send(9);
    auto got = co_await waiter.join();
    CO_ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 9);
    // The waiter's copy went with its frame, which leaves rx and rx2.
    EXPECT_EQ(tx.receiver_count(), 2u);

    {
      // Moving the sender into an inner scope destroys it at the brace. rx last saw 7, so its next
      // changed() still reports the unseen 9, and the one after that reports the end.
      auto gone = std::move(tx);
    }
    EXPECT_TRUE(co_await rx.changed()) << "the last value sent must still be seen";
    EXPECT_FALSE(co_await rx.changed()) << "the end of the sender must be reported";
  }());
  ASSERT_TRUE(r.has_value());
}

}  // namespace
