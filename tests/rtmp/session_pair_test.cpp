#include <gtest/gtest.h>

#include <random>

#include "rtmp/client_session.hpp"
#include "rtmp/handshake.hpp"
#include "rtmp/server_session.hpp"
#include "rtmp/session_tap.hpp"

namespace velvane::rtmp {
namespace {

using namespace testing;
namespace d = detail;

// Our client against our server: the two sessions must understand each other.

// Our client wired to our server in memory. Bytes cross in random pieces; events are
// collected for the test to act on.
struct Wire {
  ClientSession client;
  ServerSession server;
  std::vector<ClientResult> client_events;
  std::vector<ServerResult> server_events;
  Tap to_client;
  Tap to_server;
  std::mt19937 rng{7};
  std::uint64_t client_bytes = 0;  // written by the client
  Bytes first_client_bytes;

  void cross(const Bytes& b, bool to_server_side) {
    std::size_t at = 0;
    while (at < b.size()) {
      const std::size_t n = std::min<std::size_t>(b.size() - at, 1 + rng() % 9000);
      auto piece = std::span<const std::byte>(b).subspan(at, n);
      Status s = to_server_side ? server.feed(piece) : client.feed(piece);
      ASSERT_TRUE(s) << name(s.error());
      at += n;
    }
  }

  void pump() {
    for (bool moved = true; moved;) {
      moved = false;
      while (auto r = client.next()) {
        moved = true;
        if (auto* out = std::get_if<Outbound>(&*r)) {
          const Bytes b = out->packet.flatten();
          if (client_bytes == 0) first_client_bytes = b;
          client_bytes += b.size();
          to_server.take(b);
          cross(b, true);
        } else {
          client_events.push_back(std::move(*r));
        }
      }
      while (auto r = server.next()) {
        moved = true;
        if (auto* out = std::get_if<Outbound>(&*r)) {
          const Bytes b = out->packet.flatten();
          to_client.take(b);
          cross(b, false);
        } else {
          server_events.push_back(std::move(*r));
        }
      }
    }
  }

  template <class T>
  std::vector<T> server_got() const {
    return of_kind<T>(server_events);
  }
  template <class T>
  std::vector<T> client_got() const {
    return of_kind<T>(client_events);
  }

  // Connects and publishes, answering every request; returns the publish request.
  PublishRequested go_live(const std::string& key) {
    EXPECT_TRUE(client.request_connection("live", "rtmp://127.0.0.1:1935/live"));
    pump();
    auto connects = server_got<ConnectionRequested>();
    EXPECT_EQ(connects.size(), 1u);
    if (connects.empty()) return {};
    EXPECT_TRUE(server.accept_connection(connects[0].request));
    pump();
    EXPECT_EQ(client_got<ConnectionAccepted>().size(), 1u);
    EXPECT_TRUE(client.request_publishing(key, "live"));
    pump();
    for (const auto& r : server_got<ReleaseStreamRequested>()) EXPECT_TRUE(server.accept_release_stream(r.request));
    auto publishes = server_got<PublishRequested>();
    EXPECT_EQ(publishes.size(), 1u);
    if (publishes.empty()) return {};
    EXPECT_TRUE(server.accept_publish(publishes[0].request));
    pump();
    EXPECT_EQ(client_got<PublishAccepted>().size(), 1u);
    return publishes[0];
  }
};

Payload video_frame(std::size_t size, bool key, std::uint8_t seed) {
  Bytes b = testing::pattern(size, seed);
  b[0] = std::byte{static_cast<unsigned char>(key ? 0x17 : 0x27)};
  b[1] = std::byte{1};
  return make_payload(b);
}

TEST(Sessions, ClientPublishesToServerThroughConnectAndPublish) {
  Wire w;
  // The handshake first, exactly as a connection would run it.
  std::array<std::byte, kHandshakeRandomSize> r1{}, r2{};
  r1.fill(std::byte{1});
  r2.fill(std::byte{2});
  Handshake hc(Role::client, r1), hs(Role::server, r2);
  auto s1 = hs.feed(hc.start().flatten());
  auto c2 = hc.feed(std::get<Handshake::InProgress>(s1).out.flatten());
  ASSERT_TRUE(std::holds_alternative<Handshake::Completed>(c2));
  auto done = hs.feed(std::get<Handshake::Completed>(c2).out.flatten());
  ASSERT_TRUE(std::holds_alternative<Handshake::Completed>(done));

  const PublishRequested pub = w.go_live("a1b2c3");
  EXPECT_EQ(pub.app, "live");
  EXPECT_TRUE(pub.stream_key == "a1b2c3");
  EXPECT_EQ(pub.publish_type, "live");
  EXPECT_EQ(pub.stream_id, 1u);

  auto connect = w.server_got<ConnectionRequested>()[0];
  EXPECT_EQ(connect.app, "live");
  EXPECT_EQ(connect.tc_url, "rtmp://127.0.0.1:1935/live");
  EXPECT_EQ(*connect.command_object.find_string("flashVer"), "WIN 23,0,0,207");
  EXPECT_EQ(*connect.command_object.find_string("type"), "nonprivate");
  EXPECT_EQ(connect.command_object.find("objectEncoding")->number(), 0.0);
  EXPECT_TRUE(w.server_got<ReleaseStreamRequested>()[0].stream_key == "a1b2c3");

  // The client announced its chunk size before anything else (the reader applies
  // set-chunk-size itself, so look at the first bytes on the wire).
  ASSERT_GE(w.first_client_bytes.size(), 16u);
  EXPECT_EQ(Bytes(w.first_client_bytes.begin(), w.first_client_bytes.begin() + 16),
            hex("02 000000 000004 01 00000000 00001000"));
  EXPECT_EQ(w.to_server.messages[0].type, static_cast<std::uint8_t>(MessageType::window_ack_size));
  EXPECT_EQ(be32(w.to_server.messages[0].body), 2'500'000u);
  EXPECT_EQ(w.to_server.reader.chunk_size(), 4096u);
  // The server's connect answer: window, bandwidth, chunk size, then _result.
  ASSERT_GE(w.to_client.messages.size(), 3u);
  EXPECT_EQ(w.to_client.messages[0].type, static_cast<std::uint8_t>(MessageType::window_ack_size));
  EXPECT_EQ(w.to_client.messages[1].type, static_cast<std::uint8_t>(MessageType::set_peer_bandwidth));
  EXPECT_EQ(w.to_client.messages[2].type, static_cast<std::uint8_t>(MessageType::command));
  EXPECT_EQ(w.to_client.reader.chunk_size(), 4096u);
  auto server_commands = w.to_client.commands();
  ASSERT_FALSE(server_commands.empty());
  EXPECT_EQ(server_commands[0].name, "_result");
  EXPECT_EQ(*server_commands[0].arg(1).find_string("code"), "NetConnection.Connect.Success");
  // StreamBegin for stream 1 precedes onStatus NetStream.Publish.Start.
  auto uc = w.to_client.of_type(MessageType::user_control);
  ASSERT_FALSE(uc.empty());
  EXPECT_EQ(testing::bytes_copy(uc.back()->body), hex("0000 00000001"));

  ASSERT_TRUE(w.client.publish_metadata(amf0::Value(amf0::ecma_array({{"videocodecid", 7}, {"encoder", "Velvane"}}))));
  const Payload avc_header = make_payload(hex("17 00 000000 0164001fffe1"));
  const Payload aac_header = make_payload(hex("af 00 1190"));
  ASSERT_TRUE(w.client.publish_video(0, avc_header));
  ASSERT_TRUE(w.client.publish_audio(0, aac_header));
  std::vector<std::pair<std::uint32_t, Payload>> sent_video{{0, avc_header}};
  std::vector<std::pair<std::uint32_t, Payload>> sent_audio{{0, aac_header}};
  w.pump();
  // 4 MB of media so that the server's acknowledgement window (2.5 MB, the client's) passes,
  // with timestamps crossing the extended-timestamp marker.
  std::uint32_t ts = 0xfffff0;
  for (int i = 0; i < 160; ++i) {
    const Payload v = video_frame(25000 + static_cast<std::size_t>(i), i % 30 == 0, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(w.client.publish_video(ts, v));
    sent_video.emplace_back(ts, v);
    const Payload a = make_payload(testing::pattern(371, static_cast<std::uint8_t>(i + 100)));
    ASSERT_TRUE(w.client.publish_audio(ts + 5, a));
    sent_audio.emplace_back(ts + 5, a);
    // Outbound media references the caller's payload instead of copying it.
    for (std::optional<ClientResult> r; (r = w.client.next());) {
      auto& out = std::get<Outbound>(*r);
      bool references = false;
      for (const Slice& s : out.packet.parts) references |= s.payload.get() == v.get() || s.payload.get() == a.get();
      EXPECT_TRUE(references);
      const Bytes b = out.packet.flatten();
      w.client_bytes += b.size();
      w.cross(b, true);
    }
    w.pump();
    ts += 33;
  }

  auto meta = w.server_got<Metadata>();
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(*meta[0].properties.find_string("encoder"), "Velvane");
  auto video = w.server_got<VideoData>();
  auto audio = w.server_got<AudioData>();
  ASSERT_EQ(video.size(), sent_video.size());
  ASSERT_EQ(audio.size(), sent_audio.size());
  for (std::size_t i = 0; i < video.size(); ++i) {
    ASSERT_EQ(video[i].timestamp, sent_video[i].first) << i;
    ASSERT_TRUE(*video[i].payload == *sent_video[i].second) << i;
  }
  for (std::size_t i = 0; i < audio.size(); ++i) {
    ASSERT_EQ(audio[i].timestamp, sent_audio[i].first) << i;
    ASSERT_TRUE(*audio[i].payload == *sent_audio[i].second) << i;
  }

  // The server acknowledged once the client's 2.5 MB window had passed, with the count
  // of bytes it had received.
  auto acks = w.to_client.of_type(MessageType::acknowledgement);
  ASSERT_FALSE(acks.empty());
  EXPECT_GE(be32(acks[0]->body), 2'500'000u);
  EXPECT_LE(be32(acks.back()->body), w.client_bytes);
}

TEST(Sessions, UnansweredConnectLeavesTheClientWaiting) {
  Wire w;
  ASSERT_TRUE(w.client.request_connection("live2", "rtmp://127.0.0.1:1935/live2"));
  w.pump();
  ASSERT_EQ(w.server_got<ConnectionRequested>().size(), 1u);
  EXPECT_EQ(w.server_got<ConnectionRequested>()[0].app, "live2");
  EXPECT_TRUE(w.to_client.messages.empty());
  EXPECT_TRUE(w.client_events.empty());
  auto s = w.client.request_publishing("k");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::state);
  EXPECT_FALSE(w.client.error());  // misuse does not poison
}

TEST(Sessions, RejectionsReachTheClient) {
  {
    Wire w;
    ASSERT_TRUE(w.client.request_connection("live", "rtmp://h/live"));
    w.pump();
    ASSERT_TRUE(w.server.reject_connection(w.server_got<ConnectionRequested>()[0].request));
    w.pump();
    auto rejected = w.client_got<ConnectionRejected>();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].code, "NetConnection.Connect.Rejected");
  }
  {
    Wire w;
    ASSERT_TRUE(w.client.request_connection("live", "rtmp://h/live"));
    w.pump();
    ASSERT_TRUE(w.server.accept_connection(w.server_got<ConnectionRequested>()[0].request));
    w.pump();
    ASSERT_TRUE(w.client.request_publishing("wrong"));
    w.pump();
    auto pub = w.server_got<PublishRequested>();
    ASSERT_EQ(pub.size(), 1u);
    ASSERT_TRUE(w.server.reject_publish(pub[0].request));
    auto again = w.server.accept_publish(pub[0].request);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), Error::unknown_request);
    w.pump();
    auto rejected = w.client_got<PublishRejected>();
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].code, "NetStream.Publish.BadName");
    EXPECT_TRUE(w.client_got<PublishAccepted>().empty());
    EXPECT_EQ(w.client.publish_video(0, make_payload(hex("1701"))).error(), Error::state);
  }
}

}  // namespace
}  // namespace velvane::rtmp
