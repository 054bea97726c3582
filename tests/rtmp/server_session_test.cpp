#include "rtmp/server_session.hpp"

#include <gtest/gtest.h>

#include "rtmp/session_tap.hpp"

namespace velvane::rtmp {
namespace {

using namespace testing;
namespace d = detail;

// The server session against a client that sends what FFmpeg and OBS send.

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
  void drain() { testing::drain(server, tap, events); }
  template <class T>
  std::vector<T> got() const {
    return of_kind<T>(events);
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
  EXPECT_EQ(testing::bytes_copy(v[0].payload), hex("1700"));
  EXPECT_EQ(v[1].timestamp, 10u);
  EXPECT_EQ(testing::bytes_copy(v[1].payload), hex("1701aa"));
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
  EXPECT_EQ(testing::bytes_copy(uc[0]->body), hex("0007 12345678"));
  EXPECT_TRUE(c.tap.of_type(MessageType::acknowledgement).empty());
  c.connect_and_accept();
  ASSERT_TRUE(c.send(6, MessageType::video, 0, 0, testing::pattern(2000)));  // ignored, but counted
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

}  // namespace
}  // namespace velvane::rtmp
