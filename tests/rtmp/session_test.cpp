#include "rtmp/server_session.hpp"

#include <gtest/gtest.h>

#include <random>

#include "rtmp/client_session.hpp"
#include "rtmp/handshake.hpp"
#include "rtmp/test_bytes.hpp"

namespace velvane::rtmp {
namespace {

using test::Bytes;
using test::hex;
namespace d = detail;

// Decodes what a session wrote, as the peer would.
struct Tap {
  ChunkReader reader;
  std::vector<Message> messages;

  void take(const Bytes& b) {
    std::span<const std::byte> in(b);
    for (;;) {
      auto r = reader.read(in);
      ASSERT_TRUE(r) << name(r.error());
      if (!*r) break;
      messages.push_back(std::move(**r));
    }
  }
  std::vector<d::Command> commands() const {
    std::vector<d::Command> out;
    for (const Message& m : messages) {
      if (m.type == static_cast<std::uint8_t>(MessageType::command)) {
        auto c = d::parse_command(m);
        EXPECT_TRUE(c);
        if (c) out.push_back(*c);
      }
    }
    return out;
  }
  std::vector<const Message*> of_type(MessageType t) const {
    std::vector<const Message*> out;
    for (const Message& m : messages) {
      if (m.type == static_cast<std::uint8_t>(t)) out.push_back(&m);
    }
    return out;
  }
};

std::uint32_t be32(const Payload& p, std::size_t at = 0) {
  auto b = bytes_of(p);
  return (std::to_integer<std::uint32_t>(b[at]) << 24) | (std::to_integer<std::uint32_t>(b[at + 1]) << 16) |
         (std::to_integer<std::uint32_t>(b[at + 2]) << 8) | std::to_integer<std::uint32_t>(b[at + 3]);
}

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
    std::vector<T> out;
    for (const auto& e : server_events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  template <class T>
  std::vector<T> client_got() const {
    std::vector<T> out;
    for (const auto& e : client_events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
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
  Bytes b = test::pattern(size, seed);
  b[0] = std::byte{static_cast<unsigned char>(key ? 0x17 : 0x27)};
  b[1] = std::byte{1};
  return make_payload(b);
}

TEST(Sessions, ClientPublishesToServerThroughConnectAndPublish) {
  Wire w;
  // The handshake first, exactly as a connection would run it.
  std::array<std::byte, handshake_random_size> r1{}, r2{};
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
  EXPECT_EQ(test::bytes_copy(uc.back()->body), hex("0000 00000001"));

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
    const Payload a = make_payload(test::pattern(371, static_cast<std::uint8_t>(i + 100)));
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

// A client written by hand: exact byte sequences like FFmpeg's and OBS's.
struct RawClient {
  ChunkWriter writer;
  ServerSession server;
  Tap tap;
  std::vector<ServerResult> events;

  Status send(std::uint32_t cs, MessageType type, std::uint32_t stream, std::uint32_t ts, const Bytes& body) {
    Packet p;
    EXPECT_TRUE(writer.write(p, cs, MessageHeader{type, stream, ts}, std::span<const std::byte>(body)));
    Status s = server.feed(p.flatten());
    drain();
    return s;
  }
  Status command(std::uint32_t stream, const d::CommandBuilder& c) {
    const auto b = c.bytes();
    return send(stream ? 8 : 3, MessageType::command, stream, 0, Bytes(b.begin(), b.end()));
  }
  void drain() {
    while (auto r = server.next()) {
      if (auto* out = std::get_if<Outbound>(&*r)) {
        tap.take(out->packet.flatten());
      } else {
        events.push_back(std::move(*r));
      }
    }
  }
  template <class T>
  std::vector<T> got() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
    }
    return out;
  }
  void connect_and_accept() {
    d::CommandBuilder c("connect", 1);
    c.value(amf0::object({{"app", "live"}, {"tcUrl", "rtmp://127.0.0.1/live"}}));
    ASSERT_TRUE(command(0, c));
    ASSERT_EQ(got<ConnectionRequested>().size(), 1u);
    ASSERT_TRUE(server.accept_connection(got<ConnectionRequested>()[0].request));
    drain();
  }
  RequestId publish(std::uint32_t stream, const char* key) {
    d::CommandBuilder p("publish", 5);
    p.null().string(key).string("live");
    EXPECT_TRUE(command(stream, p));
    auto reqs = got<PublishRequested>();
    return reqs.empty() ? 0 : reqs.back().request;
  }
};

TEST(ServerSession, CommandsBeforeTheConnectAnswerAreHeld) {
  // A client that sends everything without waiting for the connect answer.
  RawClient c;
  d::CommandBuilder connect("connect", 1);
  connect.value(amf0::object({{"app", "live"}}));
  d::CommandBuilder release("releaseStream", 2);
  release.null().string("k");
  d::CommandBuilder create("createStream", 4);
  create.null();
  d::CommandBuilder publish("publish", 5);
  publish.null().string("k").string("live");
  Packet p;
  auto add = [&](std::uint32_t cs, std::uint32_t stream, const d::CommandBuilder& b) {
    ASSERT_TRUE(c.writer.write(p, cs, MessageHeader{MessageType::command, stream, 0}, b.bytes()));
  };
  add(3, 0, connect);
  add(3, 0, release);
  add(3, 0, create);
  add(8, 1, publish);
  ASSERT_TRUE(c.server.feed(p.flatten()));
  c.drain();
  EXPECT_TRUE(c.tap.messages.empty());
  ASSERT_EQ(c.events.size(), 1u);  // only the connect so far

  ASSERT_TRUE(c.server.accept_connection(c.got<ConnectionRequested>()[0].request));
  c.drain();
  ASSERT_EQ(c.got<ReleaseStreamRequested>().size(), 1u);
  ASSERT_EQ(c.got<PublishRequested>().size(), 1u);
  EXPECT_EQ(c.got<PublishRequested>()[0].stream_id, 1u);
  auto cmds = c.tap.commands();
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds[0].name, "_result");  // the connect answer comes first
  EXPECT_EQ(cmds[0].transaction, 1.0);
  EXPECT_EQ(cmds.back().name, "_result");
  EXPECT_EQ(cmds.back().transaction, 4.0);
  EXPECT_EQ(cmds.back().arg(1).number(), 1.0);
}

TEST(ServerSession, HeldCommandsAreCappedAndDroppedOnReject) {
  {
    RawClient c;
    d::CommandBuilder connect("connect", 1);
    connect.value(amf0::object({{"app", "live2"}}));
    ASSERT_TRUE(c.command(0, connect));
    Status s;
    int sent = 0;
    while (s && sent < 100) {
      d::CommandBuilder create("createStream", 2 + sent++);
      create.null();
      s = c.command(0, create);
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::too_many_requests);
    EXPECT_EQ(sent, 65);
  }
  {
    RawClient c;
    d::CommandBuilder connect("connect", 1);
    connect.value(amf0::object({{"app", "live2"}}));
    ASSERT_TRUE(c.command(0, connect));
    d::CommandBuilder create("createStream", 2);
    create.null();
    ASSERT_TRUE(c.command(0, create));
    ASSERT_TRUE(c.server.reject_connection(c.got<ConnectionRequested>()[0].request));
    c.drain();
    auto cmds = c.tap.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].name, "_error");
  }
}

TEST(ServerSession, MediaWaitsForThePublishAnswer) {
  RawClient c;
  c.connect_and_accept();
  ASSERT_TRUE(c.send(6, MessageType::video, 1, 0, hex("1700ee")));  // before any publish: dropped
  const RequestId id = c.publish(1, "k");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(c.send(6, MessageType::video, 1, 0, hex("1700")));  // behind the request: held
  ASSERT_TRUE(c.send(4, MessageType::audio, 1, 0, hex("af00")));
  EXPECT_TRUE(c.got<VideoData>().empty());
  ASSERT_TRUE(c.server.accept_publish(id));
  c.drain();
  ASSERT_TRUE(c.send(6, MessageType::video, 1, 10, hex("1701aa")));
  ASSERT_TRUE(c.send(6, MessageType::video, 2, 20, hex("1701bb")));  // other stream: dropped
  auto v = c.got<VideoData>();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(test::bytes_copy(v[0].payload), hex("1700"));
  EXPECT_EQ(v[1].timestamp, 10u);
  EXPECT_EQ(test::bytes_copy(v[1].payload), hex("1701aa"));
  ASSERT_EQ(c.got<AudioData>().size(), 1u);
  // The onStatus answer goes out before anything the held messages cause.
  EXPECT_EQ(c.tap.commands().back().name, "onStatus");

  // onMetaData with and without @setDataFrame.
  Bytes meta;
  amf0::encode_string("onMetaData", meta);
  amf0::encode(amf0::Value(amf0::ecma_array({{"width", 320}})), meta);
  ASSERT_TRUE(c.send(8, MessageType::data, 1, 0, meta));
  ASSERT_EQ(c.got<Metadata>().size(), 1u);
  EXPECT_EQ(c.got<Metadata>()[0].properties.find("width")->number(), 320.0);
}

TEST(ServerSession, RejectedPublishDropsWhatWaited) {
  RawClient c;
  c.connect_and_accept();
  const RequestId id = c.publish(1, "k");
  ASSERT_TRUE(c.send(6, MessageType::video, 1, 0, hex("1700")));
  ASSERT_TRUE(c.server.reject_publish(id));
  c.drain();
  ASSERT_TRUE(c.send(6, MessageType::video, 1, 5, hex("1701")));
  EXPECT_TRUE(c.got<VideoData>().empty());
  EXPECT_EQ(c.tap.commands().back().name, "onStatus");
  EXPECT_EQ(*c.tap.commands().back().arg(1).find_string("level"), "error");
}

TEST(ServerSession, UnpublishEndsThePublishOnce) {
  for (const char* ending : {"FCUnpublish", "deleteStream", "closeStream"}) {
    SCOPED_TRACE(ending);
    RawClient c;
    c.connect_and_accept();
    ASSERT_TRUE(c.server.accept_publish(c.publish(1, "k")));
    c.drain();
    d::CommandBuilder end(ending, 6);
    end.null().number(1);
    ASSERT_TRUE(c.command(0, end));
    d::CommandBuilder del("deleteStream", 7);
    del.null().number(1);
    ASSERT_TRUE(c.command(0, del));
    ASSERT_EQ(c.got<PublishFinished>().size(), 1u);
    EXPECT_EQ(c.got<PublishFinished>()[0].stream_id, 1u);
    ASSERT_TRUE(c.send(6, MessageType::video, 1, 10, hex("1701")));
    EXPECT_TRUE(c.got<VideoData>().empty());
  }
}

TEST(ServerSession, AnswersPingsAndAcknowledgesItsWindow) {
  RawClient c;
  ASSERT_TRUE(c.send(2, MessageType::window_ack_size, 0, 0, hex("00000400")));  // 1024 bytes
  ASSERT_TRUE(c.send(2, MessageType::user_control, 0, 0, hex("0006 12345678")));
  auto uc = c.tap.of_type(MessageType::user_control);
  ASSERT_EQ(uc.size(), 1u);
  EXPECT_EQ(test::bytes_copy(uc[0]->body), hex("0007 12345678"));
  EXPECT_TRUE(c.tap.of_type(MessageType::acknowledgement).empty());
  c.connect_and_accept();
  ASSERT_TRUE(c.send(6, MessageType::video, 0, 0, test::pattern(2000)));  // ignored, but counted
  auto acks = c.tap.of_type(MessageType::acknowledgement);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_GE(be32(acks[0]->body), 1024u);
}

TEST(ServerSession, ErrorsPoisonTheSession) {
  const Bytes bad_amf = hex("02 0007 7075626c697368 00 4014000000000000 04");  // "publish", 5, movie clip
  {
    RawClient c;
    c.connect_and_accept();
    auto s = c.send(3, MessageType::command, 0, 0, bad_amf);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), Error::bad_amf);
    EXPECT_EQ(c.server.error(), Error::bad_amf);
    // Every later feed and command returns the same error.
    auto later = c.server.feed(hex("02 000000 000004 05 00000000 00001000"));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), Error::bad_amf);
    auto accept = c.server.accept_publish(1);
    ASSERT_FALSE(accept);
    EXPECT_EQ(accept.error(), Error::bad_amf);
  }
  {
    // Held behind an unanswered publish, the bad command fails the answer that releases it.
    RawClient c;
    c.connect_and_accept();
    const RequestId id = c.publish(1, "k");
    ASSERT_TRUE(c.send(3, MessageType::command, 0, 0, bad_amf));
    auto accept = c.server.accept_publish(id);
    ASSERT_FALSE(accept);
    EXPECT_EQ(accept.error(), Error::bad_amf);
    EXPECT_EQ(c.server.feed(hex("c3")).error(), Error::bad_amf);
  }
}

TEST(ServerSession, HostileChunkStreamsPoisonTheSession) {
  struct Case {
    const char* name;
    const char* wire;
    Error error;
  };
  const Case cases[] = {
      {"video announced over 8 MiB", "06 000000 900000 09 01000000", Error::message_too_large},
      {"command announced over 128 KiB", "03 000000 030000 14 00000000", Error::message_too_large},
      {"chunk size zero", "02 000000 000004 01 00000000 00000000", Error::bad_chunk_size},
      {"continuation on an unknown chunk stream", "c7 00", Error::unknown_chunk_stream},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerSession server;
    auto s = server.feed(hex(k.wire));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), k.error);
    EXPECT_EQ(server.feed(hex("03 000000 000001 14 00000000 05")).error(), k.error);
  }
}

TEST(ServerSession, RequestsLeftUnansweredAreCapped) {
  RawClient c;
  c.connect_and_accept();
  Status s;
  int sent = 0;
  while (s && sent < 100) {
    d::CommandBuilder r("releaseStream", 2 + sent);
    r.null().string("k");
    s = c.command(0, r);
    ++sent;
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::too_many_requests);
  EXPECT_EQ(sent, 17);
}

TEST(ServerSession, RejectsMalformedControlAndCommands) {
  struct Case {
    const char* name;
    MessageType type;
    const char* body;
    Error error;
  };
  const Case cases[] = {
      {"short window ack size", MessageType::window_ack_size, "0000", Error::bad_control},
      {"short ping", MessageType::user_control, "0006 00", Error::bad_control},
      {"short user control", MessageType::user_control, "00", Error::bad_control},
      {"short peer bandwidth", MessageType::set_peer_bandwidth, "000010", Error::bad_control},
      {"command without a name", MessageType::command, "00 3ff0000000000000", Error::bad_command},
      {"empty command", MessageType::command, "", Error::bad_amf},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c;
    auto s = c.send(k.type == MessageType::command ? 3 : 2, k.type, 0, 0, hex(k.body));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), k.error);
  }
}

// A server written by hand, for the client's answers to what real servers send.
struct RawServer {
  ChunkWriter writer;
  ClientSession client;
  Tap tap;
  std::vector<ClientResult> events;

  RawServer() {
    EXPECT_TRUE(client.request_connection("live", "rtmp://h/live"));
    drain();
  }
  Status send(std::uint32_t cs, MessageType type, std::uint32_t stream, const Bytes& body) {
    Packet p;
    EXPECT_TRUE(writer.write(p, cs, MessageHeader{type, stream, 0}, std::span<const std::byte>(body)));
    Status s = client.feed(p.flatten());
    drain();
    return s;
  }
  Status command(std::uint32_t stream, const d::CommandBuilder& c) {
    const auto b = c.bytes();
    return send(stream ? 5 : 3, MessageType::command, stream, Bytes(b.begin(), b.end()));
  }
  void drain() {
    while (auto r = client.next()) {
      if (auto* out = std::get_if<Outbound>(&*r)) {
        tap.take(out->packet.flatten());
      } else {
        events.push_back(std::move(*r));
      }
    }
  }
  Status answer_connect(const char* code) {
    d::CommandBuilder r("_result", 1);
    r.value(amf0::object({{"fmsVer", "FMS/3,5,7,7009"}}))
        .value(amf0::object({{"level", "status"}, {"code", code}, {"description", "x"}}));
    return command(0, r);
  }
};

TEST(ClientSession, ConnectAnswers) {
  {
    RawServer s;
    ASSERT_TRUE(s.answer_connect("NetConnection.Connect.Success"));
    ASSERT_EQ(s.events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ConnectionAccepted>(s.events[0]));
  }
  {
    RawServer s;
    ASSERT_TRUE(s.answer_connect("NetConnection.Connect.Closed"));
    ASSERT_EQ(s.events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ConnectionRejected>(s.events[0]));
    EXPECT_EQ(std::get<ConnectionRejected>(s.events[0]).code, "NetConnection.Connect.Closed");
  }
  {
    RawServer s;
    d::CommandBuilder e("_error", 1);
    e.null().value(d::status_info("error", "NetConnection.Connect.Rejected", "[ AccessManager.Reject ]"));
    ASSERT_TRUE(s.command(0, e));
    ASSERT_EQ(s.events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<ConnectionRejected>(s.events[0]));
    EXPECT_EQ(std::get<ConnectionRejected>(s.events[0]).description, "[ AccessManager.Reject ]");
  }
  {
    // An answer to some other transaction is not the connect answer.
    RawServer s;
    d::CommandBuilder r("_result", 9);
    r.null().value(d::status_info("status", "NetConnection.Connect.Success", ""));
    ASSERT_TRUE(s.command(0, r));
    EXPECT_TRUE(s.events.empty());
  }
}

TEST(ClientSession, PublishesOnTheCreatedStream) {
  RawServer s;
  ASSERT_TRUE(s.answer_connect("NetConnection.Connect.Success"));
  s.events.clear();
  ASSERT_TRUE(s.client.request_publishing("key"));
  s.drain();
  auto cmds = s.tap.commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[1].name, "releaseStream");
  EXPECT_EQ(cmds[2].name, "FCPublish");
  EXPECT_EQ(cmds[3].name, "createStream");
  // An _error to releaseStream (nothing to release) changes nothing.
  d::CommandBuilder rel("_error", cmds[1].transaction);
  rel.null().value(d::status_info("error", "NetConnection.Call.Failed", ""));
  ASSERT_TRUE(s.command(0, rel));
  d::CommandBuilder created("_result", cmds[3].transaction);
  created.null().number(7);
  ASSERT_TRUE(s.command(0, created));
  auto after = s.tap.commands();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[4].name, "publish");
  EXPECT_EQ(*after[4].arg(2).string(), "live");
  EXPECT_EQ(s.tap.messages.back().stream_id, 7u);
  EXPECT_TRUE(s.events.empty());

  d::CommandBuilder status("onStatus", 0);
  status.null().value(d::status_info("status", "NetStream.Publish.Start", "go"));
  ASSERT_TRUE(s.command(7, status));
  ASSERT_EQ(s.events.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<PublishAccepted>(s.events[0]));
  EXPECT_EQ(std::get<PublishAccepted>(s.events[0]).stream_id, 7u);

  ASSERT_TRUE(s.client.publish_metadata(amf0::Value(amf0::ecma_array({{"videocodecid", 7}}))));
  ASSERT_TRUE(s.client.publish_video(40, make_payload(hex("1701 00"))));
  s.drain();
  auto data = s.tap.of_type(MessageType::data);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]->stream_id, 7u);
  auto values = d::parse_data(*data[0]);
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 3u);
  EXPECT_EQ(*(*values)[0].string(), "@setDataFrame");
  EXPECT_EQ(*(*values)[1].string(), "onMetaData");
  auto video = s.tap.of_type(MessageType::video);
  ASSERT_EQ(video.size(), 1u);
  EXPECT_EQ(video[0]->stream_id, 7u);
  EXPECT_EQ(video[0]->timestamp, 40u);

  // Later status messages are reported, not taken for the publish answer.
  d::CommandBuilder late("onStatus", 0);
  late.null().value(d::status_info("error", "NetStream.Publish.Idle", "idle"));
  ASSERT_TRUE(s.command(7, late));
  ASSERT_EQ(s.events.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<StatusReceived>(s.events[1]));
}

TEST(ClientSession, RecycledPacketCarriesTheNextMessageInItsRoomAndLetsGoOfItsPayload) {
  RawServer s;
  ASSERT_TRUE(s.answer_connect("NetConnection.Connect.Success"));
  ASSERT_TRUE(s.client.request_publishing("key"));
  s.drain();
  d::CommandBuilder created("_result", s.tap.commands().back().transaction);
  created.null().number(1);
  ASSERT_TRUE(s.command(0, created));
  d::CommandBuilder status("onStatus", 0);
  status.null().value(d::status_info("status", "NetStream.Publish.Start", "go"));
  ASSERT_TRUE(s.command(1, status));

  auto outbound = [&] {
    auto r = s.client.next();
    EXPECT_TRUE(r && std::holds_alternative<Outbound>(*r));
    return std::get<Outbound>(std::move(*r)).packet;
  };
  // Large enough for several chunks, so the packet holds both head bytes and slices.
  auto first = make_payload(Bytes(10000, std::byte{0x17}));
  ASSERT_TRUE(s.client.publish_video(40, first));
  Packet written = outbound();
  const auto* head_room = written.head.data();
  const auto* parts_room = written.parts.data();
  s.tap.take(written.flatten());
  s.client.recycle(std::move(written));
  EXPECT_EQ(first.use_count(), 1);  // the kept packet holds no slice of it

  auto second = make_payload(Bytes(9000, std::byte{0x27}));
  ASSERT_TRUE(s.client.publish_video(80, second));
  Packet again = outbound();
  EXPECT_EQ(again.head.data(), head_room);
  EXPECT_EQ(again.parts.data(), parts_room);
  s.tap.take(again.flatten());
  auto video = s.tap.of_type(MessageType::video);
  ASSERT_EQ(video.size(), 2u);
  EXPECT_EQ(video[1]->timestamp, 80u);
  EXPECT_EQ(*video[1]->body, Bytes(9000, std::byte{0x27}));
}

TEST(ClientSession, PublishRefusals) {
  for (bool at_create : {true, false}) {
    SCOPED_TRACE(at_create ? "createStream _error" : "onStatus error");
    RawServer s;
    ASSERT_TRUE(s.answer_connect("NetConnection.Connect.Success"));
    s.events.clear();
    ASSERT_TRUE(s.client.request_publishing("key"));
    s.drain();
    const double create_tx = s.tap.commands()[3].transaction;
    if (at_create) {
      d::CommandBuilder e("_error", create_tx);
      e.null().value(d::status_info("error", "NetConnection.Call.Failed", ""));
      ASSERT_TRUE(s.command(0, e));
    } else {
      d::CommandBuilder r("_result", create_tx);
      r.null().number(1);
      ASSERT_TRUE(s.command(0, r));
      d::CommandBuilder st("onStatus", 0);
      st.null().value(d::status_info("error", "NetStream.Publish.BadName", "bad"));
      ASSERT_TRUE(s.command(1, st));
    }
    ASSERT_EQ(s.events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<PublishRejected>(s.events[0]));
  }
  {
    RawServer s;
    ASSERT_TRUE(s.answer_connect("NetConnection.Connect.Success"));
    ASSERT_TRUE(s.client.request_publishing("key"));
    s.drain();
    d::CommandBuilder r("_result", s.tap.commands()[3].transaction);
    r.null().string("one");  // no stream id
    auto st = s.command(0, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), Error::bad_command);
    EXPECT_EQ(s.client.publish_video(0, make_payload(hex("1701"))).error(), Error::bad_command);
  }
}

TEST(ClientSession, AnswersPingsAndAcknowledges) {
  RawServer s;
  ASSERT_TRUE(s.send(2, MessageType::window_ack_size, 0, hex("00000100")));  // 256 bytes
  ASSERT_TRUE(s.send(2, MessageType::set_peer_bandwidth, 0, hex("004c4b40 02")));
  ASSERT_TRUE(s.send(2, MessageType::user_control, 0, hex("0006 00000abc")));
  ASSERT_TRUE(s.send(2, MessageType::user_control, 0, hex("0000 00000001")));  // StreamBegin
  auto win = s.tap.of_type(MessageType::window_ack_size);
  ASSERT_EQ(win.size(), 1u);  // ours before connect; set-peer-bandwidth is not answered
  EXPECT_EQ(be32(win[0]->body), 2'500'000u);
  auto uc = s.tap.of_type(MessageType::user_control);
  ASSERT_EQ(uc.size(), 1u);
  EXPECT_EQ(test::bytes_copy(uc[0]->body), hex("0007 00000abc"));
  EXPECT_TRUE(s.tap.of_type(MessageType::acknowledgement).empty());
  ASSERT_TRUE(s.send(6, MessageType::video, 1, test::pattern(300)));  // ignored, but counted
  auto acks = s.tap.of_type(MessageType::acknowledgement);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_GE(be32(acks[0]->body), 300u);
}

}  // namespace
}  // namespace velvane::rtmp
