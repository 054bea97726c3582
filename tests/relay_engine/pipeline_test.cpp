/*
 * Tests the FFmpeg pipeline without a real encoder, from its helpers up to whole runs. The
 * argument builder, the start gate and the progress-line parser are checked against tables. The
 * runs put a shell script in FFmpeg's place: frames go onto a bus, process() writes them to the
 * script's input, and what the script prints comes back over a channel as frames or drop counts.
 * Each run races the pipeline against a collector and a 60 s limit, which tells a pipeline that
 * ended by itself from one that was stopped.
 */
#include "relay_engine/pipeline.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "common/async/timeout.hpp"
#include "relay_engine/flv.hpp"
#include "support/process.hpp"
#include "support/async.hpp"

namespace velvane::relay {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(FfmpegArguments, EveryModeValue) {
  const std::string in = "-nostdin -progress pipe:2 -loglevel error -analyzeduration 500000 -f flv "
                         "-i pipe:0 -map 0:v:0 -map 0:a:0? ";
  const std::string copy_audio = "-c:a copy ";
  const std::string mono = "-af aresample=async=1:min_hard_comp=0.01,aformat=channel_layouts=mono -c:a aac -b:a 128k ";
  const std::string left = "-af aresample=async=1:min_hard_comp=0.01,aformat=channel_layouts=stereo,pan=mono|c0=c0 -c:a aac -b:a 128k ";
  const std::string right = "-af aresample=async=1:min_hard_comp=0.01,aformat=channel_layouts=stereo,pan=mono|c0=c1 -c:a aac -b:a 128k ";
  const std::string none = "-an ";
  const std::string copy_video = "-c:v copy ";
  const std::string vertical =
      "-vf scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1 -c:v libx264 "
      "-preset veryfast -tune zerolatency -b:v 4500k -g 60 ";
  const std::string out = "-flush_packets 1 -f flv pipe:1";
  // Indexed by mode - 1. Odd modes copy the video and even ones make it vertical, while the audio
  // choice changes every two modes: mode 6 is entry 5, left channel with vertical video.
  const std::string expected[] = {
      in + copy_audio + copy_video + out, in + copy_audio + vertical + out,
      in + mono + copy_video + out,       in + mono + vertical + out,
      in + left + copy_video + out,       in + left + vertical + out,
      in + right + copy_video + out,      in + right + vertical + out,
      in + none + copy_video + out,       in + none + vertical + out,
  };
  for (std::uint8_t mode = 1; mode <= 10; ++mode) {
    auto args = ffmpeg_arguments(mode);
    ASSERT_TRUE(args.has_value());
    EXPECT_EQ(join(*args), expected[mode - 1]) << "mode " << int(mode);
  }
  // Vertical with the mono mix, word for word.
  EXPECT_EQ(join(*ffmpeg_arguments(4)),
            "-nostdin -progress pipe:2 -loglevel error -analyzeduration 500000 -f flv -i pipe:0 -map "
            "0:v:0 -map 0:a:0? -af aresample=async=1:min_hard_comp=0.01,aformat=channel_layouts=mono -c:a aac -b:a 128k -vf "
            "scale=1080:1920:force_original_aspect_ratio=increase,crop=1080:1920,setsar=1 -c:v libx264 "
            "-preset veryfast -tune zerolatency -b:v 4500k -g 60 -flush_packets 1 -f flv pipe:1");
  // Each item is one argument: the filter graph with its '|' is never split.
  EXPECT_EQ((*ffmpeg_arguments(5))[16], "aresample=async=1:min_hard_comp=0.01,aformat=channel_layouts=stereo,pan=mono|c0=c0");
  EXPECT_EQ(ffmpeg_arguments(0).error(), Code::input);
  EXPECT_EQ(ffmpeg_arguments(11).error(), Code::input);
}

// The first bytes decide how a frame is classified, as in FLV: 0x17 is an AVC key frame, 0x27 an
// AVC inter frame and 0xAF is AAC; a second byte of 0 marks a sequence header and 1 ordinary data.
Frame frame(Kind kind, std::uint32_t ts, std::initializer_list<int> head) {
  std::vector<std::byte> b;
  for (int x : head) b.push_back(std::byte(x));
  return Frame{make_payload(std::move(b)), ts, kind};
}

TEST(StartGate, HeadersAtZeroThenRebasedOnTheFirstKeyFrameRisingWithinEachKind) {
  struct Case {
    const char* name;
    Frame frame;
    std::optional<std::uint32_t> written;
  };
  // The rows are one sequence through one gate, so their order matters; the base is 1000 once the
  // key frame passes. Audio 1023 gives 23; its repeat becomes 24; 1010 would give 10 and becomes
  // 25; 1045 is past that, so 45 stands. That 45 holds back neither the sequence header at 40 nor
  // the video, which goes from 40 to 41 on its own count.
  const Case cases[] = {
      {"audio sequence header before the start", frame(Kind::audio, 900, {0xAF, 0x00, 0x12}), 0},
      {"video sequence header before the start", frame(Kind::video, 950, {0x17, 0x00, 0x01}), 0},
      {"audio before the start is dropped", frame(Kind::audio, 960, {0xAF, 0x01, 0x21}), std::nullopt},
      {"inter frame before the start is dropped", frame(Kind::video, 980, {0x27, 0x01}), std::nullopt},
      {"one-byte frame is dropped", frame(Kind::video, 990, {0x17}), std::nullopt},
      {"key frame of another codec does not start", frame(Kind::video, 995, {0x12, 0x01}), std::nullopt},
      {"first AVC key frame starts at 0", frame(Kind::video, 1000, {0x17, 0x01}), 0},
      {"40 ms later", frame(Kind::video, 1040, {0x27, 0x01}), 40},
      {"audio after the start", frame(Kind::audio, 1023, {0xAF, 0x01}), 23},
      {"late frame from before the base is dropped", frame(Kind::audio, 999, {0xAF, 0x01}), std::nullopt},
      {"the same time again moves 1 ms on", frame(Kind::audio, 1023, {0xAF, 0x01}), 24},
      {"a step back moves 1 ms on", frame(Kind::audio, 1010, {0xAF, 0x01}), 25},
      {"then the source's own time again", frame(Kind::audio, 1045, {0xAF, 0x01}), 45},
      {"a new sequence header keeps its time", frame(Kind::audio, 1040, {0xAF, 0x00, 0x12}), 40},
      {"video has a rising time of its own", frame(Kind::video, 1040, {0x27, 0x01}), 41},
      {"a second key frame is rebased, not a restart", frame(Kind::video, 2000, {0x17, 0x01}), 1000},
      {"past 2^24", frame(Kind::video, 1000 + (1u << 24) + 16, {0x27, 0x01}), (1u << 24) + 16},
  };
  StartGate gate;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gate.admit(c.frame), c.written);
  }
  EXPECT_TRUE(gate.started());
}

TEST(DropFrames, ProgressLines) {
  struct Case {
    std::string_view line;
    std::optional<std::uint32_t> count;
  };
  // Blanks, a carriage return or a single plus sign around the number are accepted. 4294967295 is
  // the largest 32-bit count, and one more is refused, not wrapped to 0. The key has to start the
  // line, so a leading space fails.
  const Case cases[] = {
      {"drop_frames=12", 12},
      {"drop_frames=0", 0},
      {"drop_frames=+12", 12},
      {"drop_frames= 12 ", 12},
      {"drop_frames=12\r", 12},
      {"drop_frames=4294967295", 4294967295u},
      {"drop_frames=4294967296", std::nullopt},
      {"drop_frames=99999999999999999999999", std::nullopt},
      {"drop_frames=abc", std::nullopt},
      {"drop_frames=12x", std::nullopt},
      {"drop_frames=-1", std::nullopt},
      {"drop_frames=++1", std::nullopt},
      {"drop_frames=+", std::nullopt},
      {"drop_frames=", std::nullopt},
      {"drop_frames", std::nullopt},
      {"dup_frames=12", std::nullopt},
      {" drop_frames=12", std::nullopt},
      {"frame=12", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_drop_frames(c.line), c.count) << c.line;
}

// FFmpeg stand-ins: small scripts given through the executable seam, so the writer's
// exact bytes come back through the reader.
struct Stand_in {
  // Declared before `path`, whose initializer calls dir.path(): members are initialized in
  // declaration order.
  testing::TempDir dir;
  std::filesystem::path path;
  explicit Stand_in(const std::string& body) : path(dir.path() / "ffmpeg") {
    // The temporary stream is closed at the end of this statement, so the script is fully written
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
};

// Collects the output until `done(outcome)` or the pipeline ends; returns how it ended.
struct Outcome {
  std::optional<Code> ended;  // the pipeline's word, when it ended first
  std::vector<Frame> frames;
  std::vector<std::uint32_t> dropped;  // the drop counts, in order
};

// The first of the three to finish cancels the other two, and its index tells which it was.
// `ended` is set just for index 0, so it stays empty when `done` was satisfied or time ran out;
// the latter also fails the test.
Outcome run_pipeline(std::uint8_t mode, FrameBus& bus, HeaderCopy headers,
                     const std::filesystem::path& ffmpeg, std::vector<Frame> feed,
                     std::function<bool(const Outcome&)> done) {
  Outcome outcome;
  testing::run([&]() -> Task<void> {
    auto [tx, rx] = make_frame_channel();
    auto collect = [&]() -> Task<void> {
      // The collector's body starts only when the race is awaited, after bus.subscribe() has been
      // called, so the subscription exists before the first send. The sends don't suspend, which
      // makes the feed one burst.
      for (auto& f : feed) bus.send(f);
      while (!done(outcome)) {
        auto o = co_await rx.recv();
        // Returning here would let the collector win the race and hide the pipeline's end code.
        // The 60 s limit cancels the sleep long before it runs out, so the empty result is not
        // dereferenced below.
        if (!o) co_await async::sleep_for(std::chrono::hours(1));  // the pipeline ends first
        if (auto* f = std::get_if<Frame>(&*o)) {
          outcome.frames.push_back(std::move(*f));
        } else {
          outcome.dropped.push_back(std::get<Dropped>(*o).frames);
        }
      }
    };
    auto r = co_await (process(mode, bus.subscribe(), std::move(headers), std::move(tx), ffmpeg) ||
                       collect() || async::sleep_for(60s));
    if (r.index() == 0) outcome.ended = std::get<0>(r);
    if (r.index() == 2) ADD_FAILURE() << "no end within 60 s";
  }());
  return outcome;
}

// The script-data tag carries 3 bytes, and its trailing size is octal 016, or 14: the 11-byte tag
// header plus the 3. If the reader passed that tag on, it would come first and shift every
// expected row.
TEST(Pipeline, WriterBytesComeBackAsFramesWithoutScriptData) {
  // Our own FLV header is swallowed and a header plus a script-data tag put in its place,
  // so the reader sees exactly what FFmpeg's muxer would start with.
  Stand_in echo(
      "printf 'FLV\\001\\005\\000\\000\\000\\011\\000\\000\\000\\000'\n"
      "printf '\\022\\000\\000\\003\\000\\000\\000\\000\\000\\000\\000abc\\000\\000\\000\\016'\n"
      "dd bs=13 count=1 iflag=fullblock of=/dev/null status=none; exec cat");
  FrameBus bus = make_frame_bus();
  HeaderCopy headers{frame(Kind::audio, 5000, {0xAF, 0x00, 0x11, 0x90}),
                     frame(Kind::video, 5000, {0x17, 0x00, 0x00, 0x00, 0x00, 0x01})};
  std::vector<Frame> feed{
      frame(Kind::audio, 6000, {0xAF, 0x01, 0x01}),           // before the start: dropped
      frame(Kind::video, 7000, {0x17, 0x01, 0x00, 0x00, 0x00}),  // start, at 0
      frame(Kind::audio, 7023, {0xAF, 0x01, 0x02}),
      frame(Kind::video, 7000 + (1u << 24) + 16, {0x27, 0x01, 0x00, 0x00, 0x00}),
  };
  auto out = run_pipeline(1, bus, headers, echo.path, feed,
                          [](const Outcome& o) { return o.frames.size() >= 5; });
  EXPECT_FALSE(out.ended.has_value());
  ASSERT_EQ(out.frames.size(), 5u);
  struct Expect {
    Kind kind;
    std::uint32_t ts;
    std::size_t size;
  };
  // Headers stamped 5000 come back at 0, and media is counted from the key frame at 7000, so 7023
  // gives 23. The last time needs more than 24 bits, so it comes back right only if the tag's
  // extended timestamp byte is both written and read.
  const Expect expect[] = {{Kind::audio, 0, 4}, {Kind::video, 0, 6}, {Kind::video, 0, 5},
                           {Kind::audio, 23, 3}, {Kind::video, (1u << 24) + 16, 5}};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out.frames[i].kind, expect[i].kind);
    EXPECT_EQ(out.frames[i].timestamp, expect[i].ts);
    EXPECT_EQ(out.frames[i].size(), expect[i].size);
  }
  // The payload bytes are carried unchanged.
  EXPECT_EQ(out.frames[0].byte(3), 0x90);
  EXPECT_EQ(out.frames[3].byte(2), 0x02);
}

TEST(Pipeline, ProgressLinesBecomeDropCounts) {
  Stand_in progress(
      "printf 'frame=3\\ndrop_frames=12\\ndup_frames=5\\ndrop_frames=x\\ndrop_frames=+13\\n' >&2\n"
      "exec cat");  // keeps its output open: echoes our file header, then waits
  FrameBus bus = make_frame_bus();
  // The five lines yield two counts: the other keys and the malformed x are skipped without ending
  // the pipeline, and +13 reads as 13. No frame is expected, since the echoed file header is not a
  // tag.
  auto out = run_pipeline(2, bus, {}, progress.path, {},
                          [](const Outcome& o) { return o.dropped.size() >= 2; });
  EXPECT_FALSE(out.ended.has_value());
  EXPECT_TRUE(out.frames.empty());
  EXPECT_EQ(out.dropped, (std::vector<std::uint32_t>{12, 13}));
}

TEST(Pipeline, EndsWhenTheChildExitsOrTheInputLags) {
  FrameBus bus = make_frame_bus();
  // It takes our file header first, so the writer (idle then) cannot see the exit as a
  // failed write.
  Stand_in quits("dd bs=13 count=1 iflag=fullblock of=/dev/null status=none; exit 0");
  auto out = run_pipeline(1, bus, {}, quits.path, {}, [](const auto&) { return false; });
  ASSERT_TRUE(out.ended.has_value());
  EXPECT_TRUE(*out.ended == Code::exit || *out.ended == Code::eof) << word(*out.ended);

  // The fan-out runs more than 512 frames ahead of the writer: it ends with the lag.
  Stand_in sink("exec cat");
  std::vector<Frame> feed;
  for (std::uint32_t i = 0; i < 600; ++i) feed.push_back(frame(Kind::video, i, {0x17, 0x01}));
  out = run_pipeline(1, bus, {}, sink.path, feed, [](const auto&) { return false; });
  ASSERT_TRUE(out.ended.has_value());
  // The script itself keeps reading, so Code::pipe here comes from the lag and not from an exit.
  EXPECT_EQ(*out.ended, Code::pipe);
}

TEST(Pipeline, MissingExecutableOrBadModeFailsAtOnce) {
  FrameBus bus = make_frame_bus();
  auto out = run_pipeline(1, bus, {}, "/nonexistent/ffmpeg", {}, [](const auto&) { return false; });
  EXPECT_EQ(out.ended, Code::pipe);
  EXPECT_TRUE(out.frames.empty());
  // /bin/true can be started, so the failure comes from the mode: 0 gives the same Code::input as
  // ffmpeg_arguments(0).
  out = run_pipeline(0, bus, {}, "/bin/true", {}, [](const auto&) { return false; });
  EXPECT_EQ(out.ended, Code::input);
  EXPECT_EQ(bus.receiver_count(), 0u);  // the subscription went with it
}

TEST(Pipeline, DefaultExecutableSitsBesideOurs) {
  auto path = default_ffmpeg();
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->filename(), "ffmpeg");
  // /proc/self/exe links to the running test binary. The path alone is compared; nothing here
  // needs an ffmpeg to exist there.
  EXPECT_EQ(path->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace velvane::relay
