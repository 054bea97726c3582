#include "rtmp/chunk.hpp"

#include <gtest/gtest.h>

#include <random>

#include "rtmp/test_bytes.hpp"

namespace velvane::rtmp {
namespace {

using testing::Bytes;
using testing::hex;

struct Want {
  std::uint8_t type;
  std::uint32_t chunk_stream;
  std::uint32_t stream_id;
  std::uint32_t timestamp;
  Bytes body;
};

bool operator==(const Want& e, const Message& m) {
  return e.type == m.type && e.chunk_stream == m.chunk_stream && e.stream_id == m.stream_id &&
         e.timestamp == m.timestamp && e.body == testing::bytes_copy(m.body);
}

// Reads every message out of `pieces` fed one after another.
Expected<std::vector<Message>> read_messages(const std::vector<std::span<const std::byte>>& pieces, Limits limits = {}) {
  ChunkReader reader(limits);
  std::vector<Message> out;
  for (auto piece : pieces) {
    for (;;) {
      auto r = reader.read(piece);
      if (!r) return unexpected(r.error());
      if (!*r) break;
      out.push_back(std::move(**r));
    }
    EXPECT_TRUE(piece.empty());
  }
  return out;
}

Expected<std::vector<Message>> read_whole(const Bytes& b, Limits limits = {}) {
  return read_messages({std::span<const std::byte>(b)}, limits);
}

void expect_messages(const std::vector<Message>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(want[i].type, got[i].type);
    EXPECT_EQ(want[i].chunk_stream, got[i].chunk_stream);
    EXPECT_EQ(want[i].stream_id, got[i].stream_id);
    EXPECT_EQ(want[i].timestamp, got[i].timestamp);
    EXPECT_TRUE(want[i].body == testing::bytes_copy(got[i].body)) << "body of message " << i;
  }
}

// Checks that the reader gives the same messages however `wire` is split: at every
// single boundary, byte by byte, and at random points.
void expect_any_split(const Bytes& wire, const std::vector<Want>& want, bool every_boundary = true) {
  const std::span<const std::byte> all(wire);
  {
    auto got = read_messages({all});
    ASSERT_TRUE(got) << name(got.error());
    expect_messages(*got, want);
  }
  if (every_boundary) {
    for (std::size_t k = 1; k < wire.size(); ++k) {
      auto got = read_messages({all.first(k), all.subspan(k)});
      ASSERT_TRUE(got) << "split at " << k;
      ASSERT_EQ(got->size(), want.size()) << "split at " << k;
      for (std::size_t i = 0; i < want.size(); ++i) ASSERT_TRUE(want[i] == (*got)[i]) << "split at " << k;
    }
    std::vector<std::span<const std::byte>> bytes;
    for (std::size_t i = 0; i < wire.size(); ++i) bytes.push_back(all.subspan(i, 1));
    auto got = read_messages(bytes);
    ASSERT_TRUE(got);
    expect_messages(*got, want);
  }
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<std::span<const std::byte>> pieces;
    std::size_t at = 0;
    while (at < wire.size()) {
      const std::size_t n = std::min<std::size_t>(wire.size() - at, 1 + rng() % 600);
      pieces.push_back(all.subspan(at, n));
      at += n;
    }
    auto got = read_messages(pieces);
    ASSERT_TRUE(got) << "round " << round;
    expect_messages(*got, want);
  }
}

struct Script {
  ChunkWriter writer;
  Bytes wire;
  std::vector<Want> want;

  void message(MessageType type, std::uint32_t cs, std::uint32_t stream, std::uint32_t ts, Bytes body,
               bool shared = false) {
    Packet p;
    Status s = shared ? writer.write(p, cs, MessageHeader{type, stream, ts}, make_payload(body))
                      : writer.write(p, cs, MessageHeader{type, stream, ts}, std::span<const std::byte>(body));
    ASSERT_TRUE(s);
    const Bytes b = p.flatten();
    wire.insert(wire.end(), b.begin(), b.end());
    want.push_back(Want{static_cast<std::uint8_t>(type), cs, stream, ts, std::move(body)});
  }

  void chunk_size(std::uint32_t size) {
    Bytes body = {std::byte(size >> 24), std::byte((size >> 16) & 0xff), std::byte((size >> 8) & 0xff),
                  std::byte(size & 0xff)};
    Packet q;
    ASSERT_TRUE(writer.write(q, 2, MessageHeader{MessageType::set_chunk_size, 0, 0}, std::span<const std::byte>(body)));
    const Bytes b = q.flatten();
    wire.insert(wire.end(), b.begin(), b.end());
    writer.set_chunk_size(size);
  }
};

// Messages that exercise every header type, basic header length, extended timestamps
// (absolute and delta, on continuation chunks and on type-3 headers) and chunk sizes.
Script varied_stream(bool with_big) {
  using T = MessageType;
  Script s;
  s.message(T::command, 3, 0, 0, testing::pattern(200, 1));
  s.chunk_size(100);
  s.message(T::video, 6, 1, 0, testing::pattern(250, 2), true);
  s.message(T::video, 6, 1, 33, testing::pattern(250, 3), true);   // type 2
  s.message(T::video, 6, 1, 66, testing::pattern(250, 4), true);   // type 3, same delta
  s.message(T::audio, 4, 1, 0x1000000, testing::pattern(230, 5));  // extended absolute
  s.message(T::audio, 4, 1, 0x2000000, testing::pattern(230, 6));  // extended delta
  s.message(T::audio, 4, 1, 0x3000000, testing::pattern(230, 7));  // type 3 with extended delta
  s.message(T::audio, 4, 1, 0x3000010, testing::pattern(230, 8));  // back below the marker
  s.message(T::data, 5, 1, 0, {});                              // empty body
  s.message(T::command, 63, 0, 1, testing::pattern(5, 9));
  s.message(T::command, 64, 0, 2, testing::pattern(5, 10));
  s.message(T::command, 319, 0, 3, testing::pattern(5, 11));
  s.message(T::command, 320, 0, 4, testing::pattern(5, 12));
  s.message(T::command, 65599, 7, 5, testing::pattern(130, 13));
  s.message(T::video, 6, 1, 20, testing::pattern(40, 14));  // timestamp went back: type 0
  s.message(T::video, 6, 2, 40, testing::pattern(40, 15));  // other message stream: type 0
  s.chunk_size(4096);
  s.message(T::video, 6, 2, 80, testing::pattern(with_big ? 20000 : 5000, 16), true);  // type 1
  s.message(T::audio, 4, 1, 0xffffffff, testing::pattern(10, 17));
  return s;
}

TEST(ChunkReader, WriterOutputReadsBackInAnySplit) {
  Script s = varied_stream(false);
  expect_any_split(s.wire, s.want);
}

TEST(ChunkReader, LargeStreamAtRandomSplits) {
  Script s = varied_stream(true);
  expect_any_split(s.wire, s.want, false);
}

// 130-byte audio message at extended timestamp 0x01000000 on chunk stream 4, default
// chunk size 128, then a one-byte command: the continuation chunk carries 2 bytes.
Bytes extended_fixture(bool repeat, std::size_t length) {
  const Bytes body = testing::pattern(length, 40);
  char len_hex[8];
  std::snprintf(len_hex, sizeof len_hex, "%06zx", length);
  Bytes wire = hex(std::string("04 ffffff ") + len_hex + " 08 01000000 01000000");
  wire.insert(wire.end(), body.begin(), body.begin() + 128);
  wire.push_back(std::byte{0xc4});
  if (repeat) wire.insert(wire.end(), {std::byte{1}, std::byte{0}, std::byte{0}, std::byte{0}});
  wire.insert(wire.end(), body.begin() + 128, body.end());
  const Bytes next = hex("03 000005 000001 14 00000000 7a");
  wire.insert(wire.end(), next.begin(), next.end());
  return wire;
}

TEST(ChunkReader, ExtendedTimestampOnContinuationRepeatedOrNot) {
  for (std::size_t length : {std::size_t{130}, std::size_t{131}, std::size_t{132}, std::size_t{200}}) {
    for (bool repeat : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "length " << length << (repeat ? " repeated" : " not repeated"));
      const std::vector<Want> want = {
          {8, 4, 1, 0x01000000, testing::pattern(length, 40)},
          {20, 3, 0, 5, hex("7a")},
      };
      expect_any_split(extended_fixture(repeat, length), want);
    }
  }
}

TEST(ChunkReader, InterleavedChunkStreams) {
  // Video (200 bytes) on chunk stream 6 with an audio message between its two chunks.
  const Bytes video = testing::pattern(200, 1);
  Bytes wire = hex("06 000010 0000c8 09 01000000");
  wire.insert(wire.end(), video.begin(), video.begin() + 128);
  const Bytes audio = hex("04 000011 000002 08 01000000 af01");
  wire.insert(wire.end(), audio.begin(), audio.end());
  wire.push_back(std::byte{0xc6});
  wire.insert(wire.end(), video.begin() + 128, video.end());
  expect_any_split(wire, {{8, 4, 1, 0x11, hex("af01")}, {9, 6, 1, 0x10, video}});
}

TEST(ChunkReader, CompressedHeadersInheritFields) {
  const Bytes wire = hex(
      "04 0003e8 000001 08 01000000 aa"  // type 0 at 1000
      "c4 bb"                            // type 3: delta is the type-0 timestamp, as FFmpeg reads it
      "84 000014 cc"                     // type 2: delta 20
      "c4 dd"                            // type 3: delta 20 again
      "43 000005 000002 14 eeff"         // type 1 on a new chunk stream: message stream 0
  );
  expect_any_split(wire, {{8, 4, 1, 1000, hex("aa")},
                          {8, 4, 1, 2000, hex("bb")},
                          {8, 4, 1, 2020, hex("cc")},
                          {8, 4, 1, 2040, hex("dd")},
                          {20, 3, 0, 5, hex("eeff")}});
}

TEST(ChunkReader, AbortDropsThePartialMessage) {
  const Bytes wire = hex(
      "06 000000 0000c8 09 01000000" + std::string(128 * 2, '1') +  // 128 of 200 bytes
      "02 000000 000004 02 00000000 00000006"                         // abort chunk stream 6
      "06 000001 000001 09 01000000 42");
  expect_any_split(wire, {{9, 6, 1, 1, hex("42")}});
}

TEST(ChunkReader, FullHeaderMidMessageStartsOver) {
  const Bytes wire = hex("06 000000 0000c8 09 01000000" + std::string(128 * 2, '1') + "06 000002 000001 09 01000000 43");
  expect_any_split(wire, {{9, 6, 1, 2, hex("43")}});
}

struct Failure {
  const char* name;
  std::string wire;
  Error error;
};

TEST(ChunkReader, RejectsHostileInput) {
  std::string many_streams;
  for (int i = 0; i < 65; ++i) {
    char b[64];
    std::snprintf(b, sizeof b, "00 %02x 000000 000001 14 00000000 05", i);  // two-byte basic header
    many_streams += b;
  }
  const Failure cases[] = {
      {"type 2 on an unknown chunk stream", "84 000000 ", Error::unknown_chunk_stream},
      {"type 3 on an unknown chunk stream", "c5", Error::unknown_chunk_stream},
      {"more chunk streams than the cap", many_streams, Error::too_many_chunk_streams},
      {"video over 8 MiB", "06 000000 800001 09 01000000", Error::message_too_large},
      {"command over 128 KiB", "03 000000 020001 14 00000000", Error::message_too_large},
      {"buffered messages over the cap",
       "06 000000 800000 09 01000000 " + std::string(256, '0') + "07 000000 800000 09 01000000 " +
           std::string(256, '0') + "08 000000 000010 09 01000000",
       Error::buffer_limit},
      {"chunk size zero", "02 000000 000004 01 00000000 00000000", Error::bad_chunk_size},
      {"chunk size with the top bit", "02 000000 000004 01 00000000 80000080", Error::bad_chunk_size},
      {"chunk size over the cap", "02 000000 000004 01 00000000 01000001", Error::bad_chunk_size},
      {"short set chunk size", "02 000000 000002 01 00000000 0100", Error::bad_control},
      {"short abort", "02 000000 000001 02 00000000 01", Error::bad_control},
  };
  for (const Failure& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes wire = hex(c.wire);
    auto got = read_whole(wire);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
}

TEST(ChunkReader, LargestAllowedChunkSizeAndMessage) {
  Bytes wire = hex("02 000000 000004 01 00000000 01000000 06 000000 800000 09 01000000");
  const Bytes body = testing::pattern(8u << 20);
  wire.insert(wire.end(), body.begin(), body.end());
  auto got = read_whole(wire);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE(testing::bytes_copy((*got)[0].body) == body);
}

TEST(ChunkReader, ErrorIsFinal) {
  ChunkReader reader;
  Bytes bad = hex("c5");
  std::span<const std::byte> in(bad);
  ASSERT_FALSE(reader.read(in));
  Bytes good = hex("03 000000 000001 14 00000000 05");
  std::span<const std::byte> in2(good);
  auto again = reader.read(in2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Error::unknown_chunk_stream);
}

TEST(ChunkWriter, MediaIsReferencedNotCopied) {
  ChunkWriter w;
  w.set_chunk_size(4096);
  const Payload frame = make_payload(testing::pattern(25000));
  Packet p;
  ASSERT_TRUE(w.write(p, 6, MessageHeader{MessageType::video, 1, 0x1000000}, frame));
  std::size_t referenced = 0;
  for (const Slice& s : p.parts) {
    if (s.payload) {
      EXPECT_EQ(s.payload.get(), frame.get());
      referenced += s.length;
    }
  }
  EXPECT_EQ(referenced, frame->size());
  // Seven chunks: one 16-byte full header, six 1-byte headers, each with the extended timestamp.
  EXPECT_EQ(p.head.size(), 16u + 6u * 5u);
  EXPECT_EQ(p.size(), frame->size() + p.head.size());
  std::size_t total = 0;
  for (auto b : p.buffers()) total += b.size();
  EXPECT_EQ(total, p.size());
}

TEST(ChunkWriter, RefusesBodiesOverTheFieldWidth) {
  ChunkWriter w;
  Packet p;
  const Payload huge = make_payload(Bytes(0x1000000));
  auto s = w.write(p, 6, MessageHeader{MessageType::video, 1, 0}, huge);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::message_too_large);
  EXPECT_TRUE(p.empty());
}

}  // namespace
}  // namespace velvane::rtmp
