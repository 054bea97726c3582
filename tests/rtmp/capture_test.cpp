// Bytes real publishers sent to our server (recorded after the handshake, first 20000
// bytes) replayed into a fresh server session, so that our client and our server cannot
// share a misreading unnoticed.
#include "rtmp/server_session.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

#include "rtmp/test_bytes.hpp"

namespace velvane::rtmp {
namespace {

using testing::Bytes;

Bytes read_fixture(const char* name) {
  std::ifstream in(std::string(VELVANE_RTMP_FIXTURES) + "/" + name, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

struct Replay {
  ServerSession server;
  std::vector<ConnectionRequested> connects;
  std::vector<PublishRequested> publishes;
  std::vector<std::string> released;
  std::vector<Metadata> metadata;
  std::vector<VideoData> video;
  std::vector<AudioData> audio;

  // Feeds `wire` in pieces of at most `max_piece` bytes (random sizes when `rng` is
  // given), answering every request as the ingest would.
  void run(const Bytes& wire, std::size_t max_piece, std::mt19937* rng) {
    std::size_t at = 0;
    while (at < wire.size()) {
      std::size_t n = std::min(max_piece, wire.size() - at);
      if (rng) n = std::min<std::size_t>(wire.size() - at, 1 + (*rng)() % max_piece);
      auto s = server.feed(std::span<const std::byte>(wire).subspan(at, n));
      ASSERT_TRUE(s) << name(s.error()) << " at byte " << at;
      at += n;
      while (auto r = server.next()) {
        if (auto* c = std::get_if<ConnectionRequested>(&*r)) {
          connects.push_back(*c);
          ASSERT_TRUE(server.accept_connection(c->request));
        } else if (auto* rs = std::get_if<ReleaseStreamRequested>(&*r)) {
          released.push_back(rs->stream_key);
          ASSERT_TRUE(server.accept_release_stream(rs->request));
        } else if (auto* p = std::get_if<PublishRequested>(&*r)) {
          publishes.push_back(*p);
          ASSERT_TRUE(server.accept_publish(p->request));
        } else if (auto* m = std::get_if<Metadata>(&*r)) {
          metadata.push_back(*m);
        } else if (auto* v = std::get_if<VideoData>(&*r)) {
          video.push_back(*v);
        } else if (auto* a = std::get_if<AudioData>(&*r)) {
          audio.push_back(*a);
        }
      }
    }
  }
};

struct Capture {
  const char* file;
  const char* flash_version_prefix;
};

// OBS Studio 29 (its librtmp) and FFmpeg 5.1, both publishing to rtmp://127.0.0.1:PORT/live
// with the key "obskey".
const Capture captures[] = {
    {"obs_publish.bin", "FMLE/3.0 (compatible; FMSc/1.0)"},
    {"ffmpeg_publish.bin", "FMLE/3.0 (compatible; Lavf"},
};

TEST(Captures, RealPublishersReplayIntoServerSession) {
  for (const Capture& c : captures) {
    SCOPED_TRACE(c.file);
    const Bytes wire = read_fixture(c.file);
    ASSERT_EQ(wire.size(), 20000u);

    Replay byte_by_byte;
    byte_by_byte.run(wire, 1, nullptr);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    Replay& r = byte_by_byte;
    ASSERT_EQ(r.connects.size(), 1u);
    EXPECT_EQ(r.connects[0].app, "live");
    EXPECT_EQ(r.connects[0].tc_url.rfind("rtmp://127.0.0.1:", 0), 0u);
    const std::string* flash = r.connects[0].command_object.find_string("flashVer");
    ASSERT_NE(flash, nullptr);
    EXPECT_EQ(flash->rfind(c.flash_version_prefix, 0), 0u) << *flash;
    ASSERT_EQ(r.released.size(), 1u);
    EXPECT_TRUE(r.released[0] == "obskey");
    ASSERT_EQ(r.publishes.size(), 1u);
    EXPECT_TRUE(r.publishes[0].stream_key == "obskey");
    EXPECT_EQ(r.publishes[0].publish_type, "live");
    EXPECT_EQ(r.publishes[0].stream_id, 1u);
    ASSERT_EQ(r.metadata.size(), 1u);
    ASSERT_NE(r.metadata[0].properties.find("width"), nullptr);
    EXPECT_EQ(r.metadata[0].properties.find("width")->number(), 320.0);
    ASSERT_GE(r.video.size(), 2u);
    EXPECT_EQ(testing::bytes_copy(r.video[0].payload)[0], std::byte{0x17});
    EXPECT_EQ(testing::bytes_copy(r.video[0].payload)[1], std::byte{0x00});
    EXPECT_EQ(testing::bytes_copy(r.video[1].payload)[1], std::byte{0x01});
    ASSERT_GE(r.audio.size(), 1u);
    EXPECT_EQ(testing::bytes_copy(r.audio[0].payload)[0], std::byte{0xaf});
    EXPECT_EQ(testing::bytes_copy(r.audio[0].payload)[1], std::byte{0x00});

    // Any other split gives the same messages: the requests are answered as soon as they
    // arrive, so nothing the publisher sent after them is lost.
    std::mt19937 rng(99);
    for (std::size_t max_piece : {std::size_t{7}, std::size_t{300}, std::size_t{5000}}) {
      Replay other;
      other.run(wire, max_piece, &rng);
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      ASSERT_EQ(other.video.size(), r.video.size()) << max_piece;
      ASSERT_EQ(other.audio.size(), r.audio.size()) << max_piece;
      for (std::size_t i = 0; i < r.video.size(); ++i) {
        EXPECT_EQ(other.video[i].timestamp, r.video[i].timestamp);
        EXPECT_TRUE(*other.video[i].payload == *r.video[i].payload);
      }
    }
  }
}

}  // namespace
}  // namespace velvane::rtmp
