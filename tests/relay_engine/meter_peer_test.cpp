// The level meter against the real FFmpeg decoder.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "common/async/timeout.hpp"
#include "common/clock.hpp"
#include "relay_engine/flv.hpp"
#include "relay_engine/meter.hpp"
#include "support/process.hpp"
#include "relay_engine/support/proc.hpp"
#include "support/async.hpp"

namespace velvane::relay {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Two seconds of AAC in FLV: a 440 Hz sine at amplitude 1/2 (the sine source's 1/8 made
// four times louder), i.e. a peak of −6.02 dBFS, in both channels or in the only one.
std::vector<Frame> tone(const testing::TempDir& dir, bool mono = false) {
  auto path = dir.path() / "tone.flv";
  testing::Child make({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000", "-af",
                    mono ? "aformat=channel_layouts=mono,volume=4" : "pan=stereo|c0=c0|c1=c0,volume=4", "-t", "2",
                    "-c:a", "aac", "-b:a", "128k", "-f", "flv", path.string()});
  if (make.wait(2min) != 0) throw std::runtime_error("cannot make the tone");
  std::ifstream in(path, std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto frames = flv::parse_file(std::as_bytes(std::span(raw)));
  if (!frames) throw std::runtime_error("unreadable tone");
  return *frames;
}

TEST(MeterPeer, ToneAtMinusSixReadsMinusSixAndTheDecoderGoesWithTheInput) {
  testing::TempDir dir;
  auto frames = tone(dir);
  ASSERT_GT(frames.size(), 50u);
  auto ffmpeg = testing::find_program("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());

  auto level = std::make_shared<LevelPair>();
  std::vector<Level> seen;
  std::optional<Result<void>> ended;
  const std::uint64_t before = clock_ms();
  testing::run([&]() -> Task<void> {
    auto [tx, rx] = make_meter_channel();
    auto feed = [&]() -> Task<void> {
      // At twice real time, as the publisher would hand them on (roughly), so the levels
      // arrive one block after another rather than in one burst.
      const auto start = std::chrono::steady_clock::now();
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (const auto& f : frames) {
        timer.expires_at(start + std::chrono::milliseconds(f.timestamp / 2));
        co_await timer.async_wait(asio::use_awaitable);
        co_await tx.send(f);
      }
      tx.close();  // end of input: the decoder finishes and the task ends
      co_await async::sleep_for(std::chrono::hours(1));
    };
    auto sample = [&]() -> Task<void> {
      for (;;) {
        auto l = level->load();
        if (seen.empty() || !(seen.back() == l)) seen.push_back(l);
        co_await async::sleep_for(5ms);
      }
    };
    auto outcome = co_await (decode_audio(std::move(rx), level, ffmpeg) || feed() || sample() ||
                             async::sleep_for(60s));
    if (outcome.index() == 0) ended = std::get<0>(outcome);
  }());

  ASSERT_TRUE(ended.has_value()) << "the meter did not end with its input";
  EXPECT_TRUE(ended->has_value()) << word(ended->error());
  EXPECT_TRUE(testing::children_named("ffmpeg").empty());
  // About twenty 100 ms blocks; every one after the attack reads the tone's peak.
  const auto last = level->load();
  EXPECT_GE(last.at_ms, before);
  ASSERT_GE(seen.size(), 3u);
  int near_six = 0;
  for (const auto& l : seen) {
    if (l.at_ms == 0) continue;
    EXPECT_LT(l.db, -5.0f);
    if (l.db > -7.0f) ++near_six;
  }
  EXPECT_GE(near_six, 2);
  EXPECT_NEAR(last.db, -6.02f, 1.0f);
}

// What a one-channel leg (mono mix, left or right only) sends: its level is its peak, not
// 3 dB under it.
TEST(MeterPeer, MonoToneAtMinusSixReadsMinusSix) {
  testing::TempDir dir;
  auto frames = tone(dir, /*mono=*/true);
  auto ffmpeg = testing::find_program("ffmpeg");
  ASSERT_FALSE(ffmpeg.empty());
  auto level = std::make_shared<LevelPair>();
  std::optional<Result<void>> ended;
  testing::run([&]() -> Task<void> {
    auto [tx, rx] = make_meter_channel();
    auto feed = [&]() -> Task<void> {
      for (const auto& f : frames) co_await tx.send(f);
      tx.close();
      co_await async::sleep_for(std::chrono::hours(1));
    };
    auto outcome = co_await (decode_audio(std::move(rx), level, ffmpeg, /*one_channel=*/true) || feed() ||
                             async::sleep_for(60s));
    if (outcome.index() == 0) ended = std::get<0>(outcome);
  }());
  ASSERT_TRUE(ended.has_value() && ended->has_value());
  const auto last = level->load();
  ASSERT_NE(last.at_ms, 0u);
  EXPECT_NEAR(last.db, -6.02f, 0.75f);
}

TEST(MeterPeer, MissingExecutableEndsAtOnceAndKeepsTheLevel) {
  auto level = std::make_shared<LevelPair>();
  level->store({42, -12.0f});
  std::optional<Result<void>> ended;
  testing::run([&]() -> Task<void> {
    auto [tx, rx] = make_meter_channel();
    ended = co_await decode_audio(std::move(rx), level, "/nonexistent/ffmpeg");
  }());
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(*ended, fail(Code::pipe));
  EXPECT_EQ(level->load(), (Level{42, -12.0f}));
}

}  // namespace
}  // namespace velvane::relay
