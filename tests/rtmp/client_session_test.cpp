#include "rtmp/client_session.hpp"

#include <gtest/gtest.h>

#include "rtmp/session_tap.hpp"

namespace velvane::rtmp {
namespace {

using namespace testing;
namespace d = detail;

// The client session against a server that answers what real servers answer.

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
  void drain() { testing::drain(client, tap, events); }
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
  EXPECT_EQ(testing::bytes_copy(uc[0]->body), hex("0007 00000abc"));
  EXPECT_TRUE(s.tap.of_type(MessageType::acknowledgement).empty());
  ASSERT_TRUE(s.send(6, MessageType::video, 1, testing::pattern(300)));  // ignored, but counted
  auto acks = s.tap.of_type(MessageType::acknowledgement);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_GE(be32(acks[0]->body), 300u);
}

}  // namespace
}  // namespace velvane::rtmp
