// The hold picture made by the real FFmpeg: for each shape of OBS's stream, the clip has
// that picture size and frame rate (read back through our own SPS reader), that sound,
// key frames every second, and it decodes without an error.

#include "relay_engine/hold.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "relay_engine/flv.hpp"
#include "relay_engine/timeline.hpp"
#include "support/process.hpp"
#include "support/async.hpp"

namespace velvane::relay {
namespace {

TEST(HoldPicture, ClipHasTheShapeOfObsStreamAndDecodesCleanly) {
  auto ffmpeg = testing::find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  struct Case {
    const char* name;
    StreamShape shape;
  };
  const Case cases[] = {
      {"1080p30 stereo 48k", {1920, 1080, 30, 1, AudioShape{48000, 2}}},
      {"720p29.97 mono 44.1k", {1280, 720, 30000, 1001, AudioShape{44100, 1}}},
      {"vertical canvas 60 fps, no sound", {720, 1280, 60, 1, std::nullopt}},
      {"854x480 25 fps 5.1", {854, 480, 25, 1, AudioShape{48000, 6}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clip = testing::run(prepare_hold(c.shape, ffmpeg));
    ASSERT_TRUE(clip.has_value()) << word(clip.error());
    auto video = avc_shape(clip->video_header);
    ASSERT_TRUE(video.has_value());
    EXPECT_EQ(video->width, c.shape.width);
    EXPECT_EQ(video->height, c.shape.height);
    ASSERT_TRUE(video->fps.has_value());
    EXPECT_DOUBLE_EQ(double(video->fps->first) / video->fps->second, double(c.shape.fps_num) / c.shape.fps_den);

    ASSERT_EQ(clip->pictures.size(), hold_loop_pictures(c.shape));
    const auto every = hold_key_interval(c.shape);
    for (std::size_t k = 0; k < clip->pictures.size(); ++k) {
      EXPECT_EQ(clip->pictures[k].is_avc_keyframe(), k % every == 0) << "picture " << k;
    }
    EXPECT_EQ(clip->audio_header.has_value(), c.shape.audio.has_value());
    if (c.shape.audio) {
      EXPECT_EQ(aac_shape(*clip->audio_header), c.shape.audio);
      ASSERT_TRUE(clip->silence.has_value());
    }

    // Two loops as the legs get them, decoded from end to end.
    testing::TempDir dir;
    const auto file = dir.path() / "hold.flv";
    std::vector<std::byte> out(flv::kAvFileHeader.begin(), flv::kAvFileHeader.end());
    if (clip->audio_header) {
      ASSERT_TRUE(flv::append_tag(out, Kind::audio, 0, clip->audio_header->bytes()));
    }
    ASSERT_TRUE(flv::append_tag(out, Kind::video, 0, clip->video_header.bytes()));
    for (std::uint64_t k = 0, a = 0; k < 2 * clip->pictures.size(); ++k) {
      const auto t = clip->picture_time(k);
      while (clip->silence && clip->audio_time(a) <= t) {
        ASSERT_TRUE(flv::append_tag(out, Kind::audio, clip->audio_time(a++), clip->silence->bytes()));
      }
      ASSERT_TRUE(flv::append_tag(out, Kind::video, t, clip->pictures[k % clip->pictures.size()].bytes()));
    }
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
    const auto errors = testing::run_capture({"/bin/sh", "-c", ffmpeg + " -v error -i " + file.string() +
                                                                " -f null - 2>&1; echo end"});
    EXPECT_EQ(errors, "end\n");
  }
}

// OBS's sequence header is outside input: every cut and every garbled byte of a real one is
// read without reading past it (ASan watches) and gives a size or nothing.
TEST(HoldPicture, CutOrGarbledAvcHeadersAreReadSafely) {
  auto ffmpeg = testing::find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";
  auto clip = testing::run(prepare_hold(StreamShape{1280, 720, 30, 1, std::nullopt}, ffmpeg));
  ASSERT_TRUE(clip.has_value());
  const auto whole = clip->video_header.bytes();
  const auto& key = clip->pictures.front();
  for (std::size_t n = 0; n <= whole.size(); ++n) {
    Frame cut{make_payload(std::vector<std::byte>(whole.begin(), whole.begin() + n)), 0, Kind::video};
    (void)avc_shape(cut);
    (void)with_parameter_sets(key, cut);
  }
  std::uint32_t seed = 7;
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::byte> garbled(whole.begin(), whole.end());
    for (int flips = 0; flips < 3; ++flips) {
      seed = seed * 1664525u + 1013904223u;
      garbled[5 + seed % (garbled.size() - 5)] = std::byte(seed >> 24);
    }
    Frame bad{make_payload(std::move(garbled)), 0, Kind::video};
    if (auto shape = avc_shape(bad)) {
      EXPECT_GT(shape->width, 0u);
      EXPECT_LE(shape->width, 8192u);
    }
    (void)with_parameter_sets(key, bad);
  }
}

TEST(HoldPicture, AacHeaderGivesRateAndChannels) {
  struct Case {
    std::vector<int> bytes;
    std::optional<AudioShape> shape;
  };
  const Case cases[] = {
      {{0xAF, 0x00, 0x11, 0x90}, AudioShape{48000, 2}},
      {{0xAF, 0x00, 0x12, 0x08}, AudioShape{44100, 1}},
      {{0xAF, 0x00, 0x11, 0xB8}, AudioShape{48000, 8}},  // channel configuration 7: 7.1
      {{0xAF, 0x01, 0x11, 0x90}, std::nullopt},          // raw audio, not a header
      {{0x2F, 0x00, 0x11, 0x90}, std::nullopt},          // not AAC
      {{0xAF, 0x00, 0x11}, std::nullopt},                // cut short
      {{0xAF, 0x00, 0x16, 0x90}, std::nullopt},          // rate index 13: reserved
  };
  for (const auto& c : cases) {
    std::vector<std::byte> b;
    for (int v : c.bytes) b.push_back(std::byte(v));
    Frame f{make_payload(std::move(b)), 0, Kind::audio};
    EXPECT_EQ(aac_shape(f), c.shape) << ::testing::PrintToString(c.bytes);
  }
}

TEST(HoldPicture, PictureIsDrawnForAnySizeWithinItsBuffer) {
  for (auto [w, h] : {std::pair{1920u, 1080u}, {1080u, 1920u}, {33u, 17u}, {2u, 2u}}) {
    auto picture = hold_picture(w, h);
    const std::size_t chroma = std::size_t{(w + 1) / 2} * ((h + 1) / 2);
    ASSERT_EQ(picture.size(), std::size_t{w} * h + 2 * chroma);
    // Something is drawn on the background: the message and the mark.
    if (w >= 1080) {
      const auto lit = std::count_if(picture.begin(), picture.begin() + std::size_t{w} * h,
                                     [](std::byte y) { return std::to_integer<int>(y) > 200; });
      EXPECT_GT(lit, 1000) << w << "x" << h;
    }
  }
}

}  // namespace
}  // namespace velvane::relay
