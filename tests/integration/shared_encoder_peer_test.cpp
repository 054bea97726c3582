// Legs of one mode on one FFmpeg pipeline, against nginx-rtmp behind TLS with the real
// FFmpeg: how many encoders run, what every sink receives, and how the legs come and go
// around the encoder they share.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "integration/support/peer_test.hpp"
#include "integration/support/peers.hpp"
#include "integration/support/relay.hpp"
#include "integration/support/watcher.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "support/async.hpp"

namespace velvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kVertical = 2;       // 1080 × 1920, sound unchanged
constexpr std::uint8_t kVerticalMono = 4;   // 1080 × 1920, mono mix

bool live_all(const json& s, std::initializer_list<unsigned> slots) {
  return std::all_of(slots.begin(), slots.end(), [&](unsigned i) { return live(s, i); });
}
// One destination server and a relay with slots 0 to 2 on its applications d0 to d2.
struct OneServer {
  explicit OneServer(std::uint16_t tls_port, RelayLimits limits = {})
      : nginx(tls_port, {"d0", "d1", "d2"}, {{names::dest, names::dest}}), relay(tls_port, std::move(limits)) {}

  // Saves the three records: why the server, the relay or a record is not ready, or "".
  [[nodiscard]] std::string set_up() {
    if (!nginx.running()) return nginx.why();
    if (!relay.listening()) return "the relay does not listen";
    for (unsigned i = 0; i < 3; ++i) {
      if (!relay.save(i, url_of(names::dest, "d" + std::to_string(i)), "k")) return "a destination could not be saved";
    }
    return "";
  }

  Nginx nginx;
  Relay relay;
};

Modes slots_on(std::initializer_list<std::pair<unsigned, std::uint8_t>> on) {
  Modes m{};
  for (auto [slot, mode] : on) m[slot] = mode;
  return m;
}

// What FFmpeg says decoding the first second of a recording (empty: it decodes cleanly
// from its first frame).
std::string decode_errors(const std::filesystem::path& file) {
  TempDir dir;
  const auto log = dir.path() / "decode.log";
  Child c({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-frames:v", "30", "-f", "null", "-"},
                log);
  auto status = c.wait(60s);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (status != 0) text += " (exit " + (status ? std::to_string(*status) : std::string("none")) + ")";
  return text;
}

// A vertical recording a destination can show from its first frame on.
void expect_vertical_from_first_frame(const std::filesystem::path& file) {
  SCOPED_TRACE(file.string());
  auto p = probe(file);
  ASSERT_TRUE(p.ok) << p.text;
  EXPECT_EQ(p.video_codec, "h264");
  EXPECT_EQ(p.width, 1080);
  EXPECT_EQ(p.height, 1920);
  auto tags = video_tags(file);
  ASSERT_GT(tags.size(), 30u);
  EXPECT_TRUE(tags.front().key);
  EXPECT_EQ(decode_errors(file), "");
}

// A recording whose pictures came at the stream's pace throughout: nothing lost on the way
// (a re-encoded picture cannot be matched against the clip, its timing can).
void expect_unbroken(const std::filesystem::path& file) {
  SCOPED_TRACE(file.string());
  auto tags = video_tags(file);
  ASSERT_GT(tags.size(), 30u);
  std::uint32_t widest = 0;
  for (std::size_t i = 1; i < tags.size(); ++i) {
    ASSERT_GE(tags[i].timestamp, tags[i - 1].timestamp) << "picture " << i;
    widest = std::max(widest, tags[i].timestamp - tags[i - 1].timestamp);
  }
  // 33 ms a picture; a lost stretch or a restarted encoder would leave a hole.
  EXPECT_LT(widest, 250u);
  const double span_s = (tags.back().timestamp - tags.front().timestamp) / 1000.0;
  EXPECT_GT(static_cast<double>(tags.size()), span_s * 30 * 0.9);
}

// The three slots on the vertical mode, live.
bool three_vertical_live(Relay& relay) {
  relay.plan(slots_on({{0, kVertical}, {1, kVertical}, {2, kVertical}}));
  return relay.wait_for([](const json& s) { return live_all(s, {0, 1, 2}); }, 60s);
}

class SharedEncoderPeer : public PeerTest {
 protected:

  // Stops every leg and waits for the relay's FFmpegs to be gone (a shared encoder ends
  // just after its last leg showed the new state).
  static void stop_all(Relay& relay) {
    relay.plan(Modes{});
    ASSERT_TRUE(relay.wait_for(paused_all, 30s)) << relay.status().dump();
    EXPECT_TRUE(testing::eventually([] { return relay_children().empty(); }, 10s));
  }
};

TEST_F(SharedEncoderPeer, LegsOfOneVerticalModeRunOneEncoderAndEachSinkDecodesFromItsFirstFrame) {
  OneServer server(tls_port);
  auto& [nginx, relay] = server;
  ASSERT_EQ(server.set_up(), "");
  auto obs = encoder(relay.ingest_url(), tone_clip());

  // The first leg starts the encoder; the two others join it while it runs.
  relay.plan(slots_on({{0, kVertical}}));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 0); }, 60s)) << relay.status().dump();
  std::this_thread::sleep_for(1s);
  Watcher watch(relay);
  ASSERT_TRUE(three_vertical_live(relay)) << relay.status().dump();
  std::this_thread::sleep_for(3s);

  auto census = relay_children();
  EXPECT_EQ(census.pipelines.size(), 1u);
  EXPECT_EQ(census.meters.size(), 1u);  // one sound, one meter
  auto snap = relay.status();
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE("slot " + std::to_string(i));
    auto entry = snap[std::string(keys::ports)][std::to_string(i)];
    EXPECT_GT(entry.value(keys::port::rate, std::uint64_t{0}), 1000u) << entry.dump();
    // Every card shows the level of the sound its destination gets.
    EXPECT_NEAR(entry.value(keys::port::db, -96.0), kLeftDb, 1.5) << entry.dump();
  }
  EXPECT_FALSE(watch.left(0, std::string(labels::live))) << watch.dump(0);

  stop_all(relay);
  obs.signal(SIGKILL);
  nginx.stop();
  for (const char* app : {"d0", "d1", "d2"}) {
    auto recorded = nginx.recordings(app);
    ASSERT_EQ(recorded.size(), 1u) << app;
    expect_vertical_from_first_frame(recorded[0]);
    EXPECT_TRUE(peak_level(recorded[0]).has_value()) << app;
  }
  expect_unbroken(nginx.recordings("d0")[0]);
}

TEST_F(SharedEncoderPeer, ALegWhoseSinkDiedJoinsAgainAndTheEncoderDyingMovesEveryLeg) {
  TwoServers servers(tls_port);
  auto& [main, other, relay] = servers;
  ASSERT_EQ(servers.set_up(), "");
  auto obs = encoder(relay.ingest_url(), tone_clip());
  ASSERT_TRUE(three_vertical_live(relay)) << relay.status().dump();
  const auto first = relay_children().pipelines;
  ASSERT_EQ(first.size(), 1u);

  {
    // One sink dies: its leg reconnects and joins the same encoder; the others go on.
    Watcher watch(relay);
    std::this_thread::sleep_for(1s);
    other.kill();
    ASSERT_TRUE(relay.wait_for([](const json& s) { return state_of(s, 2) == labels::reconnecting; }, 30s))
        << relay.status().dump();
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(other.start()) << other.why();
    ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 2); }, 60s)) << watch.dump(2);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(relay_children().pipelines, first);  // not restarted by the leg
    EXPECT_FALSE(watch.left(0, std::string(labels::live))) << watch.dump(0);
    EXPECT_FALSE(watch.left(1, std::string(labels::live))) << watch.dump(1);
  }

  {
    // The encoder dies: every leg on it fails its attempt and comes back on a new one.
    Watcher watch(relay);
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);
    // The label may already be gone again (cleared by the next accepted publish): the
    // watcher has seen it.
    for (unsigned i = 0; i < 3; ++i) {
      EXPECT_TRUE(testing::eventually([&] {
        auto h = watch.history(i);
        return std::any_of(h.begin(), h.end(), [](const auto& s) { return s.issue == labels::check_pipeline; });
      }, 30s)) << watch.dump(i);
    }
    ASSERT_TRUE(relay.wait_for([](const json& s) { return live_all(s, {0, 1, 2}); }, 60s))
        << watch.dump(0) << " | " << watch.dump(1) << " | " << watch.dump(2) << main.why();
    for (unsigned i = 0; i < 3; ++i) EXPECT_TRUE(watch.left(i, std::string(labels::live))) << watch.dump(i);
    auto census = relay_children();
    ASSERT_EQ(census.pipelines.size(), 1u);
    EXPECT_NE(census.pipelines[0], first[0]);
    EXPECT_TRUE(census.zombies.empty());
  }

  stop_all(relay);
  obs.signal(SIGKILL);
  main.stop();
  other.stop();
  // The sink that came back got a recording that decodes from its first frame, as a leg
  // that joins a running encoder starts at its next key frame.
  auto revived = other.recordings("d0");
  ASSERT_EQ(revived.size(), 3u);  // first run, after the sink came back, after the encoder died
  expect_vertical_from_first_frame(revived[1]);
  for (const char* app : {"d0", "d1"}) {
    auto recorded = main.recordings(app);
    ASSERT_EQ(recorded.size(), 2u) << app;  // before and after the encoder died
    expect_unbroken(recorded[0]);
    expect_vertical_from_first_frame(recorded[1]);
  }
}

TEST_F(SharedEncoderPeer, ALegSwitchedToAnotherSoundLeavesForItsOwnEncoderAndTheOthersKeepGoing) {
  OneServer server(tls_port);
  auto& [nginx, relay] = server;
  ASSERT_EQ(server.set_up(), "");
  auto obs = encoder(relay.ingest_url(), tone_clip());
  ASSERT_TRUE(three_vertical_live(relay)) << relay.status().dump();
  const auto shared = relay_children().pipelines;
  ASSERT_EQ(shared.size(), 1u);

  Watcher watch(relay);
  relay.plan(slots_on({{0, kVertical}, {1, kVertical}, {2, kVerticalMono}}));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return !live(s, 2); }, 30s));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live(s, 2); }, 60s)) << watch.dump(2);
  std::this_thread::sleep_for(2s);
  // Two sounds, two encoders (and two meters); the first one is still the same.
  auto census = relay_children();
  EXPECT_EQ(census.pipelines.size(), 2u);
  EXPECT_EQ(census.meters.size(), 2u);
  EXPECT_EQ(census.pipelines_with("channel_layouts=mono").size(), 1u);
  EXPECT_EQ(census.pipelines_with("-c:a copy"), shared);
  EXPECT_FALSE(watch.left(0, std::string(labels::live))) << watch.dump(0);
  EXPECT_FALSE(watch.left(1, std::string(labels::live))) << watch.dump(1);

  stop_all(relay);
  obs.signal(SIGKILL);
  nginx.stop();
  expect_unbroken(nginx.recordings("d0").at(0));
  auto moved = nginx.recordings("d2");
  ASSERT_EQ(moved.size(), 2u);
  expect_vertical_from_first_frame(moved[1]);
  EXPECT_EQ(probe(moved[1]).channels, 1);
}

TEST_F(SharedEncoderPeer, SwitchedOffEveryLegRunsItsOwnEncoderAndMeter) {
  RelayLimits limits;
  limits.share_encoders = false;
  OneServer server(tls_port, limits);
  auto& [nginx, relay] = server;
  ASSERT_EQ(server.set_up(), "");
  auto obs = encoder(relay.ingest_url(), tone_clip());
  relay.plan(slots_on({{0, kVertical}, {1, kVertical}, {2, 1}}));
  ASSERT_TRUE(relay.wait_for([](const json& s) { return live_all(s, {0, 1, 2}); }, 60s)) << relay.status().dump();
  auto census = relay_children();
  EXPECT_EQ(census.pipelines.size(), 3u);
  EXPECT_EQ(census.meters.size(), 3u);
  stop_all(relay);
}

}  // namespace
}  // namespace velvane::testing
