// FFmpeg, the real encoder, publishes into our server session over loopback.
#include "rtmp/server_session.hpp"

#include <gtest/gtest.h>

#include "rtmp/loopback.hpp"
#include "support/process.hpp"

namespace velvane::rtmp {
namespace {

using namespace std::chrono_literals;

struct Media {
  std::uint32_t timestamp;
  std::uint8_t b0;
  std::uint8_t b1;
};

TEST(FfmpegPeer, PublishesIntoServerSession) {
  const std::string ffmpeg = testing::find_program("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is not installed";

  testing::TempDir dir;
  testing::Listener listener;
  ASSERT_NE(listener.port(), 0);
  const std::string key = "k3y-for-ffmpeg-test";
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live/" + key;
  testing::Child child({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                     "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                     "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-t", "3", "-f", "flv", url},
                    dir.path() / "ffmpeg.log");
  ASSERT_TRUE(child.started());

  testing::Fd conn = listener.accept(30s);
  ASSERT_TRUE(conn) << "ffmpeg did not connect: " << testing::read_text(dir.path() / "ffmpeg.log");
  auto leftover = testing::handshake(conn, Role::server, 20s);
  ASSERT_TRUE(leftover) << "handshake failed";

  ServerSession session;
  ASSERT_TRUE(session.feed(*leftover));
  std::string app, tc_url;
  bool key_matches = false, finished = false;
  std::vector<Media> video, audio;
  std::vector<std::byte> buf(32768);
  for (;;) {
    while (auto r = session.next()) {
      if (auto* out = std::get_if<Outbound>(&*r)) {
        ASSERT_TRUE(testing::write_packet(conn, out->packet));
      } else if (auto* c = std::get_if<ConnectionRequested>(&*r)) {
        app = c->app;
        tc_url = c->tc_url;
        ASSERT_TRUE(session.accept_connection(c->request));
      } else if (auto* rs = std::get_if<ReleaseStreamRequested>(&*r)) {
        ASSERT_TRUE(session.accept_release_stream(rs->request));
      } else if (auto* p = std::get_if<PublishRequested>(&*r)) {
        key_matches = p->stream_key == key;  // compared, never printed
        EXPECT_EQ(p->publish_type, "live");
        ASSERT_TRUE(session.accept_publish(p->request));
      } else if (auto* v = std::get_if<VideoData>(&*r)) {
        ASSERT_GE(v->payload->size(), 2u);
        video.push_back({v->timestamp, std::to_integer<std::uint8_t>((*v->payload)[0]),
                         std::to_integer<std::uint8_t>((*v->payload)[1])});
      } else if (auto* a = std::get_if<AudioData>(&*r)) {
        ASSERT_GE(a->payload->size(), 2u);
        audio.push_back({a->timestamp, std::to_integer<std::uint8_t>((*a->payload)[0]),
                         std::to_integer<std::uint8_t>((*a->payload)[1])});
      } else if (std::holds_alternative<PublishFinished>(*r)) {
        finished = true;
      }
    }
    const long n = testing::read_some(conn, buf, 20s);
    ASSERT_GE(n, 0) << "no data from ffmpeg for 20 s";
    if (n == 0) break;
    auto fed = session.feed(std::span<const std::byte>(buf.data(), static_cast<std::size_t>(n)));
    ASSERT_TRUE(fed) << name(fed.error());
  }

  auto code = child.wait(30s);
  ASSERT_TRUE(code) << "ffmpeg did not exit";
  EXPECT_EQ(*code, 0) << testing::read_text(dir.path() / "ffmpeg.log");

  EXPECT_EQ(app, "live");
  EXPECT_EQ(tc_url, "rtmp://127.0.0.1:" + std::to_string(listener.port()) + "/live");
  EXPECT_TRUE(key_matches) << "the stream key arrived altered";
  EXPECT_TRUE(finished) << "no FCUnpublish/deleteStream";

  // AVC sequence header first, then about 3 s of frames at 30 fps with rising timestamps.
  ASSERT_FALSE(video.empty());
  EXPECT_EQ(video[0].b0, 0x17);
  EXPECT_EQ(video[0].b1, 0);
  ASSERT_GE(video.size(), 80u);
  EXPECT_EQ(video[1].b0, 0x17);  // a key frame opens the stream
  // FFmpeg closes the stream with an AVC end-of-sequence packet (type 2).
  if (video.back().b1 == 2) video.pop_back();
  for (std::size_t i = 2; i < video.size(); ++i) {
    EXPECT_EQ(video[i].b1, 1) << i;
    EXPECT_GT(video[i].timestamp, video[i - 1].timestamp) << i;
  }
  EXPECT_GE(video.back().timestamp, 2800u);

  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio[0].b0, 0xaf);
  EXPECT_EQ(audio[0].b1, 0);
  ASSERT_GE(audio.size(), 100u);
  for (std::size_t i = 2; i < audio.size(); ++i) {
    EXPECT_EQ(audio[i].b1, 1) << i;
    EXPECT_GT(audio[i].timestamp, audio[i - 1].timestamp) << i;
  }
}

}  // namespace
}  // namespace velvane::rtmp
