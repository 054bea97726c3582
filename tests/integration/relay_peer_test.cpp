// The relay against real peers: FFmpeg publishes into the ingest, every destination leg
// goes through its own FFmpeg to nginx-rtmp behind TLS, and what each destination
// recorded is read back with ffprobe and compared frame by frame with the clip.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "integration/support/peer_test.hpp"
#include "integration/support/peers.hpp"
#include "integration/support/relay.hpp"
#include "integration/support/watcher.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "platforms/catalogue.hpp"
#include "support/async.hpp"

namespace velvane::testing {
namespace {

using namespace std::chrono_literals;
namespace port = keys::port;

bool full_matrix() {
  const char* v = std::getenv("VELVANE_PEER_FULL");
  return v && std::string(v) == "1";
}

class RelayPeer : public PeerTest {
 protected:
  // Every leg stopped: no FFmpeg of any leg is left, running or unreaped. A shared
  // encoder ends just after its last leg has shown the state it went to.
  static void expect_no_leg_children() {
    (void)testing::eventually([] { return relay_children().empty(); }, 10s);
    auto census = relay_children();
    EXPECT_TRUE(census.pipelines.empty()) << census.pipelines.size() << " pipelines left";
    EXPECT_TRUE(census.meters.empty()) << census.meters.size() << " meters left";
    EXPECT_TRUE(census.zombies.empty()) << census.zombies.size() << " FFmpeg children unreaped";
  }
};

// Where each recorded picture sits in the clip; consecutive recorded pictures must be
// consecutive clip pictures (the clip loops), so nothing was lost or altered.
struct ClipIndex {
  explicit ClipIndex(const std::filesystem::path& clip) {
    auto tags = video_tags(clip);
    count = tags.size();
    for (std::size_t i = 0; i < tags.size(); ++i) {
      if (!at.emplace(tags[i].digest, i).second) unique = false;
    }
  }
  // Frames in `recording` that are not the clip's next one (0: an exact copy).
  std::size_t breaks(const std::vector<VideoTag>& recording, std::size_t& unknown,
                     std::string* where = nullptr) const {
    std::size_t out = 0;
    std::optional<std::size_t> last;
    unknown = 0;
    for (const auto& tag : recording) {
      auto it = at.find(tag.digest);
      if (it == at.end()) {
        ++unknown;
        last.reset();
        continue;
      }
      if (last && it->second != (*last + 1) % count) {
        ++out;
        if (where) {
          *where += "after clip picture " + std::to_string(*last) + " came " +
                    std::to_string(it->second) + " (recorded picture " +
                    std::to_string(&tag - recording.data()) + " at " + std::to_string(tag.timestamp) + " ms); ";
        }
      }
      last = it->second;
    }
    return out;
  }
  std::map<std::uint64_t, std::size_t> at;
  std::size_t count = 0;
  bool unique = true;
};

// What one mode must look like at its destination and in the status map.
void expect_mode_recorded(std::uint8_t mode, const std::filesystem::path& recording,
                          const ClipIndex& clip, const ClipShape& shape) {
  SCOPED_TRACE("mode " + std::to_string(mode));
  const bool vertical = (mode - 1) % 2 == 1;
  const unsigned audio = (mode - 1) / 2;
  auto p = probe(recording);
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.video_codec, "h264") << p.text;
  if (vertical) {
    EXPECT_EQ(p.width, 1080) << p.text;
    EXPECT_EQ(p.height, 1920) << p.text;
  } else {
    EXPECT_EQ(p.width, shape.width) << p.text;
    EXPECT_EQ(p.height, shape.height) << p.text;
    // Copied: every picture is the clip's own, in order, none missing.
    auto tags = video_tags(recording);
    EXPECT_GT(tags.size(), 30u);
    if (clip.unique) {
      std::size_t unknown = 0;
      std::string where;
      EXPECT_EQ(clip.breaks(tags, unknown, &where), 0u) << where << " of " << clip.count;
      EXPECT_EQ(unknown, 0u);
    }
    if (!tags.empty()) {
      EXPECT_TRUE(tags.front().key);
    }
  }
  if (audio == 4) {
    EXPECT_FALSE(p.audio) << p.text;
    return;
  }
  ASSERT_TRUE(p.audio) << p.text;
  EXPECT_EQ(p.audio_codec, "aac");
  EXPECT_EQ(p.channels, audio == 0 ? 2 : 1) << p.text;
  auto peak = peak_level(recording);
  ASSERT_TRUE(peak.has_value());
  switch (audio) {
    case 0:  // both channels: the louder left one sets the peak
    case 2:
      EXPECT_NEAR(*peak, kLeftDb, 1.5);
      break;
    case 3:
      EXPECT_NEAR(*peak, kRightDb, 1.5);
      break;
    default:  // a mix of both lies between them
      EXPECT_GT(*peak, kRightDb - 1.5);
      EXPECT_LT(*peak, kLeftDb + 1.5);
  }
}

// The live entry of a leg: its rate against the input's, no loss, and its meter.
void expect_live_entry(std::uint8_t mode, const json& snap, unsigned slot) {
  SCOPED_TRACE("mode " + std::to_string(mode) + " in slot " + std::to_string(slot));
  const bool vertical = (mode - 1) % 2 == 1;
  const unsigned audio = (mode - 1) / 2;
  auto entry = snap[std::string(keys::ports)][std::to_string(slot)];
  ASSERT_EQ(entry.value(port::state, std::string()), labels::live) << entry.dump();
  const auto now = snap[std::string(keys::now)].get<std::uint64_t>();
  const auto rate = entry.value(port::rate, std::uint64_t{0});
  const double in = snap.value(keys::in_rate, json(0.0)).is_number() ? snap[std::string(keys::in_rate)].get<double>() : 0.0;
  if (!vertical && audio == 0) {
    // A copy carries what comes in (plus RTMP framing).
    EXPECT_GT(rate, in * 0.6) << entry.dump() << " in " << in;
    EXPECT_LT(rate, in * 1.6) << entry.dump() << " in " << in;
  } else {
    EXPECT_GT(rate, 50u) << entry.dump();
  }
  if (!vertical) {
    EXPECT_EQ(entry.value(port::lost, std::uint64_t{99}), 0u);
  }
  EXPECT_TRUE(entry.contains(port::lost));
  ASSERT_TRUE(entry.contains(port::db)) << entry.dump();
  const double db = entry[std::string(port::db)].get<double>();
  const auto level_at = entry[std::string(port::level_at)].get<std::uint64_t>();
  const auto audio_at = entry[std::string(port::audio_at)].get<std::uint64_t>();
  if (audio == 4) {
    EXPECT_EQ(db, -96.0);
    EXPECT_EQ(level_at, 0u);
    EXPECT_EQ(audio_at, 0u);
    return;
  }
  EXPECT_LT(now - std::min(now, level_at), 2000u) << entry.dump();
  EXPECT_LT(now - std::min(now, audio_at), 2000u) << entry.dump();
  // A one-channel leg reads the peak of the channel it carries, as a stereo one does.
  if (audio == 0 || audio == 2) {
    EXPECT_NEAR(db, kLeftDb, 1.5) << entry.dump();
  }
  if (audio == 3) {
    EXPECT_NEAR(db, kRightDb, 1.5) << entry.dump();
  }
  if (audio == 1) {
    EXPECT_GT(db, kRightDb - 1.5) << entry.dump();
  }
}

// Runs `modes` (slot i → dest.test/d<i>) for `seconds` of live stream and checks what
// every destination got and what the status map showed meanwhile.
void run_modes(std::uint16_t tls_port, Modes modes, ClipShape shape, std::chrono::seconds seconds) {
  std::vector<std::string> sinks;
  for (unsigned i = 0; i < kDestinations; ++i) sinks.push_back("d" + std::to_string(i));
  Nginx nginx(tls_port, sinks, {{names::dest, names::dest}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  const auto clip = tone_clip(shape);
  const ClipIndex index(clip);
  ASSERT_GT(index.count, 0u);

  Relay relay(tls_port);
  ASSERT_TRUE(relay.listening());
  std::size_t on = 0, with_audio = 0;
  for (unsigned i = 0; i < kDestinations; ++i) {
    if (!modes[i]) continue;
    ++on;
    with_audio += modes[i] < 9;
    // The window's way: the server is tested before the record is kept.
    ASSERT_TRUE(relay.save(i, url_of(names::dest, sinks[i]), "k" + std::to_string(i)));
  }
  auto obs = encoder(relay.ingest_url(), clip);
  relay.plan(modes);
  auto all_live = [&](const json& s) {
    for (unsigned i = 0; i < kDestinations; ++i) {
      if (modes[i] && !live(s, i)) return false;
    }
    return true;
  };
  ASSERT_TRUE(relay.wait_for(all_live, 90s)) << relay.status().dump() << nginx.why();

  // Live for a while: no leg leaves "En directo", and each runs its FFmpeg children.
  ASSERT_FALSE(relay.wait_for([&](const json& s) { return !all_live(s); }, seconds)) << relay.status().dump();
  auto census = relay_children();
  EXPECT_EQ(census.pipelines.size(), on);
  EXPECT_EQ(census.meters.size(), with_audio);
  auto snap = relay.status();
  for (unsigned i = 0; i < kDestinations; ++i) {
    if (modes[i]) expect_live_entry(modes[i], snap, i);
  }

  // Stopping: every leg pauses and takes its children with it.
  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for([](const json& s) {
    for (unsigned i = 0; i < kDestinations; ++i) {
      if (state_of(s, i) != labels::paused) return false;
    }
    return true;
  }, 30s)) << relay.status().dump();
  EXPECT_TRUE(testing::eventually([] { return relay_children().empty(); }, 10s));
  obs.signal(SIGKILL);
  nginx.stop();  // closes every recording

  for (unsigned i = 0; i < kDestinations; ++i) {
    if (!modes[i]) continue;
    auto recorded = nginx.recordings(sinks[i]);
    ASSERT_EQ(recorded.size(), 1u) << "slot " << i;
    expect_mode_recorded(modes[i], recorded[0], index, shape);
  }
}

TEST_F(RelayPeer, EachModeReachesItsDestinationAsChosen) {
  // Copy with stereo, left only, right only and no audio, and one vertical leg with the
  // mono mix; the clip is small so a loaded machine keeps up.
  run_modes(tls_port, Modes{1, 4, 5, 7, 9, 0, 0, 0}, ClipShape{}, 4s);
}

TEST_F(RelayPeer, AllTenModesAt1080p) {
  if (!full_matrix()) GTEST_SKIP() << "set VELVANE_PEER_FULL=1 for the full matrix";
  const ClipShape hd{10, 1920, 1080, 6000};
  run_modes(tls_port, Modes{1, 2, 3, 4, 5, 6, 7, 8}, hd, 20s);
  if (HasFatalFailure()) return;
  run_modes(tls_port, Modes{9, 10, 0, 0, 0, 0, 0, 0}, hd, 20s);
}


Modes only(std::initializer_list<std::pair<unsigned, std::uint8_t>> on) {
  Modes m{};
  for (auto [slot, mode] : on) m[slot] = mode;
  return m;
}

TEST_F(RelayPeer, RefusedConnectIsRejectedAndRetriedWithDoublingWaits) {
  RtmpBackend refuser(RtmpBackend::Kind::reject);
  Nginx nginx(tls_port, {}, {{names::reject, names::reject, refuser.port()}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  std::mutex mutex;
  std::vector<std::uint32_t> steps;
  RelayLimits limits;
  limits.workers.backoff_unit = 150ms;
  limits.workers.on_backoff = [&](std::uint32_t s) {
    std::lock_guard lock(mutex);
    steps.push_back(s);
  };
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  relay.store(0, url_of(names::reject, "live"), "k0");
  auto obs = encoder(relay.ingest_url(), tone_clip());
  relay.plan(only({{0, 1}}));
  // Five connects: four waits of 1, 2, 4 and 8 steps in between.
  (void)testing::eventually([&] { return refuser.accepted().size() >= 5; }, 60s);
  auto connects = refuser.accepted();
  ASSERT_GE(connects.size(), 5u) << relay.status().dump();
  auto snap = relay.status();
  EXPECT_EQ(issue_of(snap, 0), labels::rejected);
  EXPECT_NE(state_of(snap, 0), labels::live);
  {
    std::lock_guard lock(mutex);
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(std::vector<std::uint32_t>(steps.begin(), steps.begin() + 4),
              (std::vector<std::uint32_t>{1, 2, 4, 8}));
  }
  for (std::size_t i = 1; i < 5; ++i) {
    const auto wait = limits.workers.backoff_unit * (1u << (i - 1));
    EXPECT_GE(connects[i] - connects[i - 1], wait - 20ms) << "before connect " << i;
  }
  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
}

TEST_F(RelayPeer, BrokenDestinationsFailForTheirOwnReasonWhileAGoodOneIsLive) {
  RtmpBackend silent(RtmpBackend::Kind::silent);
  DeafListener stuck(address_of(names::stuck), tls_port);
  ASSERT_TRUE(stuck.ok());
  Nginx nginx(tls_port, {"d0"},
              {{names::dest, names::dest},
               {names::silent, names::silent, silent.port()},
               {names::untrusted, names::untrusted},
               {names::wrong_name, "other-name.test"}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  RelayLimits limits;
  limits.tls_limit = 2s;
  limits.legs.handshake = 2s;
  limits.workers.backoff_unit = 300ms;
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());

  struct Case {
    unsigned slot;
    const char* name;
    std::string_view issue;
    bool timed_out;  // fails on a limit, not at once
  };
  const Case cases[] = {
      {0, names::silent, labels::check_server, true},     // RTMP handshake never answered
      {1, names::stuck, labels::no_video, true},          // TLS never completes
      {2, names::untrusted, labels::check_server, false}, // certificate of nobody we trust
      {3, names::wrong_name, labels::check_server, false},// certificate for another name
      {4, names::closed, labels::check_server, false},    // nothing listens
  };
  for (const auto& c : cases) relay.store(c.slot, url_of(c.name, "live"), "k");
  ASSERT_TRUE(relay.save(5, url_of(names::dest, "d0"), "k5"));
  // The server test refuses what a leg would refuse, and stores nothing.
  EXPECT_EQ(relay.save(6, url_of(names::untrusted, "live"), "k"), Result<void>(fail(Code::tls)));
  EXPECT_EQ(relay.save(6, url_of(names::closed, "live"), "k"), Result<void>(fail(Code::tcp)));

  auto obs = encoder(relay.ingest_url(), tone_clip());
  ASSERT_TRUE(relay.wait_for([](const json& s) { return s.value("input", false) == true; }, 30s));
  Watcher watch(relay);
  const auto planned = std::chrono::steady_clock::now();
  relay.plan(only({{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
  ASSERT_TRUE(relay.wait_for([&](const json& s) {
    for (const auto& c : cases) {
      if (issue_of(s, c.slot).empty()) return false;
    }
    return live(s, 5);
  }, 60s)) << relay.status().dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(watch.saw_issue(c.slot));
    auto history = watch.history(c.slot);
    auto failed = std::find_if(history.begin(), history.end(),
                               [](const Watcher::Seen& s) { return !s.issue.empty(); });
    ASSERT_NE(failed, history.end());
    EXPECT_EQ(failed->issue, c.issue);
    EXPECT_EQ(failed->state, labels::reconnecting) << watch.dump(c.slot);
    EXPECT_FALSE(std::any_of(history.begin(), history.end(),
                             [](const Watcher::Seen& s) { return s.state == labels::live; }));
    if (c.timed_out) {
      EXPECT_GE(failed->at - planned, 2s - 50ms);
    }
  }
  auto unsaved = platforms::load(relay.core().vault, 6);
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error(), Code::empty);
  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
}

TEST_F(RelayPeer, DestinationThatStopsReadingIsBlamedOnTheServerNotOnObs) {
  RtmpBackend frozen(RtmpBackend::Kind::frozen);
  Nginx nginx(tls_port, {"d0"}, {{names::dest, names::dest}, {names::slow, names::slow, frozen.port(), 16384}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  RelayLimits limits;
  limits.legs.write = 2s;
  limits.workers.backoff_unit = 2s;  // one failure to watch, not a stream of them
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  ASSERT_TRUE(relay.save(0, url_of(names::dest, "d0"), "k0"));
  ASSERT_TRUE(relay.save(1, url_of(names::slow, "live"), "k1"));
  auto obs = encoder(relay.ingest_url(), tone_clip({4, 1920, 1080, 6000}));
  Watcher watch(relay);
  relay.plan(only({{0, 1}, {1, 1}}));
  // Live at first; once the buffers on the way are full, a write waits past its limit.
  ASSERT_TRUE(relay.wait_for([](const json& s) { return !issue_of(s, 1).empty(); }, 120s))
      << watch.dump(1) << relay.status().dump();
  EXPECT_EQ(issue_of(relay.status(), 1), labels::check_server) << watch.dump(1);
  auto history = watch.history(1);
  EXPECT_TRUE(std::any_of(history.begin(), history.end(),
                          [](const Watcher::Seen& s) { return s.state == labels::live; }))
      << watch.dump(1);
  EXPECT_TRUE(live(relay.status(), 0));
  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
}

TEST_F(RelayPeer, KilledDestinationServerReconnectsAloneWhileTheOthersStayLive) {
  TwoServers servers(tls_port);
  auto& [main, other, relay] = servers;
  ASSERT_EQ(servers.set_up(), "");
  const auto clip = tone_clip();
  auto obs = encoder(relay.ingest_url(), clip);
  relay.plan(only({{0, 1}, {1, 1}, {2, 1}}));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 0) && live(s, 1) && live(s, 2); }))
      << relay.status().dump();

  Watcher watch(relay);
  std::this_thread::sleep_for(1s);
  other.kill();
  ASSERT_TRUE(relay.wait_for([](const json& s) { return state_of(s, 2) == labels::reconnecting; }, 30s))
      << relay.status().dump();
  EXPECT_FALSE(issue_of(relay.status(), 2).empty());
  // While it is down the leg keeps trying; once the server is back, it is live again.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(other.start()) << other.why();
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 2); }, 60s)) << watch.dump(2);
  EXPECT_TRUE(issue_of(relay.status(), 2).empty());  // cleared by the accepted publish
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(watch.left(0, std::string(labels::live))) << watch.dump(0);
  EXPECT_FALSE(watch.left(1, std::string(labels::live))) << watch.dump(1);

  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
  obs.signal(SIGKILL);
  main.stop();
  other.stop();
  // The legs that stayed up lost nothing; the revived one recorded a new session.
  const ClipIndex index(clip);
  for (const char* app : {"d0", "d1"}) {
    auto recorded = main.recordings(app);
    ASSERT_EQ(recorded.size(), 1u) << app;
    std::size_t unknown = 0;
    std::string where;
    EXPECT_EQ(index.breaks(video_tags(recorded[0]), unknown, &where), 0u) << app << ": " << where;
  }
  EXPECT_EQ(other.recordings("d0").size(), 2u);
}

std::uint64_t level_at(const json& s, unsigned slot) {
  auto entry = s[std::string(keys::ports)][std::to_string(slot)];
  return entry.is_object() ? entry.value(port::level_at, std::uint64_t{0}) : 0;
}

TEST_F(RelayPeer, AMeterWhoseFfmpegDiedIsStartedAgainAndTheLevelMovesOn) {
  Nginx nginx(tls_port, {"d0"}, {{names::dest, names::dest}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  RelayLimits limits;
  limits.legs.meter_retry = 200ms;
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  ASSERT_TRUE(relay.save(0, url_of(names::dest, "d0"), "k0"));
  auto obs = encoder(relay.ingest_url(), tone_clip());
  relay.plan(only({{0, 1}}));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 0) && level_at(s, 0) > 0; }))
      << relay.status().dump();
  auto before = relay_children();
  ASSERT_EQ(before.meters.size(), 1u);
  Watcher watch(relay);
  ASSERT_EQ(::kill(before.meters[0], SIGKILL), 0);
  const auto killed = relay.status()[std::string(keys::now)].get<std::uint64_t>();
  // A new meter, and levels measured after the old one died.
  ASSERT_TRUE(relay.wait_for([&](const json& s) { return level_at(s, 0) > killed + 500; }, 30s))
      << relay.status().dump();
  auto after = relay_children();
  ASSERT_EQ(after.meters.size(), 1u);
  EXPECT_NE(after.meters[0], before.meters[0]);
  EXPECT_TRUE(after.zombies.empty());
  EXPECT_NEAR(relay.port(0)[std::string(port::db)].get<double>(), kLeftDb, 1.5);
  EXPECT_FALSE(watch.left(0, std::string(labels::live))) << watch.dump(0);  // the leg itself went on
  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
}

TEST_F(RelayPeer, AMeterThatCannotRunIsTriedAgainAfterLongerAndLongerPauses) {
  Nginx nginx(tls_port, {"d0"}, {{names::dest, names::dest}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  // FFmpeg for the pipeline; every meter start fails at once and leaves a line.
  TempDir dir;
  const auto starts = dir.path() / "meter-starts";
  const auto wrapper = dir.path() / "ffmpeg";
  std::ofstream(wrapper) << "#!/bin/sh\ncase \" $* \" in *\" s16le \"*) echo x >> '" << starts.string()
                         << "'; exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  RelayLimits limits;
  limits.ffmpeg = wrapper;
  limits.legs.meter_retry = 200ms;  // then 400, 800, 1600, 3200 ms
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  ASSERT_TRUE(relay.save(0, url_of(names::dest, "d0"), "k0"));
  auto obs = encoder(relay.ingest_url(), tone_clip());
  relay.plan(only({{0, 1}}));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 0); })) << relay.status().dump();
  auto count = [&] {
    std::ifstream in(starts);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  };
  ASSERT_TRUE(testing::eventually([&] { return count() >= 1; }, 10s));
  std::this_thread::sleep_for(4s);
  // Started again (not left dead), but a handful of times, not in a loop.
  EXPECT_GE(count(), 3u);
  EXPECT_LE(count(), 7u);
  EXPECT_TRUE(live(relay.status(), 0));
  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
}

// Follows recordings as nginx writes them (it writes each frame as it comes) and keeps,
// per file, the longest time it went without growing.
class GrowthWatch {
 public:
  explicit GrowthWatch(std::vector<std::filesystem::path> files)
      : files_(std::move(files)), longest_(files_.size()), thread_([this] { run(); }) {}
  ~GrowthWatch() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Call after `stop()`.
  [[nodiscard]] const std::vector<std::chrono::milliseconds>& longest() const { return longest_; }

 private:
  void run() {
    using clock = std::chrono::steady_clock;
    std::vector<std::uintmax_t> size(files_.size(), 0);
    std::vector<clock::time_point> grew(files_.size(), clock::now());
    while (!stop_) {
      const auto now = clock::now();
      for (std::size_t i = 0; i < files_.size(); ++i) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(files_[i], ec);
        if (!ec && n != size[i]) {
          size[i] = n;
          grew[i] = now;
        }
        longest_[i] = std::max(longest_[i], std::chrono::duration_cast<std::chrono::milliseconds>(now - grew[i]));
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  std::vector<std::filesystem::path> files_;
  std::vector<std::chrono::milliseconds> longest_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RelayPeer, SlowKeyringStallsNoLiveLegWhileConfigureAndAReconnectReadTheVault) {
  std::vector<std::string> apps;
  for (unsigned i = 0; i < kDestinations; ++i) apps.push_back("d" + std::to_string(i));
  Nginx nginx(tls_port, apps, {{names::dest, names::dest}}, /*http=*/true);
  ASSERT_TRUE(nginx.running()) << nginx.why();
  RelayLimits limits;
  // Two runtime threads: a configure and a reconnect each blocking one in the store
  // would stop every leg.
  limits.threads = 2;
  limits.workers.backoff_unit = 300ms;
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  for (unsigned i = 0; i < kDestinations; ++i) {
    ASSERT_TRUE(relay.save(i, url_of(names::dest, apps[i]), "k" + std::to_string(i)));
  }
  auto obs = encoder(relay.ingest_url(), tone_clip());
  relay.plan(Modes{1, 1, 1, 1, 1, 1, 1, 1});
  auto all_live = [](const json& s) {
    for (unsigned i = 0; i < kDestinations; ++i) {
      if (!live(s, i)) return false;
    }
    return true;
  };
  ASSERT_TRUE(relay.wait_for(all_live)) << relay.status().dump();
  std::this_thread::sleep_for(1s);
  const unsigned moved = kDestinations - 1;  // configured anew and made to reconnect
  std::vector<std::filesystem::path> files;
  for (unsigned i = 0; i < moved; ++i) {
    auto recorded = nginx.recordings(apps[i]);
    ASSERT_EQ(recorded.size(), 1u) << apps[i];
    files.push_back(recorded[0]);
  }

  GrowthWatch growth(files);
  std::this_thread::sleep_for(500ms);
  // Each store call takes 150 frame intervals: a save is about six of them, the leg's read three.
  constexpr auto store_call = 5s;
  relay.store().clear_journal();
  relay.store().slow_down(store_call);
  std::optional<Result<void>> configured;
  std::thread configure([&] { configured = relay.save(moved, url_of(names::dest, apps[moved]), "k-new"); });
  ASSERT_TRUE(nginx.drop_publisher(apps[moved])) << nginx.why();
  ASSERT_TRUE(relay.wait_for([&](const json& s) { return !live(s, moved); }, 30s));
  ASSERT_TRUE(relay.wait_for([&](const json& s) { return live(s, moved); }, 90s)) << relay.status().dump();
  configure.join();
  std::this_thread::sleep_for(500ms);
  growth.stop();
  relay.store().slow_down(0ms);

  ASSERT_TRUE(configured.has_value());
  EXPECT_TRUE(configured->has_value()) << word(configured->error());
  // Both the save and the reconnecting leg went through the slow store meanwhile.
  const auto name = std::string(platforms::kPlatforms[moved].name);
  std::size_t header_reads = 0, writes = 0;
  for (const auto& e : relay.store().journal()) {
    if (e.op == os::MemoryStore::Op::read && e.user == name) ++header_reads;
    if (e.op == os::MemoryStore::Op::write) ++writes;
  }
  EXPECT_GE(header_reads, 2u);
  EXPECT_GE(writes, 2u);
  EXPECT_EQ(platforms::load(relay.core().vault, moved).value().key, "k-new");
  for (std::size_t i = 0; i < files.size(); ++i) {
    // A leg held up by the store stops for a whole call, and one restarted records into a
    // new file and leaves the watched one still. The recordings grow in steps of about 90 ms even
    // when nothing is wrong, and a loaded machine stretches a step now and then: a fifth of a
    // store call tells the two apart.
    EXPECT_LT(growth.longest()[i], store_call / 5) << apps[i] << " stalled";
  }
  EXPECT_TRUE(all_live(relay.status())) << relay.status().dump();

  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
}

// OBS drops and comes back: the legs of the ended session are stopped by its end, not
// failed, so none shows an issue label on the way to the new session's publish.
TEST_F(RelayPeer, LegsOfAnEndedIngestSessionLeaveNoIssueLabel) {
  Nginx nginx(tls_port, {"d0", "d1"}, {{names::dest, names::dest}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  Relay relay(tls_port);
  ASSERT_TRUE(relay.listening());
  ASSERT_TRUE(relay.save(0, url_of(names::dest, "d0"), "k0"));
  ASSERT_TRUE(relay.save(1, url_of(names::dest, "d1"), "k1"));
  const auto clip = tone_clip();
  auto both_live = [](const json& s) { return live(s, 0) && live(s, 1); };
  std::optional<Child> obs;
  obs.emplace(encoder(relay.ingest_url(), clip));
  relay.plan(only({{0, 1}, {1, 3}}));
  ASSERT_TRUE(relay.wait_for(both_live)) << relay.status().dump();

  Watcher watch(relay);
  for (int drop = 0; drop < 2; ++drop) {
    SCOPED_TRACE(drop);
    obs->signal(SIGKILL);
    (void)obs->wait(10s);
    ASSERT_TRUE(relay.wait_for([](const json& s) { return s.value("input", true) == false; }, 30s));
    obs.emplace(encoder(relay.ingest_url(), clip));
    ASSERT_TRUE(relay.wait_for(both_live, 60s)) << relay.status().dump();
  }
  for (unsigned slot : {0u, 1u}) {
    auto h = watch.history(slot);
    EXPECT_TRUE(std::none_of(h.begin(), h.end(), [](const Watcher::Seen& s) { return !s.issue.empty(); }))
        << watch.dump(slot);
  }

  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
  obs->signal(SIGKILL);
}

TEST_F(RelayPeer, KilledPipelineOrDroppedPublisherEndsOnlyThatAttempt) {
  Nginx nginx(tls_port, {"d0", "d1"}, {{names::dest, names::dest}}, /*http=*/true);
  ASSERT_TRUE(nginx.running()) << nginx.why();
  RelayLimits limits;
  limits.workers.backoff_unit = 1s;  // long enough for the watcher to see the label
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  ASSERT_TRUE(relay.save(0, url_of(names::dest, "d0"), "k0"));
  ASSERT_TRUE(relay.save(1, url_of(names::dest, "d1"), "k1"));
  auto obs = encoder(relay.ingest_url(), tone_clip());
  relay.plan(only({{0, 1}, {1, 9}}));  // slot 1's FFmpeg is the one with "-an"
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 0) && live(s, 1); })) << relay.status().dump();
  auto before = relay_children();
  auto victims = before.pipelines_with(" -an ");
  ASSERT_EQ(victims.size(), 1u);
  ASSERT_EQ(before.pipelines.size(), 2u);

  Watcher watch(relay);
  ASSERT_EQ(::kill(victims[0], SIGKILL), 0);
  ASSERT_TRUE(relay.wait_for([](const json& s) { return issue_of(s, 1) == labels::check_pipeline; }, 30s))
      << watch.dump(1);
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 1); }, 60s)) << watch.dump(1);
  auto after = relay_children();
  auto replaced = after.pipelines_with(" -an ");
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_NE(replaced[0], victims[0]);
  EXPECT_TRUE(after.zombies.empty());
  EXPECT_FALSE(watch.left(0, std::string(labels::live))) << watch.dump(0);

  // The destination cuts the connection: no error of ours, but a new attempt all the same.
  ASSERT_TRUE(nginx.drop_publisher("d0")) << nginx.why();
  ASSERT_TRUE(relay.wait_for([](const json& s) { return issue_of(s, 0) == labels::check_server; }, 30s))
      << watch.dump(0);
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 0); }, 60s)) << watch.dump(0);
  EXPECT_TRUE(live(relay.status(), 1));

  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
}

TEST_F(RelayPeer, SlowDestinationFallsBehindAloneAndEndsWithPipe) {
  // Reads 200 kB/s of a stream of about 770 kB/s. Loopback TCP buffers take megabytes
  // first; then the leg's writes go at a quarter of the stream's pace, and its pipeline
  // falls behind the fan-out. (Much slower, a write would wait for the sending socket's
  // free space long enough for the leg's no-video limit to end it instead.)
  RtmpBackend slow(RtmpBackend::Kind::slow, 16384, 80ms);
  Nginx nginx(tls_port, {"d0"},
              {{names::dest, names::dest}, {names::slow, names::slow, slow.port(), 16384}});
  ASSERT_TRUE(nginx.running()) << nginx.why();
  RelayLimits limits;
  limits.workers.backoff_unit = 2s;  // one failure to watch, not a stream of them
  // A write that waits 8 s, or 16 s without a picture written, would end the attempt
  // with "TIMEOUT" when the machine is slow: with longer limits, falling behind the
  // fan-out is what ends it.
  limits.legs.write = 90s;
  limits.legs.no_video = 90s;
  Relay relay(tls_port, limits);
  ASSERT_TRUE(relay.listening());
  ASSERT_TRUE(relay.save(0, url_of(names::dest, "d0"), "k0"));
  ASSERT_TRUE(relay.save(1, url_of(names::slow, "live"), "k1"));
  const ClipShape shape{4, 1920, 1080, 6000};
  const auto clip = tone_clip(shape);
  auto obs = encoder(relay.ingest_url(), clip);
  relay.plan(only({{0, 1}, {1, 1}}));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 0); })) << relay.status().dump();
  Watcher watch(relay);
  const auto started = std::chrono::steady_clock::now();
  // Its pipeline falls more than the fan-out's 512 frames behind: "PIPE".
  ASSERT_TRUE(relay.wait_for([](const json& s) { return !issue_of(s, 1).empty(); }, 120s))
      << watch.dump(1) << relay.status().dump();
  const auto fell_behind = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(issue_of(relay.status(), 1), labels::check_pipeline) << watch.dump(1);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(watch.left(0, std::string(labels::live))) << watch.dump(0);
  auto entry = relay.port(0);
  EXPECT_EQ(entry.value(keys::port::lost, std::uint64_t{99}), 0u);

  relay.plan(Modes{});
  ASSERT_TRUE(relay.wait_for(paused_all, 30s));
  expect_no_leg_children();
  obs.signal(SIGKILL);
  nginx.stop();
  auto recorded = nginx.recordings("d0");
  ASSERT_EQ(recorded.size(), 1u);
  const ClipIndex index(clip);
  auto tags = video_tags(recorded[0]);
  std::size_t unknown = 0;
  std::string where;
  EXPECT_EQ(index.breaks(tags, unknown, &where), 0u) << where;
  // Every picture of the time the slow leg was failing reached the good destination.
  EXPECT_GT(tags.size(), static_cast<std::size_t>(std::chrono::duration<double>(fell_behind).count() * 30 * 0.9));
}

}  // namespace
}  // namespace velvane::testing
