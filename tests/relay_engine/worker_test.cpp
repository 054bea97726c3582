#include "relay_engine/worker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "common/async/timeout.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "support/async.hpp"

namespace velvane::relay {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(Worker, IssueLabelsByExactWord) {
  EXPECT_EQ(issue_label(fail(Code::timeout)), "Sin video de OBS");
  EXPECT_EQ(issue_label(fail(Code::reject)), "Destino rechazado");
  EXPECT_EQ(issue_label(fail(Code::pipe)), "Revisa H.264, AAC y FFmpeg");
  EXPECT_EQ(issue_label(fail(Code::eof)), "Comprueba servidor y clave");
  EXPECT_EQ(issue_label(fail(Code::stall)), "Comprueba servidor y clave");
  EXPECT_EQ(issue_label(fail(Code::tls)), "Comprueba servidor y clave");
  EXPECT_EQ(issue_label(Result<void>{}), "Comprueba servidor y clave");
}

// A worker on slot 3 with a scripted attempt, run on one thread until `until` returns.
struct Harness {
  async::Watch<Modes> plan{Modes{}};
  StatusMap state;
  std::vector<std::uint8_t> attempts;  // mode of each attempt, in order
  std::vector<std::uint32_t> backoffs;
  WorkerLimits limits;

  Harness() {
    limits.backoff_unit = 1ms;
    limits.on_backoff = [this](std::uint32_t s) { backoffs.push_back(s); };
  }

  std::string port_state() { return state.status()["ports"]["3"].value("state", ""); }

  void run(Attempt attempt, std::function<Task<void>()> script) {
    testing::run([&]() -> Task<void> {
      co_await (worker(3, plan, state, std::move(attempt), limits) || script());
    }());
  }

  // Polls the status map (it has no events) until `pred` holds or 10 s pass.
  Task<bool> eventually(std::function<bool()> pred) {
    for (int i = 0; i < 10000; ++i) {
      if (pred()) co_return true;
      co_await async::sleep_for(1ms);
    }
    co_return false;
  }
};

Modes with_slot3(std::uint8_t mode) {
  Modes m{};
  m[3] = mode;
  return m;
}

TEST(Worker, RejectingDestinationBacksOffDoublingUpToThirtyTwo) {
  Harness h;
  h.plan.publish(with_slot3(2));
  h.run(
      [&](unsigned slot, std::uint8_t mode) -> Task<Result<void>> {
        EXPECT_EQ(slot, 3u);
        h.attempts.push_back(mode);
        EXPECT_EQ(h.port_state(), "Conectando");
        co_return fail(Code::reject);
      },
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await h.eventually([&] { return h.backoffs.size() >= 8; }));
      });
  EXPECT_EQ(h.backoffs, (std::vector<std::uint32_t>{1, 2, 4, 8, 16, 32, 32, 32}));
  EXPECT_EQ(h.state.status()["issue3"], "Destino rechazado");
  EXPECT_EQ(h.port_state(), "Reconectando");
  for (auto m : h.attempts) EXPECT_EQ(m, 2);
}

TEST(Worker, OffSlotIsPausedAndFollowsThePlan) {
  Harness h;
  h.run(
      [&](unsigned, std::uint8_t mode) -> Task<Result<void>> {
        h.attempts.push_back(mode);
        co_await async::sleep_for(1h);
        co_return Result<void>{};
      },
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await h.eventually([&] { return h.port_state() == "En pausa"; }));
        EXPECT_TRUE(h.attempts.empty());
        h.plan.publish(with_slot3(0));  // a write that leaves the slot off changes nothing
        co_await async::sleep_for(5ms);
        EXPECT_TRUE(h.attempts.empty());
        h.plan.publish(with_slot3(7));
        EXPECT_TRUE(co_await h.eventually([&] { return h.attempts.size() == 1; }));
        EXPECT_EQ(h.attempts[0], 7);
      });
}

TEST(Worker, ModeChangeCancelsTheAttemptAtOnceAndResetsBackoff) {
  Harness h;
  bool first_dropped = false;
  h.plan.publish(with_slot3(2));
  h.run(
      [&](unsigned, std::uint8_t mode) -> Task<Result<void>> {
        h.attempts.push_back(mode);
        if (h.attempts.size() <= 2) co_return fail(Code::pipe);  // back-off 1, then 2
        struct Drop {
          bool* flag;
          ~Drop() {
            if (flag) *flag = true;
          }
        } drop{mode == 2 ? &first_dropped : nullptr};
        if (mode == 2) {
          co_await async::sleep_for(1h);  // live until the mode changes
        }
        co_return fail(Code::reject);
      },
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await h.eventually([&] { return h.attempts.size() == 3; }));
        EXPECT_EQ(h.backoffs, (std::vector<std::uint32_t>{1, 2}));
        h.plan.publish(with_slot3(4));
        EXPECT_TRUE(co_await h.eventually([&] { return h.backoffs.size() == 3; }));
      });
  EXPECT_TRUE(first_dropped);
  EXPECT_EQ(h.attempts.back(), 4);
  EXPECT_EQ(h.backoffs.back(), 1u);  // reset by the mode change, not 4
  EXPECT_EQ(h.state.status()["issue3"], "Destino rechazado");
}

TEST(Worker, SwitchingOffDuringBackoffPausesAtOnce) {
  Harness h;
  h.limits.backoff_unit = 1h;
  h.plan.publish(with_slot3(1));
  h.run(
      [&](unsigned, std::uint8_t) -> Task<Result<void>> { co_return fail(Code::timeout); },
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await h.eventually([&] { return h.port_state() == "Reconectando"; }));
        EXPECT_EQ(h.state.status()["issue3"], "Sin video de OBS");
        h.plan.publish(with_slot3(0));
        EXPECT_TRUE(co_await h.eventually([&] { return h.port_state() == "En pausa"; }));
      });
}

TEST(Worker, LongLivedAttemptRestartsTheBackoff) {
  Harness h;
  h.limits.steady_after = 0s;  // every attempt counts as having stayed up long enough
  h.plan.publish(with_slot3(1));
  h.run(
      [&](unsigned, std::uint8_t) -> Task<Result<void>> { co_return Result<void>{}; },
      [&]() -> Task<void> {
        EXPECT_TRUE(co_await h.eventually([&] { return h.backoffs.size() >= 3; }));
      });
  EXPECT_EQ(h.backoffs[0], 1u);
  EXPECT_EQ(h.backoffs[1], 1u);
  EXPECT_EQ(h.backoffs[2], 1u);
  EXPECT_EQ(h.state.status()["issue3"], "Comprueba servidor y clave");
}

}  // namespace
}  // namespace velvane::relay
