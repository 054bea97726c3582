#include "status/status.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"

namespace velvane {
namespace {

using nlohmann::json;

TEST(StatusMap, FreshSnapshotHasExactlyTheStartingKeysInOrder) {
  StatusMap state;
  auto snap = state.status();
  std::vector<std::string> names;
  for (auto& [k, v] : snap.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"armed", "modes", "now", "obs", "ports", "rtmp", "saved",
                                              "stalled"}));
  EXPECT_EQ(snap["armed"], false);
  // Eight of each from the start, so the window never meets a short list.
  EXPECT_EQ(snap["modes"], json::parse("[0,0,0,0,0,0,0,0]"));
  EXPECT_EQ(snap["saved"], json::parse("[false,false,false,false,false,false,false,false]"));
  EXPECT_EQ(snap["ports"], json::object());
  EXPECT_EQ(snap["stalled"], false);
  EXPECT_TRUE(snap["now"].is_number_unsigned());
  // Serialised in sorted order, compactly.
  auto text = snap.dump();
  EXPECT_EQ(text.rfind("{\"armed\":false,\"modes\":[0,0,0,0,0,0,0,0],\"now\":", 0), 0u) << text;
}

TEST(StatusMap, EachStateShowsItsLabel) {
  const std::pair<PortState, std::string_view> states[] = {{PortState::paused, labels::paused},
                                                           {PortState::connecting, labels::connecting},
                                                           {PortState::live, labels::live},
                                                           {PortState::reconnecting, labels::reconnecting}};
  StatusMap state;
  for (const auto& [port_state, label] : states) {
    state.report(1, port_state, 0, 0);
    EXPECT_EQ(state.status()["ports"]["1"]["state"], label);
  }
}

TEST(StatusMap, EveryFactHasItsKeyAndValue) {
  StatusMap state;
  state.listening();
  state.arm({0, 1, 0, 0, 10, 0, 0, 2});
  state.record_saved(1);
  state.record_saved(7);
  state.publish_started(1000);
  state.input_window(2000, 4500.0, 30.0);
  state.report(3, PortState::live, 4400, 2);
  state.report_level(3, PortLevel{-6.5f, 1900, 1950});
  state.report_issue(3, std::nullopt);
  state.report_issue(4, labels::rejected);
  state.set_fault("VAULT");
  state.show(keys::cpu, 1.5);
  auto snap = state.status();
  snap.erase("now");
  snap["ports"]["3"].erase("at");
  EXPECT_EQ(snap, json::parse(R"({
    "armed": true, "cpu": 1.5, "fault": "VAULT", "hold": null, "inFps": 30.0, "inRate": 4500.0, "input": true,
    "issue3": null, "issue4": "Destino rechazado", "obs": false, "rtmp": true,
    "modes": [0, 1, 0, 0, 10, 0, 0, 2],
    "saved": [false, true, false, false, false, false, false, true],
    "signalLost": false, "since": 1000, "stalled": false, "videoAt": 2000,
    "ports": {"3": {"state": "En directo", "rate": 4400, "lost": 2, "db": -6.5,
                    "levelAt": 1900, "audioAt": 1950}}})"));
  // Until the first window the input's rate and frame rate are unknown.
  state.publish_started(3000);
  snap = state.status();
  EXPECT_TRUE(snap["inRate"].is_null());
  EXPECT_TRUE(snap["inFps"].is_null());
  EXPECT_EQ(snap["videoAt"], 3000u);
  // Disarming clears the published modes with it; what is saved stays saved.
  state.disarm();
  snap = state.status();
  EXPECT_EQ(snap["armed"], false);
  EXPECT_EQ(snap["modes"], json::parse("[0,0,0,0,0,0,0,0]"));
  EXPECT_EQ(snap["saved"][1], true);
}

// While the legs hold, the signal is lost and the input off, but every leg keeps its entry;
// OBS back or the end of the hold clears it.
TEST(StatusMap, HoldKeepsTheLegsEntriesAndEndsWithTheReturnOrTheSessionEnd) {
  for (bool back : {true, false}) {
    SCOPED_TRACE(back ? "OBS back" : "hold over");
    StatusMap state;
    state.arm({1});
    state.publish_started(1);
    state.report(2, PortState::live, 900, 0);
    EXPECT_TRUE(state.any_live());
    state.hold_started(5000, 65000);
    auto snap = state.status();
    EXPECT_EQ(snap["hold"], json::parse(R"({"since": 5000, "until": 65000})"));
    EXPECT_EQ(snap["signalLost"], true);
    EXPECT_EQ(snap["input"], false);
    EXPECT_EQ(snap["ports"]["2"]["state"], labels::live);
    EXPECT_TRUE(state.any_live());
    if (back) {
      state.publish_started(7000);
      snap = state.status();
      EXPECT_EQ(snap["signalLost"], false);
      EXPECT_EQ(snap["input"], true);
      EXPECT_EQ(snap["ports"]["2"]["state"], labels::live);
    } else {
      state.end_session();
      snap = state.status();
      EXPECT_EQ(snap["signalLost"], true);
      EXPECT_EQ(snap["ports"], json::object());
      EXPECT_FALSE(state.any_live());
    }
    EXPECT_TRUE(snap["hold"].is_null());
  }
  // A stop ends the hold at once, before its legs are gone.
  StatusMap state;
  state.arm({1});
  state.publish_started(1);
  state.hold_started(2, 3);
  state.disarm();
  EXPECT_TRUE(state.status()["hold"].is_null());
}

TEST(StatusMap, ATaskNobodyAwaitsLeavesAFaultOnlyWhenItThrew) {
  StatusMap state;
  record_fault(state)(nullptr);
  EXPECT_FALSE(state.status().contains("fault"));
  record_fault(state)(std::make_exception_ptr(std::runtime_error("broke")));
  EXPECT_EQ(state.status()["fault"], "STATE");
}

TEST(StatusMap, EndOfSessionRule) {
  struct Case {
    const char* name;
    bool armed;
    bool published;
    json signal_lost;  // null: key absent
  };
  const Case cases[] = {
      {"armed and publishing", true, true, true},
      {"publishing only", false, true, false},
      {"armed, never published", true, false, nullptr},
      {"neither", false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusMap state;
    if (c.armed) state.arm({1});
    if (c.published) state.publish_started(1);
    state.report(1, PortState::live, 1, 0);
    state.end_session();
    auto snap = state.status();
    EXPECT_EQ(snap.value("signalLost", json()), c.signal_lost);
    EXPECT_EQ(snap["input"], false);
    EXPECT_EQ(snap["ports"], json::object());
    EXPECT_FALSE(state.input());
  }
}

TEST(StatusMap, StalledRule) {
  struct Case {
    const char* name;
    json input;
    json video_at;  // null: key absent
    std::uint64_t now;
    bool stalled;
  };
  const Case cases[] = {
      {"3600 ms old", true, 1000u, 4600, true},
      {"exactly 3500 ms old", true, 1000u, 4500, false},
      {"3501 ms old", true, 1000u, 4501, true},
      {"videoAt after now", true, 9000u, 4600, false},
      {"input false", false, 0u, 100000, false},
      {"input not a boolean", 1, 0u, 100000, false},
      {"videoAt missing", true, nullptr, 100000, false},
      {"videoAt negative", true, -5, 100000, false},
      {"videoAt a float", true, 1.0, 100000, false},
      {"videoAt a string", true, "1", 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json snap = {{"input", c.input}};
    if (!c.video_at.is_null()) snap["videoAt"] = c.video_at;
    EXPECT_EQ(is_stalled(snap, c.now), c.stalled);
  }
}

TEST(StatusMap, SnapshotUsesTheStalledRule) {
  StatusMap state;
  state.publish_started(clock_ms() + 60'000);  // video "at" in the future: not stalled
  EXPECT_EQ(state.status()["stalled"], false);
  state.input_window(std::uint64_t{0}, 0, 0);
  // Only stalled once the process clock has passed 3500 ms, which a test cannot assume;
  // compare against the rule on the snapshot's own `now`.
  auto snap = state.status();
  EXPECT_EQ(snap["stalled"], snap["now"].get<std::uint64_t>() > 3500);
}

TEST(StatusMap, ReportCreatesAnEntryAndKeepsAudioFieldsOnlyWhileLive) {
  StatusMap state;
  state.report(5, PortState::connecting, 0, 0);
  auto entry = state.status()["ports"]["5"];
  EXPECT_EQ(entry["state"], "Conectando");
  std::vector<std::string> names;
  for (auto& [k, v] : entry.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"at", "lost", "rate", "state"}));

  state.report(5, PortState::live, 4500, 0);
  state.report_level(5, PortLevel{-6.0f, 1, 2});
  state.report(5, PortState::live, 4400, 3);
  entry = state.status()["ports"]["5"];
  EXPECT_EQ(entry["db"], -6.0);  // live → live keeps the level
  EXPECT_EQ(entry["rate"], 4400u);
  EXPECT_EQ(entry["lost"], 3u);

  state.report(5, PortState::reconnecting, 0, 0);
  entry = state.status()["ports"]["5"];
  EXPECT_FALSE(entry.contains("db"));  // any other state drops it
  EXPECT_EQ(entry["state"], "Reconectando");
}

TEST(StatusMap, FirstLiveReportAfterAnotherStateStartsAFreshEntry) {
  StatusMap state;
  state.report(0, PortState::connecting, 0, 0);
  state.report_level(0, PortLevel{-1.0f, 1, 2});  // not live: no level
  EXPECT_FALSE(state.status()["ports"]["0"].contains("db"));
  state.report(0, PortState::live, 1, 0);
  state.report_level(0, PortLevel{-1.0f, 1, 2});
  state.report(0, PortState::reconnecting, 0, 0);
  state.report(0, PortState::live, 1, 0);
  EXPECT_FALSE(state.status()["ports"]["0"].contains("db"));
}

TEST(StatusMap, ResetOfPortsRemovesEntriesAndTheNextReportRecreatesItsOwn) {
  StatusMap state;
  state.report(1, PortState::live, 1, 0);
  state.report(2, PortState::live, 1, 0);
  state.end_session();
  state.report(2, PortState::paused, 0, 0);
  auto ports = state.status()["ports"];
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports["2"]["state"], "En pausa");
}

TEST(StatusMap, ConcurrentWritersAndReadersNeverTearAnEntry) {
  StatusMap state;
  std::vector<std::thread> threads;
  for (unsigned slot = 0; slot < 8; ++slot) {
    threads.emplace_back([&state, slot] {
      for (int i = 0; i < 2000; ++i) state.report(slot, PortState::live, i, i);
    });
  }
  threads.emplace_back([&state] {
    for (int i = 0; i < 2000; ++i) {
      auto snap = state.status();
      for (auto& [k, entry] : snap["ports"].items()) {
        ASSERT_EQ(entry["rate"], entry["lost"]);  // both written under one hold
      }
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state.status()["ports"].size(), 8u);
}

TEST(StatusMap, EveryWriteCountsAndAWriteThatChangesNothingDoesNot) {
  StatusMap state;
  struct Case {
    const char* name;
    std::function<void(StatusMap&)> write;
    bool counts;
  };
  const Case cases[] = {
      {"level on no entry", [](StatusMap& s) { s.report_level(0, {-6, 1, 1}); }, false},
      {"window before any publish", [](StatusMap& s) { s.input_window(5, 1, 1); }, false},
      {"listening", [](StatusMap& s) { s.listening(); }, true},
      {"fault", [](StatusMap& s) { s.set_fault("VAULT"); }, true},
      {"listener broken", [](StatusMap& s) { s.listener_broken("1935"); }, true},
      {"arm", [](StatusMap& s) { s.arm({1}); }, true},
      {"saved", [](StatusMap& s) { s.record_saved(2); }, true},
      {"saved again", [](StatusMap& s) { s.record_saved(2); }, false},
      {"saved past the last", [](StatusMap& s) { s.record_saved(8); }, false},
      {"publish", [](StatusMap& s) { s.publish_started(10); }, true},
      {"window", [](StatusMap& s) { s.input_window(12, 3000, 30); }, true},
      {"report", [](StatusMap& s) { s.report(0, PortState::live, 1, 0); }, true},
      {"level", [](StatusMap& s) { s.report_level(0, {-6, 1, 1}); }, true},
      {"issue", [](StatusMap& s) { s.report_issue(1, labels::rejected); }, true},
      // The issue and the state together: one write, never one without the other.
      {"ended", [](StatusMap& s) { s.report_ended(0, labels::check_server, PortState::reconnecting); }, true},
      {"shown", [](StatusMap& s) { s.show(keys::obs, true); }, true},
      // A monitor cycle's values: one write, so none is seen without the others.
      {"shown together",
       [](StatusMap& s) {
         const StatusMap::Shown values[] = {{keys::live, true}, {keys::cpu, 2.5}, {keys::rate, 900}};
         s.show(values);
       },
       true},
      {"end", [](StatusMap& s) { s.end_session(); }, true},
      {"disarm", [](StatusMap& s) { s.disarm(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = state.version();
    c.write(state);
    EXPECT_EQ(state.version(), before + (c.counts ? 1 : 0));
  }
  EXPECT_EQ(state.status()[keys::live], true);
  EXPECT_EQ(state.status()[keys::cpu], 2.5);
  EXPECT_EQ(state.status()[keys::rate], 900);
  StatusMap fresh;
  fresh.report(0, PortState::connecting, 0, 0);
  fresh.report_ended(0, labels::check_server, PortState::reconnecting);
  auto ended = fresh.status();
  EXPECT_EQ(ended[keys::issue(0)], labels::check_server);
  EXPECT_EQ(ended["ports"]["0"]["state"], labels::reconnecting);
  EXPECT_EQ(ended["ports"]["0"]["rate"], 0);
}

TEST(StatusMap, AWaiterWakesOnTheWriteThatMakesItsConditionHold) {
  StatusMap state;
  std::thread writer([&state] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.report(3, PortState::reconnecting, 0, 0);  // a change that does not satisfy it
    for (std::uint64_t i = 1; i <= 500; ++i) state.report(3, PortState::live, i, 0);
  });
  auto rate_is = [](std::uint64_t n) {
    return [n](const json& s) { return s["ports"].contains("3") && s["ports"]["3"]["rate"] == n; };
  };
  // Woken by the write, not by the limit (which would end it with the same answer).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(state.wait_for(rate_is(500), std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  writer.join();
  // Already true: no wait at all, however short the limit.
  EXPECT_TRUE(state.wait_for(rate_is(500), std::chrono::seconds(0)));
}

TEST(StatusMap, EveryWaiterWakesAndOneWithoutAChangeTimesOut) {
  StatusMap state;
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (state.wait_for([](const json& s) { return s.contains("fault"); }, std::chrono::seconds(30))) ++woke;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto written = std::chrono::steady_clock::now();
  state.set_fault("STATE");
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - written, std::chrono::seconds(20));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(state.wait_for([](const json& s) { return s["rtmp"] == true; }, std::chrono::milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  // Writes that leave the condition false do not end the wait early either.
  std::thread writer([&state] {
    for (int i = 0; i < 20; ++i) {
      state.report(0, PortState::paused, 0, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto again = std::chrono::steady_clock::now();
  EXPECT_FALSE(state.wait_for([](const json& s) { return s["rtmp"] == true; }, std::chrono::milliseconds(150)));
  EXPECT_GE(std::chrono::steady_clock::now() - again, std::chrono::milliseconds(150));
  writer.join();
}

}  // namespace
}  // namespace velvane
