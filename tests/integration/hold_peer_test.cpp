// The hold against real peers: FFmpeg publishing into the ingest stops (killed) while four
// legs are live to nginx-rtmp behind TLS; every leg keeps its one publish session on the
// hold picture until the encoder is back, and the recordings rise without a gap.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <map>
#include <set>

#include "integration/support/peer_test.hpp"
#include "integration/support/peers.hpp"
#include "integration/support/relay.hpp"
#include "common/clock.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "support/async.hpp"

namespace velvane::testing {
namespace {

using namespace std::chrono_literals;

std::string url_of(const std::string& app) { return "rtmps://" + std::string(names::dest) + "/" + app; }

bool holding(const json& s) { return s.contains(keys::hold) && s[std::string(keys::hold)].is_object(); }

bool all_live(const json& s, const Modes& modes) {
  for (unsigned i = 0; i < kDestinations; ++i) {
    if (modes[i] && state_of(s, i) != labels::live) return false;
  }
  return true;
}

// FFmpeg's complaints while decoding the whole file (empty: none).
std::string decode_errors(const fs::path& file) {
  return run_capture({"/bin/sh", "-c", "ffmpeg -nostdin -v error -i '" + file.string() + "' -f null - 2>&1"});
}

// The loudest sample of the audio between `from` and `to` seconds, in dBFS.
std::optional<double> max_volume(const fs::path& file, double from, double to) {
  auto out = run_capture({"/bin/sh", "-c",
                                "ffmpeg -nostdin -ss " + std::to_string(from) + " -to " + std::to_string(to) +
                                    " -i '" + file.string() + "' -vn -af volumedetect -f null - 2>&1"});
  const std::string key = "max_volume: ";
  auto at = out.find(key);
  if (at == std::string::npos) return std::nullopt;
  return std::strtod(out.c_str() + at + key.size(), nullptr);
}

using HoldPeer = PeerTest;

TEST_F(HoldPeer, EveryLegHoldsThroughATwentySecondDropAndReturnsToObsInOneSession) {
  // Two copies, a horizontal mono mix and a vertical leg.
  const Modes modes{1, 1, 3, 2, 0, 0, 0, 0};
  const std::vector<std::string> sinks{"d0", "d1", "d2", "d3"};
  Nginx nginx(tls_port, sinks, {{names::dest, names::dest}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  // Long enough that the encoder never loops it (a loop's seam is no concern of the hold's).
  const auto clip = tone_clip(ClipShape{30});
  Relay relay(tls_port);
  ASSERT_TRUE(relay.listening());
  for (unsigned i = 0; i < sinks.size(); ++i) ASSERT_TRUE(relay.save(i, url_of(sinks[i]), "k" + std::to_string(i)));
  relay.core().HOLD.store(60'000);
  relay.plan(modes);
  std::optional<Child> obs(encoder(relay.ingest_url(), clip));
  ASSERT_TRUE(relay.wait_for([&](const json& s) { return all_live(s, modes); }, 90s)) << relay.status().dump();
  std::this_thread::sleep_for(4s);

  obs.reset();  // SIGKILL: OBS gone without a word
  ASSERT_TRUE(relay.wait_for(holding, 10s)) << relay.status().dump();
  auto held = relay.status();
  EXPECT_TRUE(held.value(keys::signal_lost, false));
  EXPECT_FALSE(held.value(keys::input, true));
  const auto since = held[std::string(keys::hold)][std::string(keys::hold_since)].get<std::uint64_t>();
  const auto until = held[std::string(keys::hold)][std::string(keys::hold_until)].get<std::uint64_t>();
  EXPECT_EQ(until - since, 60'000u);
  // Twenty seconds away: no leg leaves "En directo", and the hold goes on.
  EXPECT_FALSE(relay.wait_for([&](const json& s) { return !all_live(s, modes) || !holding(s); }, 20s))
      << relay.status().dump();

  obs.emplace(encoder(relay.ingest_url(), clip));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return !holding(s) && s.value(keys::input, false); }, 20s))
      << relay.status().dump();
  EXPECT_FALSE(relay.status().value(keys::signal_lost, true));
  EXPECT_FALSE(relay.wait_for([&](const json& s) { return !all_live(s, modes); }, 6s)) << relay.status().dump();

  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for([](const json& s) { return state_of(s, 0) == labels::paused; }, 30s));
  obs.reset();
  nginx.stop();

  for (unsigned i = 0; i < sinks.size(); ++i) {
    SCOPED_TRACE("leg " + std::to_string(i) + " mode " + std::to_string(modes[i]));
    auto recorded = nginx.recordings(sinks[i]);
    ASSERT_EQ(recorded.size(), 1u) << "one publish session from before the drop to after the return";
    const auto& file = recorded[0];
    auto tags = video_tags(file);
    ASSERT_GT(tags.size(), 30u * 25);
    std::uint32_t worst = 0, back = 0;
    for (std::size_t k = 1; k < tags.size(); ++k) {
      if (tags[k].timestamp < tags[k - 1].timestamp) ++back;
      else worst = std::max(worst, tags[k].timestamp - tags[k - 1].timestamp);
    }
    EXPECT_EQ(back, 0u);
    EXPECT_LE(worst, 250u);
    EXPECT_GE(tags.back().timestamp - tags.front().timestamp, 27'000u);
    EXPECT_EQ(decode_errors(file), "");
    auto p = probe(file);
    ASSERT_TRUE(p.ok) << p.text;
    EXPECT_EQ(p.width, modes[i] == 2 ? 1080 : 320);
    EXPECT_EQ(p.height, modes[i] == 2 ? 1920 : 240);
    EXPECT_EQ(p.channels, modes[i] == 3 ? 1 : 2);
    if (modes[i] != 1) continue;
    // A copy leg: the hold's pictures are none of the clip's; where they start and end is
    // the hold, silent, with sound after. (Key frames after a switch carry their parameter
    // sets in band, so only the pictures between key frames are compared.)
    std::set<std::uint64_t> from_clip;
    for (const auto& t : video_tags(clip)) from_clip.insert(t.digest);
    std::optional<std::uint32_t> first, last;
    for (const auto& t : tags) {
      if (t.key || from_clip.count(t.digest)) continue;
      if (!first) first = t.timestamp;
      last = t.timestamp;
    }
    ASSERT_TRUE(first && last);
    EXPECT_NEAR(double(*last - *first), 20'000.0, 3'000.0);
    auto quiet = max_volume(file, *first / 1000.0 + 0.5, *last / 1000.0 - 0.5);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_LT(*quiet, -80.0);
    auto loud = max_volume(file, *last / 1000.0 + 1.0, *last / 1000.0 + 4.0);
    ASSERT_TRUE(loud.has_value());
    EXPECT_GT(*loud, -10.0);
  }
}

// A destination that drops the leg during the hold: the leg reconnects, and its new session
// starts on the hold picture (its headers, its next key frame) and decodes cleanly through
// OBS's return.
TEST_F(HoldPeer, LegThatReconnectsDuringTheHoldStartsOnTheHoldPicture) {
  Nginx nginx(tls_port, {"d0"}, {{names::dest, names::dest}}, true);
  ASSERT_TRUE(nginx.running()) << nginx.why();
  const auto clip = tone_clip(ClipShape{30});
  RelayLimits limits;
  limits.workers.backoff_unit = 200ms;
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  ASSERT_TRUE(relay.save(0, url_of("d0"), "k0"));
  const Modes modes{1, 0, 0, 0, 0, 0, 0, 0};
  relay.core().HOLD.store(60'000);
  relay.plan(modes);
  std::optional<Child> obs(encoder(relay.ingest_url(), clip));
  ASSERT_TRUE(relay.wait_for([&](const json& s) { return all_live(s, modes); }, 60s)) << relay.status().dump();
  std::this_thread::sleep_for(2500ms);
  obs.reset();
  ASSERT_TRUE(relay.wait_for(holding, 10s)) << relay.status().dump();
  ASSERT_TRUE(nginx.drop_publisher("d0")) << nginx.why();
  ASSERT_TRUE(relay.wait_for([&](const json& s) { return !all_live(s, modes); }, 10s));
  ASSERT_TRUE(relay.wait_for([&](const json& s) { return all_live(s, modes) && holding(s); }, 30s))
      << relay.status().dump();
  std::this_thread::sleep_for(3s);
  obs.emplace(encoder(relay.ingest_url(), clip));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return !holding(s) && s.value(keys::input, false); }, 20s));
  std::this_thread::sleep_for(3s);
  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for([](const json& s) { return state_of(s, 0) == labels::paused; }, 30s));
  obs.reset();
  nginx.stop();

  auto recorded = nginx.recordings("d0");
  ASSERT_EQ(recorded.size(), 2u);
  std::set<std::uint64_t> from_clip;
  for (const auto& t : video_tags(clip)) from_clip.insert(t.digest);
  auto tags = video_tags(recorded[1]);
  ASSERT_GT(tags.size(), 100u);
  EXPECT_TRUE(tags.front().key);
  // Hold pictures first (not the clip's), the clip's after OBS's return.
  EXPECT_FALSE(from_clip.count(tags[1].digest));
  EXPECT_TRUE(from_clip.count(tags[tags.size() - 2].digest));
  EXPECT_EQ(decode_errors(recorded[1]), "");
  EXPECT_EQ(probe(recorded[1]).width, 320);
}

// How a hold ends when OBS does not come back in time, is not allowed, or is stopped.
TEST_F(HoldPeer, LimitStopAndObsStoppedOnPurposeEndTheLegsAsWithoutAHold) {
  enum class End { limit, none, stop, obs_stopped };
  struct Case {
    const char* name;
    std::int64_t hold_ms;
    End end;
  };
  const Case cases[] = {
      {"the limit of 8 s passes", 8'000, End::limit},
      {"hold 0: the legs end at once", 0, End::none},
      {"a plan stop during the hold", 60'000, End::stop},
      {"OBS says its stream was stopped on purpose", 60'000, End::obs_stopped},
  };
  Nginx nginx(tls_port, {"d0"}, {{names::dest, names::dest}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  const auto clip = tone_clip();
  const Modes modes{1, 0, 0, 0, 0, 0, 0, 0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay(tls_port);
    ASSERT_TRUE(relay.listening());
    ASSERT_TRUE(relay.save(0, url_of("d0"), "k0"));
    relay.core().HOLD.store(c.hold_ms);
    relay.plan(modes);
    std::optional<Child> obs(encoder(relay.ingest_url(), clip));
    ASSERT_TRUE(relay.wait_for([&](const json& s) { return all_live(s, modes); }, 60s)) << relay.status().dump();
    std::this_thread::sleep_for(2500ms);  // past the first key frames: the hold picture is made
    const auto killed = std::chrono::steady_clock::now();
    obs.reset();
    auto ended = [](const json& s) { return !holding(s) && s[std::string(keys::ports)].empty(); };
    if (c.end == End::none) {
      ASSERT_TRUE(relay.wait_for(ended, 5s)) << relay.status().dump();
      EXPECT_FALSE(holding(relay.status()));
      EXPECT_TRUE(relay.status().value(keys::signal_lost, false));
      continue;
    }
    ASSERT_TRUE(relay.wait_for(holding, 10s)) << relay.status().dump();
    std::chrono::milliseconds within = 3s;
    switch (c.end) {
      case End::limit:
        within = 8s + 3s;
        break;
      case End::stop:
        relay.plan(Modes{});
        break;
      case End::obs_stopped:
        // What the OBS monitor writes at each cycle while OBS reports its output stopped and
        // not reconnecting (this relay's own monitor finds no OBS and clears it meanwhile).
        EXPECT_TRUE(velvane::testing::eventually([&] {
          relay.core().STATE.obs_output(ObsOutput{false, false, clock_ms()});
          return ended(relay.status());
        }, 3s));
        break;
      case End::none:
        break;
    }
    ASSERT_TRUE(relay.wait_for(ended, within)) << relay.status().dump();
    if (c.end == End::limit) {
      EXPECT_GE(std::chrono::steady_clock::now() - killed, 7500ms);
    }
    EXPECT_EQ(relay.status().value(keys::signal_lost, false), c.end != End::stop);
    EXPECT_FALSE(relay.status().value(keys::input, true));
    // The legs are gone with their FFmpeg children.
    EXPECT_TRUE(velvane::testing::eventually([] { return relay_children().pipelines.empty(); }, 10s));
  }
}

}  // namespace
}  // namespace velvane::testing
