#include "relay_engine/flv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace velvane::relay::flv {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int x : v) out.push_back(std::byte(x));
  return out;
}

template <std::size_t N>
std::vector<std::byte> vec(const std::array<std::byte, N>& a) {
  return {a.begin(), a.end()};
}

TEST(Flv, FileHeadersAreTheFixedThirteenBytes) {
  EXPECT_EQ(vec(kAvFileHeader), bytes({0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0}));
  EXPECT_EQ(vec(kAudioFileHeader), bytes({0x46, 0x4C, 0x56, 0x01, 0x04, 0, 0, 0, 0x09, 0, 0, 0, 0}));
}

TEST(Flv, TimestampExtensionByteCarriesTheUpperBits) {
  // 2^24 + 16: lower 24 bits 00 00 10, then the extension byte 01.
  const std::uint32_t t = (1u << 24) + 16;
  auto head = encode_tag_header({wire(Kind::video), 0x012345, t});
  EXPECT_EQ(vec(head), bytes({0x09, 0x01, 0x23, 0x45, 0x00, 0x00, 0x10, 0x01, 0, 0, 0}));
  EXPECT_EQ(decode_tag_header(head), (TagHeader{wire(Kind::video), 0x012345, t}));

  // Read back from the raw bytes as FFmpeg writes them.
  auto raw = bytes({0x08, 0x00, 0x00, 0x05, 0x00, 0x00, 0x10, 0x01, 0, 0, 0});
  auto h = decode_tag_header(std::span<const std::byte, kTagHeaderSize>(raw.data(), kTagHeaderSize));
  EXPECT_EQ(h, (TagHeader{wire(Kind::audio), 5, t}));

  for (std::uint32_t ts : {0u, 1u, 0xFFFFFFu, 0x1000000u, 0xFFFFFFFFu, 0x89ABCDEFu}) {
    EXPECT_EQ(decode_tag_header(encode_tag_header({wire(Kind::audio), 7, ts})).timestamp, ts) << ts;
  }
}

TEST(Flv, TrailerIsPayloadSizePlusEleven) {
  EXPECT_EQ(vec(encode_trailer(0)), bytes({0, 0, 0, 11}));
  EXPECT_EQ(vec(encode_trailer(0x1000)), bytes({0, 0, 0x10, 0x0B}));
  auto tag = encode_tag(Kind::audio, 40, bytes({0xAF, 0x01, 0x21}));
  EXPECT_EQ(tag, bytes({0x08, 0, 0, 3, 0, 0, 40, 0, 0, 0, 0, 0xAF, 0x01, 0x21, 0, 0, 0, 14}));

  // Appended tags follow what is there; one too large for the size field changes nothing.
  auto out = bytes({0x46});
  ASSERT_TRUE(append_tag(out, Kind::audio, 40, bytes({0xAF, 0x01, 0x21})));
  ASSERT_TRUE(append_tag(out, Kind::video, 0x01020304, {}));
  const std::vector<std::byte> too_large(kMaxPayloadSize + 1);
  EXPECT_FALSE(append_tag(out, Kind::video, 0, too_large));
  auto expected = bytes({0x46});
  for (const auto& t : {tag, encode_tag(Kind::video, 0x01020304, {})}) expected.insert(expected.end(), t.begin(), t.end());
  EXPECT_EQ(out, expected);
}

TEST(Flv, ParseFileSkipsScriptDataAndRejectsCutTags) {
  std::vector<std::byte> file(kAvFileHeader.begin(), kAvFileHeader.end());
  auto add = [&](Kind kind, std::uint32_t ts, std::vector<std::byte> body) {
    auto tag = encode_tag(kind, ts, body);
    file.insert(file.end(), tag.begin(), tag.end());
  };
  add(Kind::script, 0, bytes({0x02, 0x00, 0x0A}));
  add(Kind::video, 0, bytes({0x17, 0x00, 0x01}));
  add(Kind::audio, 23, bytes({0xAF, 0x01}));
  auto frames = parse_file(file);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].kind, Kind::video);
  EXPECT_EQ((*frames)[0].bytes().size(), 3u);
  EXPECT_EQ((*frames)[1].kind, Kind::audio);
  EXPECT_EQ((*frames)[1].timestamp, 23u);

  file.pop_back();
  EXPECT_EQ(parse_file(file).error(), Code::input);
  EXPECT_EQ(parse_file(bytes({'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0})).error(), Code::input);
}

struct Tag {
  Kind kind;
  std::uint32_t timestamp;
  std::vector<std::byte> body;
};

// Bytes 0, 1, 2... so a payload shifted or spliced by even one byte shows.
std::vector<std::byte> counting(std::size_t n, std::uint8_t first) {
  std::vector<std::byte> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = std::byte(static_cast<std::uint8_t>(first + i));
  return out;
}

// Feeds `stream` to `reader` as a pipe would deliver it: written in `pieces` (sizes, the
// last piece is the rest), each write read in reads no larger than what `space()` offers.
std::vector<Frame> feed(TagReader& reader, std::span<const std::byte> stream,
                        const std::vector<std::size_t>& pieces) {
  std::vector<Frame> out;
  std::size_t written = 0, read = 0;
  for (std::size_t k = 0; written < stream.size(); ++k) {
    written = k < pieces.size() ? std::min(stream.size(), written + pieces[k]) : stream.size();
    while (read < written) {
      std::size_t n = 0;
      for (auto& part : reader.space()) {
        const std::size_t take = std::min(part.size(), written - read - n);
        if (take > 0) std::memcpy(part.data(), stream.data() + read + n, take);
        n += take;
      }
      if (n == 0) ADD_FAILURE() << "no room offered";
      if (n == 0) return out;
      reader.commit(n);
      read += n;
      while (auto frame = reader.next()) out.push_back(std::move(*frame));
    }
  }
  return out;
}

TEST(TagReader, SameTagsHoweverTheStreamIsSplit) {
  const std::vector<Tag> tags{
      {Kind::script, 0, counting(40, 0x30)},  // script data: skipped
      {Kind::video, 0, counting(5, 0x17)},    // sequence header
      {Kind::audio, 0, counting(2, 0xAF)},
      {Kind::video, 33, counting(300, 1)},    // larger than the small buffers below
      {Kind::audio, 0x01020304, {}},          // empty payload, extended timestamp
      {Kind::audio, 0xFF000000, counting(7, 9)},
      {Kind::video, 66, counting(12, 0x27)},
  };
  std::vector<std::byte> stream(kAvFileHeader.begin(), kAvFileHeader.end());
  for (const auto& t : tags) {
    auto tag = encode_tag(t.kind, t.timestamp, t.body);
    stream.insert(stream.end(), tag.begin(), tag.end());
  }
  auto check = [&](std::size_t capacity, const std::vector<std::size_t>& pieces, const std::string& what) {
    TagReader reader(capacity);
    auto frames = feed(reader, stream, pieces);
    ASSERT_EQ(frames.size(), tags.size() - 1) << what;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const auto& want = tags[i + 1];
      EXPECT_EQ(frames[i].kind, want.kind) << what << " tag " << i;
      EXPECT_EQ(frames[i].timestamp, want.timestamp) << what << " tag " << i;
      EXPECT_TRUE(std::ranges::equal(frames[i].bytes(), want.body)) << what << " tag " << i;
    }
    EXPECT_TRUE(reader.at_boundary()) << what;
  };
  // Below the header size the reader still needs room for one whole tag header.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{16}, std::size_t{64}, TagReader::kDefaultCapacity}) {
    const std::string at = "capacity " + std::to_string(capacity);
    check(capacity, {stream.size()}, at + ", one write");
    check(capacity, std::vector<std::size_t>(stream.size(), 1), at + ", byte by byte");
    for (std::size_t cut = 1; cut < stream.size(); ++cut) check(capacity, {cut}, at + ", cut at " + std::to_string(cut));
    std::mt19937 random(static_cast<unsigned>(capacity));
    for (int round = 0; round < 50; ++round) {
      std::vector<std::size_t> pieces;
      for (std::size_t sum = 0; sum < stream.size();) sum += pieces.emplace_back(random() % 40 + 1);
      check(capacity, pieces, at + ", random round " + std::to_string(round));
    }
  }
}

TEST(TagReader, PayloadsLetGoAreReusedWithOnlyTheNewTagsBytesAndOutliveTheReader) {
  std::vector<std::byte> stream(kAvFileHeader.begin(), kAvFileHeader.end());
  for (const auto& t : {Tag{Kind::video, 0, counting(900, 1)}, Tag{Kind::video, 33, counting(300, 7)},
                        Tag{Kind::audio, 40, counting(5, 0xAF)}}) {
    auto tag = encode_tag(t.kind, t.timestamp, t.body);
    stream.insert(stream.end(), tag.begin(), tag.end());
  }
  auto reader = std::make_unique<TagReader>(64);
  const std::byte* first_room = nullptr;
  std::vector<Frame> kept;
  std::size_t read = 0;
  while (read < stream.size()) {
    std::size_t n = 0;
    for (auto& part : reader->space()) {
      const std::size_t take = std::min(part.size(), stream.size() - read - n);
      if (take > 0) std::memcpy(part.data(), stream.data() + read + n, take);
      n += take;
    }
    reader->commit(n);
    read += n;
    while (auto frame = reader->next()) {
      if (!first_room) {
        first_room = frame->payload->data();
        continue;  // let go at once: its room serves the next tag
      }
      kept.push_back(std::move(*frame));
    }
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].payload->data(), first_room);
  EXPECT_TRUE(std::ranges::equal(kept[0].bytes(), counting(300, 7)));  // nothing of the 900 left over
  reader.reset();
  EXPECT_TRUE(std::ranges::equal(kept[1].bytes(), counting(5, 0xAF)));
}

TEST(TagReader, CutTagIsNotABoundary) {
  std::vector<std::byte> stream(kAvFileHeader.begin(), kAvFileHeader.end());
  auto tag = encode_tag(Kind::video, 1, counting(20, 0));
  stream.insert(stream.end(), tag.begin(), tag.end());
  for (std::size_t keep : {std::size_t{0}, std::size_t{5}, tag.size() - 1, tag.size() - kTrailerSize}) {
    TagReader reader(64);
    auto part = std::span<const std::byte>(stream).first(kFileHeaderSize + keep);
    auto frames = feed(reader, part, {part.size()});
    EXPECT_EQ(reader.at_boundary(), keep == 0) << keep;
    // The payload is handed on as soon as it is whole; only its trailer may be missing.
    EXPECT_EQ(frames.size(), keep >= kTagHeaderSize + 20 ? 1u : 0u) << keep;
  }
}

}  // namespace
}  // namespace velvane::relay::flv
