#include "main/plan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <random>
#include <thread>

#include "common/async/timeout.hpp"
#include "status/keys.hpp"
#include "relay_engine/ingest.hpp"
#include "support/core_rig.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The plan itself on a core of four threads, with scripted checks and OBS commands.
struct Fixture : testing::CoreRig {
  std::mutex mutex;
  std::map<unsigned, Code> failing;        // check result per index (absent: passes)
  std::map<unsigned, std::chrono::milliseconds> slow;  // check delay per index
  std::vector<unsigned> checked;
  std::vector<std::string> obs_calls;
  std::optional<Code> obs_fails;
  std::function<void()> during_start_stream;
  PlanPeers peers;

  Fixture() : CoreRig(4) {
    core.STATE.listening();
    peers.check = [this](unsigned i) -> Task<Result<void>> {
      std::chrono::milliseconds delay{0};
      std::optional<Code> code;
      {
        std::lock_guard lock(mutex);
        checked.push_back(i);
        if (slow.contains(i)) delay = slow[i];
        if (failing.contains(i)) code = failing[i];
      }
      if (delay.count()) co_await async::sleep_for(delay);
      if (code) co_return fail(*code);
      co_return Result<void>{};
    };
    peers.obs_command = [this](std::string_view name) -> Task<Result<void>> {
      {
        std::lock_guard lock(mutex);
        obs_calls.emplace_back(name);
      }
      if (name == "StartStream" && during_start_stream) during_start_stream();
      if (obs_fails) co_return fail(*obs_fails);
      co_return Result<void>{};
    };
  }
  ~Fixture() { pool.join(); }  // before the scripts and records above go

  /// One plan call, awaited (the dispatcher's `call` is the rig's).
  Result<void> run_plan(Modes modes, std::string action, bool single = false,
                        std::optional<std::uint32_t> hold = std::nullopt) {
    auto f = asio::co_spawn(asio::make_strand(pool), plan(core, peers, modes, std::move(action), single, hold),
                            asio::use_future);
    return f.get();
  }
  bool armed() { return core.STATE.status()[keys::armed] == true; }
};

constexpr Modes two_on{1, 0, 2, 0, 0, 0, 0, 0};

TEST(Plan, RefusesBadRequestsWithoutSideEffects) {
  struct Case {
    const char* name;
    Modes modes;
    const char* action;
    bool single;
    Code expected;
  };
  const Case cases[] = {
      {"mode 11", {11, 0, 0, 0, 0, 0, 0, 0}, "start", false, Code::input},
      {"all off", {}, "start", false, Code::input},
      {"single with two on", two_on, "start", true, Code::input},
      {"single with none on", {}, "start", true, Code::input},
      {"unknown action", two_on, "pause", false, Code::stale},
      {"update while idle", two_on, "update", false, Code::stale},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    EXPECT_EQ(f.run_plan(c.modes, c.action, c.single).error(), c.expected);
    EXPECT_FALSE(f.armed());
    EXPECT_TRUE(f.checked.empty());
    EXPECT_TRUE(f.obs_calls.empty());
    EXPECT_EQ(f.core.PLAN.get(), Modes{});
  }
}

// The hold limit: five minutes unless a start names another (up to thirty), kept by an
// update, gone with a stop; out of range it is refused before anything is touched.
TEST(Plan, HoldLimitComesWithTheStartAndGoesWithTheStop) {
  Fixture f;
  EXPECT_EQ(f.run_plan(two_on, "start", false, 1801).error(), Code::input);
  EXPECT_FALSE(f.armed());
  EXPECT_TRUE(f.checked.empty());
  ASSERT_TRUE(f.run_plan(two_on, "start"));
  EXPECT_EQ(f.core.HOLD.load(), 300'000);
  ASSERT_TRUE(f.run_plan({}, "stop"));
  EXPECT_EQ(f.core.HOLD.load(), 0);
  ASSERT_TRUE(f.run_plan(two_on, "start", false, 0));
  EXPECT_EQ(f.core.HOLD.load(), 0);
  ASSERT_TRUE(f.run_plan({}, "stop"));
  ASSERT_TRUE(f.run_plan(two_on, "start", false, 1800));
  ASSERT_TRUE(f.run_plan(Modes{1, 0, 0, 0, 0, 0, 0, 0}, "update", false, 60));
  EXPECT_EQ(f.core.HOLD.load(), 1'800'000);
}

TEST(Plan, StartNeedsTheLocalServer) {
  Fixture f;
  f.core.STATE.listener_broken("1935");
  EXPECT_EQ(f.run_plan(two_on, "start").error(), Code::input);
  EXPECT_TRUE(f.checked.empty());
}

TEST(Plan, StartChecksStartsObsAndStopUndoesIt) {
  Fixture f;
  ASSERT_TRUE(f.run_plan(two_on, "start"));
  EXPECT_TRUE(f.armed());
  EXPECT_EQ(f.core.PLAN.get(), two_on);
  EXPECT_EQ(f.core.STATE.status()[keys::modes], nlohmann::json(two_on));
  std::sort(f.checked.begin(), f.checked.end());
  EXPECT_EQ(f.checked, (std::vector<unsigned>{0, 2}));
  EXPECT_EQ(f.obs_calls, (std::vector<std::string>{"StartStream"}));

  EXPECT_EQ(f.run_plan(two_on, "start").error(), Code::stale);  // already armed
  EXPECT_EQ(f.run_plan(Modes{1}, "update", true).error(), Code::stale);  // other broadcast mode

  f.core.STATE.publish_started(1);
  relay::end_of_session(f.core.STATE);  // OBS left while armed: the signal is lost
  ASSERT_EQ(f.core.STATE.status()[keys::signal_lost], true);
  ASSERT_TRUE(f.run_plan({}, "stop"));
  EXPECT_FALSE(f.armed());
  EXPECT_EQ(f.core.STATE.status()[keys::signal_lost], false);
  EXPECT_EQ(f.core.PLAN.get(), Modes{});
  EXPECT_EQ(f.core.STATE.status()[keys::modes], nlohmann::json(Modes{}));
  EXPECT_EQ(f.obs_calls, (std::vector<std::string>{"StartStream", "StopStream"}));
}

TEST(Plan, ObsAlreadyPublishingIsLeftAlone) {
  Fixture f;
  f.core.STATE.publish_started(1);
  ASSERT_TRUE(f.run_plan(two_on, "start"));
  ASSERT_TRUE(f.run_plan({}, "stop"));
  EXPECT_TRUE(f.obs_calls.empty());
}

TEST(Plan, StopWhileIdleTouchesNothingElse) {
  Fixture f;
  ASSERT_TRUE(f.run_plan({}, "stop"));
  auto snap = f.core.STATE.status();
  EXPECT_EQ(snap[keys::armed], false);
  EXPECT_EQ(snap[keys::signal_lost], false);
  EXPECT_TRUE(f.obs_calls.empty());
}

TEST(Plan, FailedStopStreamStillStopsTheRelay) {
  Fixture f;
  ASSERT_TRUE(f.run_plan(two_on, "start"));
  f.obs_fails = Code::obs;
  EXPECT_EQ(f.run_plan({}, "stop").error(), Code::check_obs);
  EXPECT_FALSE(f.armed());
  EXPECT_EQ(f.core.PLAN.get(), Modes{});
  // The next stop has nothing of OBS's left to undo.
  f.obs_calls.clear();
  EXPECT_TRUE(f.run_plan({}, "stop"));
  EXPECT_TRUE(f.obs_calls.empty());
}

TEST(Plan, FirstFailingCheckWinsAndAbandonsTheOthers) {
  Fixture f;
  f.slow[0] = 1h;  // would hang the start if it were not abandoned
  f.failing[2] = Code::tls;
  EXPECT_EQ(f.run_plan(two_on, "start").error(), Code::tls);
  EXPECT_FALSE(f.armed());
  EXPECT_TRUE(f.obs_calls.empty());
}

TEST(Plan, FailedStartStreamIsTheResult) {
  Fixture f;
  f.obs_fails = Code::target;
  EXPECT_EQ(f.run_plan(two_on, "start").error(), Code::target);
  EXPECT_FALSE(f.armed());
  EXPECT_EQ(f.core.PLAN.get(), Modes{});
}

TEST(Plan, UpdateChecksOnlyWhatItSwitchesOnOrChanges) {
  Fixture f;
  f.core.STATE.publish_started(1);
  ASSERT_TRUE(f.run_plan(two_on, "start"));
  f.checked.clear();
  // 0 unchanged, 2 switched off, 4 switched on, 5 switched on.
  ASSERT_TRUE(f.run_plan({1, 0, 0, 0, 3, 10, 0, 0}, "update"));
  std::sort(f.checked.begin(), f.checked.end());
  EXPECT_EQ(f.checked, (std::vector<unsigned>{4, 5}));
  EXPECT_EQ(f.core.PLAN.get(), (Modes{1, 0, 0, 0, 3, 10, 0, 0}));
  EXPECT_EQ(f.core.STATE.status()[keys::modes], nlohmann::json::parse("[1,0,0,0,3,10,0,0]"));
  EXPECT_TRUE(f.armed());
  EXPECT_TRUE(f.obs_calls.empty());  // an update never touches OBS
}

TEST(Plan, StopDuringTheChecksMakesTheStartStale) {
  Fixture f;
  f.slow[0] = 300ms;
  auto start = asio::co_spawn(asio::make_strand(f.pool), plan(f.core, f.peers, two_on, "start", false),
                              asio::use_future);
  while (true) {  // wait until the checks are under way
    std::lock_guard lock(f.mutex);
    if (f.checked.size() == 2) break;
  }
  ASSERT_TRUE(f.run_plan({}, "stop"));
  EXPECT_EQ(start.get().error(), Code::stale);
  EXPECT_FALSE(f.armed());
  EXPECT_EQ(f.core.PLAN.get(), Modes{});
  EXPECT_TRUE(f.obs_calls.empty());
}

TEST(Plan, StopRacingStartStreamStopsObsAgain) {
  Fixture f;
  f.during_start_stream = [&] {
    // A stop lands while OBS is being started.
    std::lock_guard lock(f.core.SESSION.mutex);
    ++f.core.SESSION.value.generation;
  };
  EXPECT_EQ(f.run_plan(two_on, "start").error(), Code::stale);
  EXPECT_EQ(f.obs_calls, (std::vector<std::string>{"StartStream", "StopStream"}));
  EXPECT_FALSE(f.armed());
}

TEST(Plan, TwoStartsAtOnceExactlyOneWins) {
  Fixture f;
  f.slow[0] = 50ms;
  auto a = asio::co_spawn(asio::make_strand(f.pool), plan(f.core, f.peers, two_on, "start", false), asio::use_future);
  auto b = asio::co_spawn(asio::make_strand(f.pool), plan(f.core, f.peers, two_on, "start", false), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_NE(ra.has_value(), rb.has_value());
  EXPECT_EQ((ra ? rb : ra).error(), Code::stale);
  EXPECT_TRUE(f.armed());
}

// OBS's session ends (the end-of-session rule) while a stop runs. Whatever the order, a
// disarmed relay never shows the signal as lost: the rule either runs wholly before the
// stop (which then clears the loss) or wholly after it (and then nothing was armed).
TEST(Plan, SessionEndRacingAStopNeverLeavesTheSignalLostWhileDisarmed) {
  Fixture f;
  std::mt19937 rng(77);
  std::chrono::nanoseconds stop_takes{50'000};
  int broken = 0;
  for (int i = 0; i < 4000 && broken == 0; ++i) {
    f.core.STATE.publish_started(1);  // OBS publishes: a start leaves OBS alone
    ASSERT_TRUE(f.run_plan(two_on, "start"));
    std::atomic<bool> go{false};
    // The rule lands anywhere within the time a stop takes, so every order occurs.
    const auto lead = std::chrono::nanoseconds(rng() % (stop_takes.count() + 1));
    std::thread ender([&] {
      while (!go.load()) {
      }
      const auto until = std::chrono::steady_clock::now() + lead;
      while (std::chrono::steady_clock::now() < until) {
      }
      relay::end_of_session(f.core.STATE);
    });
    const auto began = std::chrono::steady_clock::now();
    go = true;
    ASSERT_TRUE(f.run_plan({}, "stop"));
    stop_takes = std::chrono::steady_clock::now() - began;
    ender.join();
    auto snap = f.core.STATE.status();
    if (snap[keys::armed] == false && snap[keys::signal_lost] == true) ++broken;
  }
  EXPECT_EQ(broken, 0);
}

TEST(Plan, RandomConcurrentCallsNeverLeaveSessionPlanAndArmedDisagreeing) {
  Fixture f;
  f.slow[1] = 2ms;
  std::atomic<bool> broken{false};
  auto consistent = [&] {
    std::lock_guard lock(f.core.SESSION.mutex);
    auto snap = f.core.STATE.status();
    bool armed = snap[keys::armed] == true;
    auto planned = f.core.PLAN.get();
    // The window rebuilds its selection from "modes": they are the published plan's.
    return (armed || planned == Modes{}) && snap[keys::modes] == nlohmann::json(planned);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(1234 + t);
      const char* actions[] = {"start", "update", "stop"};
      for (int i = 0; i < 150; ++i) {
        Modes m{};
        m[rng() % 8] = static_cast<std::uint8_t>(1 + rng() % 10);
        if (rng() % 2) m[rng() % 8] = static_cast<std::uint8_t>(rng() % 11);
        if (rng() % 2 == 0) {
          f.core.STATE.publish_started(1);
        } else {
          relay::end_of_session(f.core.STATE);
        }
        (void)f.run_plan(m, actions[rng() % 3], false);
        if (!consistent()) broken = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_TRUE(consistent());
}

}  // namespace
}  // namespace velvane
