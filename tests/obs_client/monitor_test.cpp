/*
 * Runs the monitor in the background against a fake OBS and watches the status map it writes to.
 * Each monitor test stores what the monitor needs, starts it, and waits for a key to take a value
 * instead of sleeping. Changing the model or muting the server midway shows how polling, loss of
 * the connection and reconnection appear in the map. The rate meter is tested alone with made-up
 * times.
 */
#include "obs_client/monitor.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "status/keys.hpp"
#include "obs_client/model.hpp"
#include "support/async.hpp"
#include "support/stores.hpp"

namespace velvane::obs_client {
namespace {

using nlohmann::json;
using testing::FakeObs;
using namespace std::chrono_literals;

// Rates are in kilobits per second: 562,500 bytes in one second are 4,500,000 bits, hence 4500.
// The drop to 10 gives 0 and becomes the new base, so the next 125,000 bytes over half a second
// give 2000.
TEST(Rate, MeterNeedsAPreviousSampleAndIgnoresACounterGoingDown) {
  RateMeter meter;
  auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  EXPECT_FALSE(meter.sample(1'000'000, t0));
  EXPECT_EQ(meter.sample(1'562'500, t0 + 1s), 4500u);
  EXPECT_EQ(meter.sample(10, t0 + 2s), 0u);  // OBS restarted its output
  EXPECT_EQ(meter.sample(10 + 125'000, t0 + 2500ms), 2000u);
}

// Short limits, so that a silent server is given up and a connection retried well within a test's
// waiting time.
Limits fast() {
  Limits l;
  l.monitor_connect = 2s;
  l.monitor_cycle = 400ms;
  l.monitor_retry = 100ms;
  l.monitor_interval = 50ms;
  return l;
}

TEST(Monitor, CopiesOBSValuesAsSentAndWritesRateFromTheSecondCycle) {
  testing::Stores s;
  ASSERT_TRUE(s.vault.save("obs", "pw"));
  testing::ObsModel model;
  model.stats = {{"cpuUsage", 12.5}, {"activeFps", "30"}};  // copied as sent, even a string
  model.stream = {{"outputActive", true}, {"outputReconnecting", false}, {"outputTotalFrames", 900},
                  {"outputSkippedFrames", 3}, {"outputBytes", 1000}};
  FakeObs obs("pw", model.answerer());
  testing::Background running(monitor({s.state, s.vault, obs.endpoint(), fast()}));

  // "obs" is written on connecting, before the first cycle's values: wait for those.
  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
  ASSERT_TRUE(testing::shows(s.state, keys::lost, 3));
  auto first = s.state.status();
  EXPECT_EQ(first[keys::cpu], 12.5);
  EXPECT_EQ(first[keys::fps], "30");
  EXPECT_EQ(first[keys::live], true);
  EXPECT_EQ(first[keys::reconnecting], false);
  EXPECT_EQ(first[keys::total], 900);
  EXPECT_EQ(first[keys::lost], 3);
  // Stats requests come in pairs; one pair has been answered and its keys written.
  if (obs.requests().size() <= 2) {
    // The requests are counted after the snapshot was taken, so a count of two proves that no
    // second cycle had begun by then. With more, the rate may rightly be present and nothing is
    // checked.
    EXPECT_FALSE(first.contains(keys::rate));
  }

  {
    // The same lock that answer() takes, so no reply is built between the two changes.
    std::lock_guard lock(model.mutex);
    model.stream["outputBytes"] = 1000 + 10'000'000;
    model.stats.erase("cpuUsage");
  }
  ASSERT_TRUE(s.state.wait_for([](const json& snap) { return snap.contains(keys::rate); }, 30s));
  // The value depends on the time between two polls, so only its type is checked.
  EXPECT_TRUE(s.state.status()[keys::rate].is_number_unsigned());
  // A field that OBS stops sending becomes null; the earlier 12.5 must not linger.
  ASSERT_TRUE(testing::shows(s.state, keys::cpu, nullptr));
}

TEST(Monitor, FirstCycleOfAConnectionWritesNoRate) {
  testing::Stores s;
  ASSERT_TRUE(s.vault.save("obs", "pw"));
  testing::ObsModel model;
  // Only the first GetStreamStatus is answered: exactly one cycle on this connection.
  std::atomic<int> streams{0};
  FakeObs obs("pw", [&](const std::string& type, const json& data) -> std::vector<testing::Out> {
    // The counter rises only for GetStreamStatus and is not reset on reconnecting, so later
    // connections get no stream status either and can't produce a rate.
    if (type == "GetStreamStatus" && streams++ > 0) return {};
    return model.answer(type, data);
  });
  testing::Background running(monitor({s.state, s.vault, obs.endpoint(), fast()}));
  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
  ASSERT_TRUE(testing::shows(s.state, keys::obs, false));
  EXPECT_FALSE(s.state.status().contains(keys::rate));
}

TEST(Monitor, GoesFalseWhenOBSStopsAnsweringAndReconnects) {
  testing::Stores s;
  ASSERT_TRUE(s.vault.save("obs", "pw"));
  testing::ObsModel model;
  std::atomic<bool> hang{false};
  FakeObs obs("pw", [&](const std::string& type, const json& data) -> std::vector<testing::Out> {
    if (hang) return {};
    return model.answer(type, data);
  });
  testing::Background running(monitor({s.state, s.vault, obs.endpoint(), fast()}));
  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
  hang = true;
  ASSERT_TRUE(testing::shows(s.state, keys::obs, false));
  EXPECT_EQ(s.state.status()[keys::cpu], 2.5);  // last values kept
  hang = false;
  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
  // At least two, because the monitor may have connected more than once while requests went
  // unanswered.
  EXPECT_GE(obs.connections(), 2);
}

TEST(Monitor, RetriesWhileNothingListensOrNoPasswordIsStored) {
  testing::Stores s;
  // Starts from true, so the wait for false below can succeed only if something writes it.
  s.state.show(keys::obs, true);
  testing::ObsModel model;
  FakeObs obs("pw", model.answerer());
  testing::Background running(monitor({s.state, s.vault, obs.endpoint(), fast()}));
  ASSERT_TRUE(testing::shows(s.state, keys::obs, false));
  EXPECT_EQ(obs.connections(), 0);
  ASSERT_TRUE(s.vault.save("obs", "pw"));
  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
}

TEST(Monitor, ACommandRunsBesideThePollingSession) {
  testing::Stores s;
  ASSERT_TRUE(s.vault.save("obs", "pw"));
  ASSERT_TRUE(s.vault.save("local", "k"));
  testing::ObsModel model;
  // The command refuses to start a stream unless OBS points at the local server with the stored
  // key.
  model.service = {{"streamServiceType", "rtmp_custom"},
                   {"streamServiceSettings", {{"server", std::string(kLocalServer)}, {"key", "k"}}}};
  FakeObs obs("pw", model.answerer());
  testing::Background running(monitor({s.state, s.vault, obs.endpoint(), fast()}));
  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
  EXPECT_TRUE(testing::run(command({s.state, s.vault, obs.endpoint()}, "StartStream")));
  ASSERT_TRUE(testing::shows(s.state, keys::live, true));
  // One connection is the monitor's and the other the command's own; a third would mean that one
  // of them had to reconnect.
  EXPECT_EQ(obs.connections(), 2);
}

}  // namespace
}  // namespace velvane::obs_client
