#include "status/status.hpp"

#include <gtest/gtest.h>

#include <thread>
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
  EXPECT_EQ(names, (std::vector<std::string>{"armed", "now", "obs", "ports", "rtmp", "stalled"}));
  EXPECT_EQ(snap["armed"], false);
  EXPECT_EQ(snap["ports"], json::object());
  EXPECT_EQ(snap["stalled"], false);
  EXPECT_TRUE(snap["now"].is_number_unsigned());
  // Serialised in sorted order, compactly.
  auto text = snap.dump();
  EXPECT_EQ(text.rfind("{\"armed\":false,\"now\":", 0), 0u) << text;
}

TEST(StatusMap, NowAndStalledAreNeverStored) {
  StatusMap state;
  (void)state.status();
  state.with_lock([](json& map) {
    EXPECT_FALSE(map.contains("now"));
    EXPECT_FALSE(map.contains("stalled"));
  });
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
  state.set(keys::input, true);
  state.set(keys::video_at, clock_ms() + 60'000);  // in the future: not stalled
  EXPECT_EQ(state.status()["stalled"], false);
  state.set(keys::video_at, std::uint64_t{0});
  // Only stalled once the process clock has passed 3500 ms, which a test cannot assume;
  // compare against the rule on the snapshot's own `now`.
  auto snap = state.status();
  EXPECT_EQ(snap["stalled"], snap["now"].get<std::uint64_t>() > 3500);
}

TEST(StatusMap, ReportCreatesAnEntryAndKeepsAudioFieldsOnlyWhileLive) {
  StatusMap state;
  state.report(5, labels::connecting, 0, 0);
  auto entry = state.status()["ports"]["5"];
  EXPECT_EQ(entry["state"], "Conectando");
  std::vector<std::string> names;
  for (auto& [k, v] : entry.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"at", "lost", "rate", "state"}));

  state.report(5, labels::live, 4500, 0);
  state.with_lock([](json& map) { map["ports"]["5"]["db"] = -6.0; });
  state.report(5, labels::live, 4400, 3);
  entry = state.status()["ports"]["5"];
  EXPECT_EQ(entry["db"], -6.0);  // live → live keeps the level
  EXPECT_EQ(entry["rate"], 4400u);
  EXPECT_EQ(entry["lost"], 3u);

  state.report(5, labels::reconnecting, 0, 0);
  entry = state.status()["ports"]["5"];
  EXPECT_FALSE(entry.contains("db"));  // any other state drops it
  EXPECT_EQ(entry["state"], "Reconectando");
}

TEST(StatusMap, FirstLiveReportAfterAnotherStateStartsAFreshEntry) {
  StatusMap state;
  state.report(0, labels::connecting, 0, 0);
  state.with_lock([](json& map) { map["ports"]["0"]["db"] = -1.0; });
  state.report(0, labels::live, 1, 0);
  EXPECT_FALSE(state.status()["ports"]["0"].contains("db"));
}

TEST(StatusMap, ResetOfPortsRemovesEntriesAndTheNextReportRecreatesItsOwn) {
  StatusMap state;
  state.report(1, labels::live, 1, 0);
  state.report(2, labels::live, 1, 0);
  state.set(keys::ports, json::object());
  state.report(2, labels::paused, 0, 0);
  auto ports = state.status()["ports"];
  EXPECT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports["2"]["state"], "En pausa");
}

TEST(StatusMap, ConcurrentWritersAndReadersNeverTearAnEntry) {
  StatusMap state;
  std::vector<std::thread> threads;
  for (unsigned slot = 0; slot < 8; ++slot) {
    threads.emplace_back([&state, slot] {
      for (int i = 0; i < 2000; ++i) state.report(slot, labels::live, i, i);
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

}  // namespace
}  // namespace velvane
