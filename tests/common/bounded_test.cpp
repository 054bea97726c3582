#include "common/async/bounded.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "common/async/timeout.hpp"
#include "support/async.hpp"

namespace velvane::async {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using testing::run;

TEST(Bounded, TrySendReportsFullAndClosed) {
  auto [tx, rx] = make_bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), TrySend::sent);
  EXPECT_EQ(tx.try_send(2), TrySend::sent);
  EXPECT_EQ(tx.try_send(3), TrySend::full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(4), TrySend::sent);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  rx.close();
  EXPECT_EQ(tx.try_send(5), TrySend::closed);
}

TEST(Bounded, ClosingTheSendingSideKeepsQueuedValues) {
  asio::io_context io;
  auto [tx, rx] = make_bounded<int>(4);
  {
    auto second = tx;  // the channel closes when the last sender goes
    ASSERT_EQ(second.try_send(1), TrySend::sent);
    ASSERT_EQ(tx.try_send(2), TrySend::sent);
    tx.close();
  }
  auto got = run(io, [&]() -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }());
  EXPECT_EQ(got, (std::vector<int>{1, 2}));

  auto [tx2, rx2] = make_bounded<int>(4);
  {
    auto gone = std::move(tx2);
    ASSERT_EQ(gone.try_send(7), TrySend::sent);
  }
  EXPECT_EQ(run(io, rx2.recv()), 7);
  EXPECT_EQ(run(io, rx2.recv()), std::nullopt);
}

TEST(Bounded, SendWaitsForRoomAndFailsWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = make_bounded<int>(1);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  std::optional<BoundedReceiver<int>> receiver(std::move(rx));
  auto order = run(io, [&]() -> Task<std::vector<int>> {
    std::vector<int> events;
    auto sender = [&]() -> Task<void> {
      events.push_back(co_await tx.send(2) ? 2 : -2);  // waits: the queue is full
      events.push_back(co_await tx.send(3) ? 3 : -3);  // fails: the receiver has gone
    };
    auto receiver_side = [&]() -> Task<void> {
      co_await sleep_for(20ms);
      events.push_back(*co_await receiver->recv());  // 1, making room for 2
      co_await sleep_for(20ms);
      events.push_back(*co_await receiver->recv());  // 2
      receiver.reset();
    };
    co_await (sender() && receiver_side());
    co_return events;
  }());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 2, -3}));
}

TEST(Bounded, CancelledWaitsTakeAndLeaveNothing) {
  asio::io_context io;
  auto [tx, rx] = make_bounded<int>(1);
  // A receive cancelled by a time limit takes nothing …
  auto outcome = run(io, [&]() -> Task<std::size_t> {
    auto v = co_await (rx.recv() || sleep_for(10ms));
    co_return v.index();
  }());
  EXPECT_EQ(outcome, 1u);
  ASSERT_EQ(tx.try_send(1), TrySend::sent);
  // … and a send cancelled while the queue is full leaves nothing behind.
  outcome = run(io, [&]() -> Task<std::size_t> {
    auto v = co_await (tx.send(2) || sleep_for(10ms));
    co_return v.index();
  }());
  EXPECT_EQ(outcome, 1u);
  EXPECT_EQ(rx.size(), 1u);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Bounded, ManyValuesAcrossThreadsArriveInOrder) {
  asio::io_context producer_io;
  asio::io_context consumer_io;
  auto [tx, rx] = make_bounded<int>(3);
  constexpr int n = 5000;
  asio::co_spawn(producer_io, [&tx]() -> Task<void> {
    for (int i = 0; i < n; ++i) co_await tx.send(i);
    tx.close();
  }, asio::detached);
  std::thread producer([&] { producer_io.run(); });
  auto got = run(consumer_io, [&]() -> Task<std::vector<int>> {
    std::vector<int> v;
    while (auto x = co_await rx.recv()) v.push_back(*x);
    co_return v;
  }());
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
}  // namespace velvane::async
