#include "relay_engine/flv.hpp"

#include <gtest/gtest.h>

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
  EXPECT_EQ(vec(av_file_header), bytes({0x46, 0x4C, 0x56, 0x01, 0x05, 0, 0, 0, 0x09, 0, 0, 0, 0}));
  EXPECT_EQ(vec(audio_file_header), bytes({0x46, 0x4C, 0x56, 0x01, 0x04, 0, 0, 0, 0x09, 0, 0, 0, 0}));
}

TEST(Flv, TimestampExtensionByteCarriesTheUpperBits) {
  // 2^24 + 16: lower 24 bits 00 00 10, then the extension byte 01.
  const std::uint32_t t = (1u << 24) + 16;
  auto head = encode_tag_header({kind_video, 0x012345, t});
  EXPECT_EQ(vec(head), bytes({0x09, 0x01, 0x23, 0x45, 0x00, 0x00, 0x10, 0x01, 0, 0, 0}));
  EXPECT_EQ(decode_tag_header(head), (TagHeader{kind_video, 0x012345, t}));

  // Read back from the raw bytes as FFmpeg writes them.
  auto raw = bytes({0x08, 0x00, 0x00, 0x05, 0x00, 0x00, 0x10, 0x01, 0, 0, 0});
  auto h = decode_tag_header(std::span<const std::byte, tag_header_size>(raw.data(), tag_header_size));
  EXPECT_EQ(h, (TagHeader{kind_audio, 5, t}));

  for (std::uint32_t ts : {0u, 1u, 0xFFFFFFu, 0x1000000u, 0xFFFFFFFFu, 0x89ABCDEFu}) {
    EXPECT_EQ(decode_tag_header(encode_tag_header({kind_audio, 7, ts})).timestamp, ts) << ts;
  }
}

TEST(Flv, TrailerIsPayloadSizePlusEleven) {
  EXPECT_EQ(vec(encode_trailer(0)), bytes({0, 0, 0, 11}));
  EXPECT_EQ(vec(encode_trailer(0x1000)), bytes({0, 0, 0x10, 0x0B}));
  auto tag = encode_tag(kind_audio, 40, bytes({0xAF, 0x01, 0x21}));
  EXPECT_EQ(tag, bytes({0x08, 0, 0, 3, 0, 0, 40, 0, 0, 0, 0, 0xAF, 0x01, 0x21, 0, 0, 0, 14}));
}

TEST(Flv, ParseFileSkipsScriptDataAndRejectsCutTags) {
  std::vector<std::byte> file(av_file_header.begin(), av_file_header.end());
  auto add = [&](std::uint8_t kind, std::uint32_t ts, std::vector<std::byte> body) {
    auto tag = encode_tag(kind, ts, body);
    file.insert(file.end(), tag.begin(), tag.end());
  };
  add(18, 0, bytes({0x02, 0x00, 0x0A}));
  add(kind_video, 0, bytes({0x17, 0x00, 0x01}));
  add(kind_audio, 23, bytes({0xAF, 0x01}));
  auto frames = parse_file(file);
  ASSERT_TRUE(frames.has_value());
  ASSERT_EQ(frames->size(), 2u);
  EXPECT_EQ((*frames)[0].kind, kind_video);
  EXPECT_EQ((*frames)[0].bytes().size(), 3u);
  EXPECT_EQ((*frames)[1].kind, kind_audio);
  EXPECT_EQ((*frames)[1].timestamp, 23u);

  file.pop_back();
  EXPECT_EQ(parse_file(file).error(), Code::input);
  EXPECT_EQ(parse_file(bytes({'F', 'L', 'X', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0})).error(), Code::input);
}

}  // namespace
}  // namespace velvane::relay::flv
