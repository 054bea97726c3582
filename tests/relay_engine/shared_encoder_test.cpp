#include "relay_engine/shared_encoder.hpp"

#include <sys/stat.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>

#include "common/async/timeout.hpp"
#include "os/memory_store.hpp"
#include "support/process.hpp"
#include "support/async.hpp"

namespace velvane::relay {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

Frame frame(Kind kind, std::uint32_t ts, std::initializer_list<int> head) {
  std::vector<std::byte> bytes;
  for (int b : head) bytes.push_back(static_cast<std::byte>(b));
  return Frame{make_payload(std::move(bytes)), ts, kind};
}

// 11 header bytes, the payload, 4 trailer bytes: what one frame costs on FFmpeg's input.
std::size_t tag_bytes(const Frame& f) { return 15 + f.size(); }

// An FFmpeg stand-in: echoes its FLV input as its output (an "encoder" that changes
// nothing, so what each leg gets can be compared with what went in).
struct Echo {
  testing::TempDir dir;
  std::filesystem::path path;
  explicit Echo(const std::string& body) : path(dir.path() / "ffmpeg") {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
};

// What the legs of these tests share, as the program's workers do.
struct Rig {
  os::MemoryStore store;
  vault::Vault vault{store};
  net::Transport net;
  StatusMap state;
  LegContext leg;
  FrameBus bus = make_frame_bus();
  SharedHeaders headers = std::make_shared<SequenceHeaders>();
  SharedEncoders encoders;
  explicit Rig(const std::filesystem::path& ffmpeg) : leg{state, vault, net, ffmpeg, {}, nullptr} {}
};

// One leg's receiving side: collects frames and drop counts until told to stop.
struct Collected {
  std::vector<Frame> frames;
  std::vector<std::uint32_t> dropped;
  std::optional<Code> ended;
};

Task<void> collect(FrameReceiver rx, Collected& out) {
  for (;;) {
    auto o = co_await rx.recv();
    if (!o) co_return;
    if (auto* f = std::get_if<Frame>(&*o)) {
      out.frames.push_back(std::move(*f));
    } else {
      out.dropped.push_back(std::get<Dropped>(*o).frames);
    }
  }
}

Task<void> follow(EncoderLease& lease, Collected& out) {
  auto [tx, rx] = make_frame_channel();
  auto ended = co_await (lease.follow(std::move(tx)) || collect(std::move(rx), out));
  if (ended.index() == 0) out.ended = std::get<0>(ended);
}

// Waits (on the media executor, without blocking it) until `done` holds; false after 20 s.
Task<bool> until(std::function<bool()> done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) co_return true;
    co_await async::sleep_for(10ms);
  }
  co_return false;
}

struct Sent {
  Kind kind;
  std::uint32_t ts;
};
std::vector<Sent> seen(const Collected& c) {
  std::vector<Sent> out;
  for (const auto& f : c.frames) out.push_back({f.kind, f.timestamp});
  return out;
}
bool operator==(const Sent& a, const Sent& b) { return a.kind == b.kind && a.ts == b.ts; }
std::ostream& operator<<(std::ostream& os, const Sent& s) { return os << int(s.kind) << "@" << s.ts; }

TEST(SharedEncoder, ALaterLegStartsFromTheHeadersAndTheNextKeyFrameWithTimesOfItsOwn) {
  const auto audio_header = frame(Kind::audio, 900, {0xAF, 0x00, 0x12, 0x10});
  const auto video_header = frame(Kind::video, 900, {0x17, 0x00, 0x00, 0x00, 0x00, 0x01});
  // Before the second leg: a key frame at 1000 starts the stream at 0.
  const std::vector<Frame> before{frame(Kind::video, 1000, {0x17, 0x01, 0, 0, 0}),
                                  frame(Kind::audio, 1020, {0xAF, 0x01, 1}),
                                  frame(Kind::video, 1033, {0x27, 0x01, 0, 0, 0})};
  // After it joined: what comes before the next key frame is not for it.
  const std::vector<Frame> after{frame(Kind::audio, 1053, {0xAF, 0x01, 2}),
                                 frame(Kind::video, 1066, {0x27, 0x01, 0, 0, 0}),
                                 frame(Kind::video, 1100, {0x17, 0x01, 0, 0, 0}),
                                 frame(Kind::audio, 1120, {0xAF, 0x01, 3})};
  // The stand-in reports 5 dropped at once and 9 once the first frame after the join has
  // come through, so the second leg sees the drops of its own time only.
  std::size_t first_part = 13 + tag_bytes(audio_header) + tag_bytes(video_header);
  for (const auto& f : before) first_part += tag_bytes(f);
  Echo echo("printf 'drop_frames=5\\n' >&2\n"
            "dd bs=" + std::to_string(first_part) + " count=1 iflag=fullblock status=none\n"
            "dd bs=" + std::to_string(tag_bytes(after[0])) + " count=1 iflag=fullblock status=none\n"
            "printf 'drop_frames=9\\n' >&2\nexec cat");
  Rig rig(echo.path);
  rig.headers->update(audio_header);
  rig.headers->update(video_header);

  Collected first, second;
  testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto lead = rig.encoders.attach(ex, 1, rig.bus, rig.headers, rig.leg);
    auto run = [&]() -> Task<void> {
      for (const auto& f : before) rig.bus.send(f);
      EXPECT_TRUE(co_await until([&] { return first.frames.size() >= 5 && !first.dropped.empty(); }));
      auto late = rig.encoders.attach(ex, 1, rig.bus, rig.headers, rig.leg);
      EXPECT_EQ(rig.encoders.running(), 1u);
      auto late_follow = [&]() -> Task<void> {
        for (const auto& f : after) rig.bus.send(f);
        EXPECT_TRUE(co_await until([&] { return second.frames.size() >= 4 && !second.dropped.empty(); }));
        EXPECT_TRUE(co_await until([&] { return first.frames.size() >= 9 && first.dropped.size() >= 2; }));
      };
      (void)co_await (follow(late, second) || late_follow());
    };
    (void)co_await (follow(lead, first) || run());
  }());

  // The first leg gets the encoder's output as it is.
  const std::vector<Sent> whole{{Kind::audio, 0},  {Kind::video, 0},  {Kind::video, 0},  {Kind::audio, 20},
                                {Kind::video, 33}, {Kind::audio, 53}, {Kind::video, 66}, {Kind::video, 100},
                                {Kind::audio, 120}};
  EXPECT_EQ(seen(first), whole);
  EXPECT_EQ(first.dropped, (std::vector<std::uint32_t>{5, 9}));
  // The later one: both headers at 0, then from the next key frame on, timed from it.
  const std::vector<Sent> joined{{Kind::audio, 0}, {Kind::video, 0}, {Kind::video, 0}, {Kind::audio, 20}};
  EXPECT_EQ(seen(second), joined);
  ASSERT_EQ(second.frames.size(), 4u);
  EXPECT_EQ(second.frames[1].byte(0), 0x17);  // the header, then the key frame
  EXPECT_EQ(second.frames[1].byte(1), 0x00);
  EXPECT_EQ(second.frames[2].byte(1), 0x01);
  EXPECT_EQ(second.dropped, (std::vector<std::uint32_t>{4}));
  // Both payloads are the ones that came in, not copies.
  EXPECT_EQ(first.frames.back().byte(2), 3);
}

TEST(SharedEncoder, ALaggingLegIsCutOffAloneAndTheLastLegEndsTheEncoder) {
  Echo echo("exec cat");
  Rig rig(echo.path);
  Collected reading;
  std::optional<Code> stuck_ended;
  testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto fast = rig.encoders.attach(ex, 2, rig.bus, rig.headers, rig.leg);
    auto stuck = rig.encoders.attach(ex, 2, rig.bus, rig.headers, rig.leg);
    // Another mode, or another session's fan-out, is another encoder.
    auto other_sound = rig.encoders.attach(ex, 4, rig.bus, rig.headers, rig.leg);
    auto other_session = rig.encoders.attach(ex, 2, rig.bus, std::make_shared<SequenceHeaders>(), rig.leg);
    EXPECT_EQ(rig.encoders.running(), 3u);
    // A leg that takes nothing: its channel fills and then the encoder's ring runs past it.
    auto [stuck_tx, stuck_rx] = make_frame_channel();
    auto stuck_follow = [&]() -> Task<void> { stuck_ended = co_await stuck.follow(std::move(stuck_tx)); };
    auto feed = [&]() -> Task<void> {
      constexpr std::uint32_t kFrames = kLegBacklog + kFrameChannelCapacity + 100;
      rig.bus.send(frame(Kind::video, 0, {0x17, 0x01, 0, 0, 0}));
      for (std::uint32_t i = 1; i < kFrames; ++i) {
        rig.bus.send(frame(Kind::video, i * 33, {0x27, 0x01, 0, 0, 0}));
        // At the pace the echo keeps up with: the fan-out's own ring is not what is tested.
        if (i % 50 == 0) (void)co_await until([&] { return reading.frames.size() >= i - 10; });
      }
      EXPECT_TRUE(co_await until([&] { return reading.frames.size() >= kFrames; }));
      // The stuck leg moves once its destination takes a frame: it finds itself run past.
      (void)co_await stuck_rx.recv();
      EXPECT_TRUE(co_await until([&] { return stuck_ended.has_value(); }));
    };
    (void)co_await (follow(fast, reading) || (stuck_follow() && feed()));
  }());
  EXPECT_EQ(stuck_ended, Code::pipe);
  EXPECT_FALSE(reading.ended.has_value());  // the reading leg went on to the end
  EXPECT_EQ(reading.frames.size(), kLegBacklog + kFrameChannelCapacity + 100);
  // Every lease gone: nothing is handed out again, and the encoders' children are reaped.
  EXPECT_EQ(rig.encoders.running(), 0u);
}

TEST(SharedEncoder, TheEncoderExitingEndsEveryLegOnItAndTheNextAttachStartsAnother) {
  Echo quits("dd bs=13 count=1 iflag=fullblock of=/dev/null status=none; exit 0");
  Rig rig(quits.path);
  Collected a, b;
  testing::run([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto one = rig.encoders.attach(ex, 2, rig.bus, rig.headers, rig.leg);
    auto two = rig.encoders.attach(ex, 2, rig.bus, rig.headers, rig.leg);
    (void)co_await ((follow(one, a) && follow(two, b)) || async::sleep_for(20s));
    EXPECT_EQ(rig.encoders.running(), 0u);  // ended, though its legs still hold it
    auto again = rig.encoders.attach(ex, 2, rig.bus, rig.headers, rig.leg);
    EXPECT_EQ(rig.encoders.running(), 1u);
  }());
  EXPECT_EQ(a.ended, Code::pipe);
  EXPECT_EQ(b.ended, Code::pipe);
}

}  // namespace
}  // namespace velvane::relay
