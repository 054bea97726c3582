#include "common/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <algorithm>
#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "common/async/mutex.hpp"
#include "common/async/parallel.hpp"
#include "common/async/timeout.hpp"
#include "common/async/watch.hpp"
#include "support/async.hpp"

namespace velvane::async {
namespace {

using namespace std::chrono_literals;

using testing::run;

TEST(Broadcast, SendWithoutReceiverIsDropped) {
  Sender<int> tx(4);
  tx.send(1);
  auto rx = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(rx.try_recv()->value(), 2);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(Broadcast, LagIsReportedExactlyPastCapacity) {
  Sender<int> tx(512);
  auto exact = tx.subscribe();
  auto over = tx.subscribe();
  for (int i = 0; i < 512; ++i) tx.send(i);
  // 512 behind is still within the window: every value arrives, in order.
  for (int i = 0; i < 512; ++i) ASSERT_EQ(exact.try_recv()->value(), i);
  tx.send(512);
  EXPECT_EQ(over.try_recv()->error(), RecvError::lagged);
  // After the lag the receiver resumes at the oldest value still kept.
  EXPECT_EQ(over.try_recv()->value(), 1);
  EXPECT_EQ(exact.try_recv()->value(), 512);
}

TEST(Broadcast, CloseIsSeenByEveryReceiverAfterDraining) {
  std::optional<Sender<int>> tx(std::in_place, 8);
  auto a = tx->subscribe();
  auto b = tx->subscribe();
  tx->send(7);
  {
    Sender<int> clone(*tx);  // a clone keeps the channel open
    tx.reset();
    EXPECT_EQ(a.try_recv()->value(), 7);
    EXPECT_FALSE(a.try_recv().has_value());
  }
  EXPECT_EQ(a.try_recv()->error(), RecvError::closed);
  EXPECT_EQ(b.try_recv()->value(), 7);
  EXPECT_EQ(b.try_recv()->error(), RecvError::closed);
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnClose) {
  auto result = run([]() -> Task<std::vector<int>> {
    auto tx = std::make_shared<Sender<int>>(4);
    auto rx = tx->subscribe();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [tx]() -> Task<void> {
      co_await sleep_for(5ms);
      tx->send(1);
      co_await sleep_for(5ms);
      tx->send(2);
      tx->close();
    }, asio::detached);
    std::vector<int> got;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) {
        got.push_back(r.error() == RecvError::closed ? -1 : -2);
        break;
      }
      got.push_back(*r);
    }
    co_return got;
  }());
  EXPECT_EQ(result, (std::vector<int>{1, 2, -1}));
}

TEST(Broadcast, ManyThreadsKeepFifoPerReceiver) {
  constexpr int kValues = 20000;
  constexpr int kReceivers = 6;
  asio::thread_pool pool(4);
  auto tx = std::make_shared<Sender<int>>(kValues + 1);  // large enough that nobody lags
  std::vector<Receiver<int>> receivers;
  for (int i = 0; i < kReceivers; ++i) receivers.push_back(tx->subscribe());
  std::atomic<int> ok{0};
  for (auto& rx : receivers) {
    asio::co_spawn(asio::make_strand(pool), [&rx, &ok]() -> Task<void> {
      int expected = 0;
      for (;;) {
        auto r = co_await rx.recv();
        if (!r) break;
        if (*r != expected++) co_return;
      }
      if (expected == kValues) ++ok;
    }, asio::detached);
  }
  std::thread producer([tx]() mutable {
    for (int i = 0; i < kValues; ++i) tx->send(i);
    tx.reset();
  });
  tx.reset();
  producer.join();
  pool.join();
  EXPECT_EQ(ok.load(), kReceivers);
}

TEST(Broadcast, SlowReceiverLagsWithoutSlowingTheSender) {
  Sender<int> tx(512);
  auto slow = tx.subscribe();
  auto fast = tx.subscribe();
  for (int i = 0; i < 2000; ++i) {
    tx.send(i);  // never blocks, whatever the slow receiver does
    ASSERT_EQ(fast.try_recv()->value(), i);
  }
  EXPECT_EQ(slow.try_recv()->error(), RecvError::lagged);
}

TEST(Watch, PublishWakesEveryWatcherAndReadMarksSeen) {
  auto got = run([]() -> Task<std::vector<int>> {
    auto w = std::make_shared<Watch<int>>(0);
    auto a = w->subscribe();
    auto b = w->subscribe();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [w]() -> Task<void> {
      co_await sleep_for(5ms);
      w->publish(5);
    }, asio::detached);
    co_await a.changed();
    co_await b.changed();
    std::vector<int> out{a.read(), b.peek()};
    // b has not marked 5 as seen, so changed() returns at once; a must wait for news.
    co_await b.changed();
    w->publish(5);  // same value, still a publish
    co_await a.changed();
    out.push_back(a.read());
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{5, 5, 5}));
}

TEST(Watch, ChangedCanBeCancelledByATimeout) {
  auto r = run([]() -> Task<Result<void>> {
    Watch<int> w(1);
    auto rx = w.subscribe();
    co_return co_await with_timeout<void>(10ms, [&]() -> Task<Result<void>> {
      co_await rx.changed();
      co_return Result<void>{};
    }());
  }());
  EXPECT_EQ(r.error(), Code::timeout);
}

TEST(WithTimeout, ResultWinsBeforeTheLimitAndTheLimitGivesItsWord) {
  auto fast = run(with_timeout<int>(5s, []() -> Task<Result<int>> { co_return 42; }()));
  EXPECT_EQ(fast.value(), 42);

  auto failed = run(with_timeout<int>(5s, []() -> Task<Result<int>> { co_return fail(Code::tcp); }()));
  EXPECT_EQ(failed.error(), Code::tcp);  // an early failure is not a timeout

  auto start = std::chrono::steady_clock::now();
  auto slow = run(with_timeout<int>(20ms, []() -> Task<Result<int>> {
    co_await sleep_for(10s);
    co_return 1;
  }(), Code::obs));
  EXPECT_EQ(slow.error(), Code::obs);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // the sleeping operand was cancelled
}

TEST(WithTimeout, AThrowingOperandFailsAtOnceInsteadOfWaitingForTheLimit) {
  // Were the throw lost, this would wait the full hour (and the test time out).
  auto thrown = run(with_timeout<int>(1h, []() -> Task<Result<int>> {
    co_await sleep_for(1ms);
    throw std::runtime_error("operand broke");
  }(), Code::obs));
  EXPECT_EQ(thrown.error(), Code::state);
}

// An operation that finishes after `delay` with `value`, or fails with `code`, or throws.
Task<Result<int>> after(std::chrono::milliseconds delay, Result<int> value, bool throws = false) {
  co_await sleep_for(delay);
  if (throws) throw std::runtime_error("operation broke");
  co_return value;
}

TEST(RunAll, EveryOperationGetsItsResultInTheOrderGivenAndAThrowReadsAsState) {
  auto s = run([]() -> Task<Settled<int>> {
    std::vector<Task<Result<int>>> ops;
    ops.push_back(after(20ms, 1));                // finishes last, stays first
    ops.push_back(after(1ms, fail(Code::tcp)));
    ops.push_back(after(5ms, 0, true));
    ops.push_back(after(10ms, 4));
    co_return co_await run_all(std::move(ops));
  }());
  ASSERT_EQ(s.results.size(), 4u);
  EXPECT_EQ(s.results[0].value(), 1);  // a failure elsewhere cancels nothing by default
  EXPECT_EQ(s.results[1].error(), Code::tcp);
  EXPECT_EQ(s.results[2].error(), Code::state);
  EXPECT_EQ(s.results[3].value(), 4);
  EXPECT_EQ(s.first_failure, 1u);
}

TEST(RunAll, NoOperationsAndNoFailures) {
  auto none = run(run_all(std::vector<Task<Result<int>>>{}));
  EXPECT_TRUE(none.results.empty());
  EXPECT_FALSE(none.first_failure.has_value());

  auto fine = run([]() -> Task<Settled<void>> {
    std::vector<Task<Result<void>>> ops;
    for (int i = 0; i < 3; ++i) ops.push_back([]() -> Task<Result<void>> { co_return Result<void>{}; }());
    co_return co_await run_all(std::move(ops), Until::first_failure);
  }());
  EXPECT_EQ(fine.results.size(), 3u);
  EXPECT_TRUE(std::ranges::all_of(fine.results, [](const auto& r) { return r.has_value(); }));
  EXPECT_FALSE(fine.first_failure.has_value());
}

TEST(RunAll, TheFirstFailureCancelsTheOthersWhenAsked) {
  struct Case {
    bool throws;
    Code first;
  };
  for (auto c : {Case{false, Code::url}, Case{true, Code::state}}) {
    auto s = run([c]() -> Task<Settled<int>> {
      std::vector<Task<Result<int>>> ops;
      ops.push_back(after(1h, 1));  // without the cancellation the test would time out
      ops.push_back(after(1ms, fail(Code::url), c.throws));
      ops.push_back(after(1h, 3));
      co_return co_await run_all(std::move(ops), Until::first_failure);
    }());
    ASSERT_EQ(s.first_failure, 1u);
    EXPECT_EQ(s.results[1].error(), c.first);
    EXPECT_FALSE(s.results[0].has_value());  // cancelled, not finished
    EXPECT_FALSE(s.results[2].has_value());
  }
}

TEST(AsyncMutex, TryLockRefusesWhileHeldAndLockWaitsInOrder) {
  auto order = run([]() -> Task<std::vector<int>> {
    AsyncMutex m;
    std::vector<int> order;
    auto first = m.try_lock();
    EXPECT_TRUE(first.has_value());
    EXPECT_FALSE(m.try_lock().has_value());
    auto ex = co_await asio::this_coro::executor;
    for (int i = 1; i <= 3; ++i) {
      asio::co_spawn(ex, [&m, &order, i]() -> Task<void> {
        auto g = co_await m.lock();
        order.push_back(i);
        co_await sleep_for(1ms);
      }, asio::detached);
    }
    co_await sleep_for(5ms);
    order.push_back(0);
    first.reset();
    auto last = co_await m.lock();
    order.push_back(4);
    co_return order;
  }());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterPassesThePermitOn) {
  auto r = run([]() -> Task<bool> {
    AsyncMutex m;
    auto held = m.try_lock();
    auto timed_out = co_await with_timeout<int>(5ms, [&]() -> Task<Result<int>> {
      auto g = co_await m.lock();
      co_return 1;
    }());
    EXPECT_EQ(timed_out.error(), Code::timeout);
    held.reset();
    auto again = co_await with_timeout<int>(1s, [&]() -> Task<Result<int>> {
      auto g = co_await m.lock();
      co_return 2;
    }());
    co_return again.has_value() && *again == 2;
  }());
  EXPECT_TRUE(r);
}

}  // namespace
}  // namespace velvane::async
