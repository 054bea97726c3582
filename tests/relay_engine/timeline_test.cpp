#include "relay_engine/timeline.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velvane::relay {
namespace {

Frame make(Kind kind, std::uint32_t ts, std::initializer_list<int> head, int tag = 0) {
  std::vector<std::byte> bytes;
  for (int b : head) bytes.push_back(std::byte(b));
  bytes.push_back(std::byte(tag));  // tells frames apart
  return Frame{make_payload(std::move(bytes)), ts, kind};
}
Frame avc_header(std::uint32_t ts, int tag = 0) { return make(Kind::video, ts, {0x17, 0}, tag); }
Frame aac_header(std::uint32_t ts, int tag = 0) { return make(Kind::audio, ts, {0xAF, 0}, tag); }
Frame key(std::uint32_t ts, int tag = 0) { return make(Kind::video, ts, {0x17, 1}, tag); }
Frame inter(std::uint32_t ts, int tag = 0) { return make(Kind::video, ts, {0x27, 1}, tag); }
Frame sound(std::uint32_t ts, int tag = 0) { return make(Kind::audio, ts, {0xAF, 1}, tag); }

// kind:timestamp:tag of each frame out.
std::string shown(const std::vector<Frame>& out) {
  std::string s;
  for (const auto& f : out) {
    s += (f.kind == Kind::audio ? "a" : "v") + std::to_string(f.timestamp) + (f.is_sequence_header() ? "h" : "") +
         ":" + std::to_string(f.byte(2)) + " ";
  }
  return s;
}

struct Feed {
  Timeline line{30, 1};
  std::string out;
  void feed(Timeline::Source s, Frame f) { out += shown(line.offer(s, std::move(f))); }
};

TEST(Timeline, FirstSourcePassesUnchangedFromItsFirstFrame) {
  Feed r;
  r.line.begin(1);
  // Audio before the first key frame, and a clock that goes back, pass as they came.
  r.feed(1, aac_header(0));
  r.feed(1, sound(5));
  r.feed(1, avc_header(0));
  r.feed(1, key(40));
  r.feed(1, sound(20));
  EXPECT_EQ(r.out, "a0h:0 a5:0 v0h:0 v40:0 a20:0 ");
}

TEST(Timeline, NextSourceTakesOverAtItsKeyFrameWithItsHeadersJustAfterTheLastFrame) {
  Feed r;
  r.line.begin(1);
  r.feed(1, key(1000));
  r.feed(1, sound(1010));
  r.feed(1, inter(1033));
  r.line.begin(2);  // the hold picture, its clock from 0
  r.feed(1, inter(1066));  // the old source goes on until the switch
  r.feed(2, aac_header(0, 2));
  r.feed(2, avc_header(0, 2));
  r.feed(2, sound(0, 2));     // before the key frame: dropped
  r.feed(2, inter(10, 2));    // not a key frame: dropped
  r.feed(2, key(20, 2));
  r.feed(1, inter(1100));     // the old source is gone from the timeline
  r.feed(2, sound(30, 2));
  r.feed(2, inter(53, 2));
  EXPECT_EQ(r.out,
            "v1000:0 a1010:0 v1033:0 v1066:0 a1099h:2 v1099h:2 v1099:2 a1109:2 v1132:2 ");
}

TEST(Timeline, ReturnToAnEarlierClockKeepsRisingAndDropsWhatCameBeforeTheSwitch) {
  Feed r;
  r.line.begin(1);
  r.feed(1, key(5000));
  r.line.begin(2);
  r.feed(2, avc_header(0, 2));
  r.feed(2, key(0, 2));       // at 5033
  r.feed(2, inter(33, 2));    // 5066
  r.line.begin(3);            // OBS again, its clock restarted
  r.feed(3, aac_header(0, 3));
  r.feed(3, avc_header(0, 3));
  r.feed(3, key(100, 3));     // 5099
  r.feed(3, sound(90, 3));    // from before its key frame: not squeezed onto the switch
  r.feed(3, sound(110, 3));   // 5109
  r.feed(3, inter(133, 3));   // 5132
  r.feed(3, avc_header(0, 3));  // a header sent again later is never dropped
  EXPECT_EQ(r.out, "v5000:0 v5033h:2 v5033:2 v5066:2 a5099h:3 v5099h:3 v5099:3 a5109:3 v5132:3 v5132h:3 ");
}

// With B-frames the last picture decoded is not the last one shown: the next source starts
// after the latest picture time, so no decoder shows two pictures at one time.
TEST(Timeline, SwitchComesAfterTheLatestPictureShown) {
  Feed r;
  r.line.begin(1);
  r.feed(1, key(1000));
  r.feed(1, make(Kind::video, 1033, {0x27, 1, 0, 0, 100}));  // shown at 1133
  r.feed(1, make(Kind::video, 1066, {0x27, 1, 0, 0, 0}));
  r.line.begin(2);
  r.feed(2, key(0, 2));
  EXPECT_EQ(r.out, "v1000:0 v1033:0 v1066:0 v1166:2 ");

  // The latest picture shown falls on the grid point after the last one decoded, give or
  // take the 1 ms of rounding: the next source still gets a slot of its own.
  Feed b;
  b.line.begin(1);
  const std::pair<std::uint32_t, int> pictures[] = {{5000, 67}, {5034, 166}, {5067, 67}, {5100, 0}, {5134, 33}};
  for (auto [dts, cts] : pictures) {
    b.feed(1, make(Kind::video, dts, {dts == 5000 ? 0x17 : 0x27, 1, 0, 0, cts}));  // shown at 5200 at the latest
  }
  b.line.begin(2);
  b.feed(2, key(0, 2));
  EXPECT_EQ(b.out, "v5000:0 v5034:0 v5067:0 v5100:0 v5134:0 v5234:2 ");
}

// The next source starts a whole number of pictures after the last picture out, whatever
// the sound did, so its pictures stay on the stream's picture grid (a receiver that counts
// in pictures would otherwise show some twice and drop others from the switch on).
TEST(Timeline, NextSourceStaysOnThePictureGridOfTheStream) {
  struct Case {
    const char* name;
    std::uint32_t num, den;
    std::vector<std::uint32_t> before;  // the first source's pictures
    std::uint32_t sound;                // its last sound frame
    std::vector<std::uint32_t> after;   // the next source's pictures, its clock from 0
    const char* out;                    // the next source's pictures on the timeline
  };
  const Case cases[] = {
      {"30 fps, sound a little ahead", 30, 1, {0, 33, 67, 100}, 110, {0, 33, 67, 100}, "v133 v166 v200 v233 "},
      {"30 fps, sound a picture ahead", 30, 1, {0, 33, 67, 100}, 140, {0, 33}, "v167 v200 "},
      {"25 fps", 25, 1, {0, 40, 80}, 95, {0, 40}, "v120 v160 "},
      {"29.97 fps", 30000, 1001, {0, 33, 67, 100}, 101, {0, 33, 67}, "v133 v166 v200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline line(c.num, c.den);
    line.begin(1);
    for (auto t : c.before) (void)line.offer(1, t == 0 ? key(t) : inter(t));
    (void)line.offer(1, sound(c.sound));
    line.begin(2);
    std::string out;
    for (auto t : c.after) {
      for (const auto& f : line.offer(2, t == 0 ? key(t, 2) : inter(t, 2))) out += "v" + std::to_string(f.timestamp) + " ";
    }
    EXPECT_EQ(out, c.out);
  }
}

TEST(Timeline, AbandonedWaitingSourceLeavesTheCurrentOneAlone) {
  Feed r;
  r.line.begin(1);
  r.feed(1, key(0));
  r.line.begin(2);
  r.feed(2, avc_header(0, 2));
  r.line.abandon(2);
  r.feed(2, key(10, 2));  // gone: nothing
  r.feed(1, inter(33));
  EXPECT_EQ(r.out, "v0:0 v33:0 ");
  EXPECT_EQ(r.line.current(), 1u);
  EXPECT_FALSE(r.line.waiting());
}

TEST(Timeline, TimestampsNeverGoBackWithinAKindAfterASwitch) {
  Feed r;
  r.line.begin(1);
  r.feed(1, key(0));
  r.line.begin(2);
  r.feed(2, key(1000, 2));  // at 33
  r.feed(2, inter(1100, 2));  // 133
  r.feed(2, inter(1050, 2));  // back in time: held at 133
  EXPECT_EQ(r.out, "v0:0 v33:2 v133:2 v133:2 ");
}

std::vector<std::byte> bytes(std::initializer_list<int> v) {
  std::vector<std::byte> out;
  for (int b : v) out.push_back(std::byte(b));
  return out;
}

// An AVC configuration record with one SPS (67 AA) and one PPS (68 BB), 4-byte lengths.
const std::initializer_list<int> kRecord = {0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1,
                                            0, 2, 0x67, 0xAA, 1, 0, 2, 0x68, 0xBB};
const std::initializer_list<int> kKeyNalus = {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x65, 0x88};
const std::initializer_list<int> kKeyWithSets = {0x17, 1, 0, 0, 0, 0, 0, 0, 2, 0x67, 0xAA,
                                                 0, 0, 0, 2, 0x68, 0xBB, 0, 0, 0, 2, 0x65, 0x88};

TEST(Timeline, KeyFramesAfterASwitchCarryTheirSourcesParameterSetsInBand) {
  const Frame header{make_payload(bytes(kRecord)), 0, Kind::video};
  const Frame key_frame{make_payload(bytes(kKeyNalus)), 0, Kind::video};
  auto with = with_parameter_sets(key_frame, header);
  ASSERT_TRUE(with.has_value());
  EXPECT_EQ(**with, bytes(kKeyWithSets));
  // A cut record, or a frame that is no key frame, gives nothing.
  EXPECT_FALSE(with_parameter_sets(key_frame, Frame{make_payload(bytes({0x17, 0, 0, 0, 0, 1, 0x64, 0, 0x1F, 0xFF, 0xE1, 0, 9, 0x67})), 0, Kind::video}));
  EXPECT_FALSE(with_parameter_sets(Frame{make_payload(bytes({0x27, 1, 0, 0, 0, 0, 0, 0, 1, 0x41})), 0, Kind::video}, header));

  Timeline line;
  line.begin(1);
  (void)line.offer(1, header);
  EXPECT_EQ(*line.offer(1, key_frame).at(0).payload, bytes(kKeyNalus));  // one source: untouched
  line.begin(2);
  (void)line.offer(2, header);
  auto out = line.offer(2, key_frame);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[1].payload, bytes(kKeyWithSets));
  EXPECT_EQ(*line.offer(2, Frame{key_frame.payload, 40, Kind::video}).at(0).payload, bytes(kKeyWithSets));
}

}  // namespace
}  // namespace velvane::relay
