// The pipeline against the real FFmpeg: a short H.264 + stereo AAC clip goes in through a
// fan-out bus, and what comes back is checked frame by frame and with ffprobe.

#include <signal.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "common/async/timeout.hpp"
#include "relay_engine/flv.hpp"
#include "relay_engine/pipeline.hpp"
#include "support/clip.hpp"
#include "support/process.hpp"
#include "relay_engine/support/proc.hpp"
#include "support/async.hpp"

namespace velvane::relay {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::filesystem::path ffmpeg() {
  auto path = testing::find_program("ffmpeg");
  if (path.empty()) throw std::runtime_error("ffmpeg is not installed");
  return path;
}

struct Clip {
  HeaderCopy headers;
  std::vector<Frame> media;  // everything but the two sequence headers, in file order
};

const Clip& clip() {
  static const Clip made = [] {
    std::ifstream in(testing::test_clip(3, 640, 360), std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto frames = flv::parse_file(std::as_bytes(std::span(raw)));
    if (!frames) throw std::runtime_error("unreadable clip");
    Clip c;
    for (auto& f : *frames) {
      if (f.is_sequence_header() && f.kind == Kind::audio && !c.headers.audio) {
        c.headers.audio = f;
      } else if (f.is_sequence_header() && f.kind == Kind::video && !c.headers.video) {
        c.headers.video = f;
      } else {
        c.media.push_back(f);
      }
    }
    return c;
  }();
  return made;
}

struct Run {
  std::optional<Code> ended;  // the pipeline's word, when it ended before the collector
  std::vector<Frame> out;
  std::vector<std::uint32_t> dropped;  // FFmpeg's drop counts, in order
};

// Feeds `feed` on a bus at `speed` times real time (as OBS would, roughly) and collects the
// output until `enough(run)`; `during(out)` may act on the child meanwhile.
Run run(std::uint8_t mode, std::vector<Frame> feed, std::function<bool(const Run&)> enough,
        double speed = 4.0, std::function<void(const std::vector<Frame>&)> during = {}) {
  Run r;
  FrameBus bus = make_frame_bus();
  testing::run([&]() -> Task<void> {
    auto [tx, rx] = make_frame_channel();
    auto feeder = [&]() -> Task<void> {
      const auto start = std::chrono::steady_clock::now();
      const std::uint32_t t0 = feed.empty() ? 0 : feed.front().timestamp;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (const auto& f : feed) {
        timer.expires_at(start + std::chrono::milliseconds(static_cast<long>((f.timestamp - t0) / speed)));
        co_await timer.async_wait(asio::use_awaitable);
        bus.send(f);
      }
      co_await async::sleep_for(std::chrono::hours(1));
    };
    auto collector = [&]() -> Task<void> {
      while (!enough(r)) {
        auto o = co_await rx.recv();
        if (!o) co_await async::sleep_for(std::chrono::hours(1));
        if (auto* f = std::get_if<Frame>(&*o)) {
          r.out.push_back(std::move(*f));
        } else {
          r.dropped.push_back(std::get<Dropped>(*o).frames);
        }
        if (during) during(r.out);
      }
    };
    auto outcome = co_await (process(mode, bus.subscribe(), clip().headers, std::move(tx), ffmpeg()) ||
                             (collector() || feeder()) || async::sleep_for(90s));
    if (outcome.index() == 0) r.ended = std::get<0>(outcome);
    if (outcome.index() == 2) ADD_FAILURE() << "nothing conclusive within 90 s";
  }());
  return r;
}

std::size_t count(const std::vector<Frame>& out, Kind kind) {
  return static_cast<std::size_t>(std::count_if(out.begin(), out.end(), [&](const Frame& f) { return f.kind == kind; }));
}

// Enough video to judge, a progress report, and some audio when audio is expected.
auto enough_for(bool audio) {
  return [audio](const Run& r) {
    std::size_t nalus = 0;
    for (const auto& f : r.out) nalus += f.is_video_nalu() ? 1 : 0;
    return nalus >= 20 && !r.dropped.empty() && (!audio || count(r.out, Kind::audio) >= 20);
  };
}

// What ffprobe says about the output written back to an FLV file.
std::string probe(const std::vector<Frame>& out) {
  testing::TempDir dir;
  auto path = dir.path() / "out.flv";
  {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(flv::kAvFileHeader.data()), flv::kAvFileHeader.size());
    for (const auto& f : out) {
      auto tag = flv::encode_tag(f.kind, f.timestamp, f.bytes());
      file.write(reinterpret_cast<const char*>(tag.data()), static_cast<std::streamsize>(tag.size()));
    }
  }
  return testing::run_capture({"ffprobe", "-v", "error", "-show_entries",
                            "stream=codec_type,codec_name,width,height,channels", "-of",
                            "compact=p=0:nk=1", path.string()});
}

TEST(PipelinePeer, ModesGiveTheirStreams) {
  struct Case {
    std::uint8_t mode;
    const char* probe;  // ffprobe's streams, in the output's order
  };
  const Case cases[] = {
      {1, "h264|video|640|360\naac|audio|2\n"},
      {2, "h264|video|1080|1920\naac|audio|2\n"},
      {3, "h264|video|640|360\naac|audio|1\n"},
      {7, "h264|video|640|360\naac|audio|1\n"},
      {9, "h264|video|640|360\n"},
      {10, "h264|video|1080|1920\n"},
  };
  // Join as a destination that goes live mid-stream: the feed starts just after the first
  // key frame, so nothing but the cached headers passes until the key frame at 1 s.
  const auto& media = clip().media;
  std::vector<Frame> feed;
  for (const auto& f : media) {
    if (f.timestamp > 300 && f.timestamp <= 2600) feed.push_back(f);
  }
  ASSERT_FALSE(feed.front().is_avc_keyframe());
  for (const auto& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode));
    const bool audio = c.mode < 9;
    auto r = run(c.mode, feed, enough_for(audio));
    EXPECT_FALSE(r.ended.has_value()) << word(*r.ended);
    ASSERT_FALSE(r.out.empty());

    // The video sequence header comes first among the video frames, then NAL units from a
    // key frame at 0; audio is there exactly when the mode keeps it.
    auto first_video = std::find_if(r.out.begin(), r.out.end(), [](const Frame& f) { return f.kind == Kind::video; });
    ASSERT_NE(first_video, r.out.end());
    EXPECT_EQ(first_video->byte(0), 0x17);
    EXPECT_EQ(first_video->byte(1), 0);
    auto first_nalu = std::find_if(r.out.begin(), r.out.end(), [](const Frame& f) { return f.is_video_nalu(); });
    ASSERT_NE(first_nalu, r.out.end());
    EXPECT_TRUE(first_nalu->is_avc_keyframe());
    EXPECT_LT(first_nalu->timestamp, 100u);
    EXPECT_EQ(count(r.out, Kind::audio) > 0, audio);
    std::uint32_t last = 0;
    for (const auto& f : r.out) {
      if (!f.is_video_nalu()) continue;
      EXPECT_GE(f.timestamp + 100, last);  // no jump back (B-frame reordering aside)
      EXPECT_LT(f.timestamp, 2500u);       // rebased to the key frame at 1 s, never wrapped
      last = f.timestamp;
    }
    // FFmpeg's drop counts arrive as counts, never as frames.
    EXPECT_FALSE(r.dropped.empty());
    for (const auto& f : r.out) EXPECT_TRUE(f.kind == Kind::audio || f.kind == Kind::video);
    if (c.mode == 1) {
      // A copy is a copy: the key frame comes back byte for byte.
      auto key = std::find_if(media.begin(), media.end(), [](const Frame& f) { return f.is_avc_keyframe() && f.timestamp >= 1000; });
      ASSERT_NE(key, media.end());
      EXPECT_TRUE(std::ranges::equal(first_nalu->bytes(), key->bytes()));
    }
    EXPECT_EQ(probe(r.out), c.probe);
    // The pipeline was cancelled when the collector had enough: FFmpeg went with it.
    EXPECT_TRUE(testing::children_named("ffmpeg").empty());
  }
}

// A source that loops a file the way FFmpeg's -stream_loop does: the pictures go on at their
// pace, but the sound of the second pass starts on, or 1 ms after, the last sound frame of
// the first, so two frames overlap. A copy still rises frame by frame; sound made anew goes
// on at its frame rate (1024 samples at 48 kHz, 21.3 ms) with no frame on top of another.
// A destination rejects or garbles sound that steps back.
TEST(PipelinePeer, SoundThatOverlapsAtALoopSeamStillRises) {
  const auto& media = clip().media;
  std::uint32_t last_video = 0, first_audio = 0, last_audio = 0;
  bool any_audio = false;
  for (const auto& f : media) {
    if (f.kind == Kind::video) last_video = std::max(last_video, f.timestamp);
    if (f.kind != Kind::audio) continue;
    if (!any_audio) first_audio = f.timestamp;
    any_audio = true;
    last_audio = f.timestamp;
  }
  ASSERT_TRUE(any_audio);
  const std::uint32_t seam = last_video + 33;
  for (std::uint32_t after_last : {0u, 1u}) {
    std::vector<Frame> feed(media.begin(), media.end());
    for (auto f : media) {
      f.timestamp += f.kind == Kind::audio ? last_audio - first_audio + after_last : seam;
      feed.push_back(std::move(f));
    }
    std::ranges::stable_sort(feed, {}, &Frame::timestamp);
    for (std::uint8_t mode : {1, 3}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + ", second pass " + std::to_string(after_last) +
                   " ms after the last sound");
      auto r = run(mode, feed, [&](const relay::Run& so_far) {
        std::size_t after = 0;
        for (const auto& f : so_far.out) after += f.kind == Kind::audio && f.timestamp > seam + 500 ? 1 : 0;
        return after >= 20;
      });
      EXPECT_FALSE(r.ended.has_value()) << word(*r.ended);
      std::vector<std::uint32_t> times;
      for (const auto& f : r.out) {
        if (f.kind == Kind::audio && !f.is_sequence_header()) times.push_back(f.timestamp);
      }
      ASSERT_GT(times.size(), 100u);
      for (std::size_t i = 1; i < times.size(); ++i) {
        SCOPED_TRACE("sound frame " + std::to_string(i) + " at " + std::to_string(times[i]));
        if (mode == 1) {
          EXPECT_GT(times[i], times[i - 1]);
        } else {
          EXPECT_GE(times[i] - times[i - 1], 21u);
          EXPECT_LE(times[i] - times[i - 1], 22u);
        }
      }
    }
  }
}

TEST(PipelinePeer, KilledFfmpegEndsThePipeline) {
  bool killed = false;
  auto r = run(1, clip().media, [](const auto&) { return false; }, 1.0, [&](const std::vector<Frame>& out) {
    if (killed || out.empty()) return;
    auto pids = testing::children_named("ffmpeg");
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids.front(), SIGKILL);
    killed = true;
  });
  ASSERT_TRUE(killed);
  ASSERT_TRUE(r.ended.has_value());
  // Whichever activity sees it first: the exit, the end of FFmpeg's output, or (when a
  // frame was being written just then) the broken input pipe.
  EXPECT_TRUE(*r.ended == Code::exit || *r.ended == Code::eof || *r.ended == Code::pipe)
      << word(*r.ended);
  EXPECT_TRUE(testing::children_named("ffmpeg").empty());
}

}  // namespace
}  // namespace velvane::relay
