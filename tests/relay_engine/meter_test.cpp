/*
 * Checks the level meter without running a decoder. Synthetic PCM blocks with one loud sample go
 * through peak_db, and the result is compared with 20·log10(|sample| / 32768), or with the -96 dB
 * floor for silence. The remaining tests pin the decoder's argument list, the level before any
 * block has arrived, and the bounded channel that refuses frames once full.
 */
#include "relay_engine/meter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace velvane::relay {
namespace {

// A PCM block of stereo s16le pairs, all `fill` except `loud` at sample `at`.
std::vector<std::byte> block(std::int16_t fill = 0, std::int16_t loud = 0, std::size_t at = 0) {
  std::vector<std::byte> b(kPcmBlockBytes);
  // `at` counts samples across both channels, so an odd index such as 777 lands in the right one.
  // The unsigned cast makes the byte split plain: -16384 becomes 0xC000, stored as 00 C0.
  for (std::size_t i = 0; i < b.size() / 2; ++i) {
    const auto s = static_cast<std::uint16_t>(i == at ? loud : fill);
    b[2 * i] = std::byte(s & 0xFF);
    b[2 * i + 1] = std::byte(s >> 8);
  }
  return b;
}

TEST(PeakDb, Table) {
  struct Case {
    const char* name;
    std::vector<std::byte> block;
    float db;
    float tolerance;
  };
  const Case cases[] = {
      {"digital silence is exactly the floor", block(), -96.0f, 0.0f},
      {"16384 is half scale", block(0, 16384, 777), -6.0206f, 0.001f},
      {"-16384 too", block(0, -16384, 9599), -6.0206f, 0.001f},
      {"-32768 is full scale", block(0, -32768, 4800), 0.0f, 0.0f},
      {"32767 is just below", block(0, 32767, 1), -0.000265f, 0.00002f},
      {"one LSB is above the floor", block(0, 1, 3), -90.309f, 0.001f},
      {"peak over both channels", block(100, -20000, 2), 20.0f * std::log10(20000.0f / 32768.0f), 0.0001f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const float db = peak_db(c.block);
    if (c.tolerance == 0.0f) {
      EXPECT_EQ(db, c.db);
    } else {
      EXPECT_NEAR(db, c.db, c.tolerance);
    }
  }
  EXPECT_LT(peak_db(block(0, 32767)), 0.0f);
  // A block that is not a whole number of sixteen samples: the last ones count too.
  auto odd = block(0, -32768, 20);
  // 43 bytes hold samples 0 to 20 plus a stray byte, so the loud sample 20 still counts. At 41
  // bytes just its low byte, 0x00, is left, and half a sample must not be read.
  odd.resize(2 * 21 + 1);
  EXPECT_EQ(peak_db(odd), 0.0f);
  odd.resize(2 * 20 + 1);
  EXPECT_EQ(peak_db(odd), -96.0f);
  // Only the latest block counts: a silent one after a loud one reads the floor at once.
  LevelPair level;
  level.store({1, peak_db(block(0, -32768))});
  level.store({2, peak_db(block())});
  EXPECT_EQ(level.load(), (Level{2, -96.0f}));
}

TEST(Meter, ArgumentsAndStartingLevel) {
  std::string joined;
  for (const auto& a : meter_arguments()) joined += (joined.empty() ? "" : " ") + a;
  EXPECT_EQ(joined,
            "-nostdin -loglevel error -probesize 1024 -analyzeduration 100000 -f flv -i pipe:0 -map "
            "0:a:0 -ac 2 -ar 48000 -f s16le pipe:1");
  joined.clear();
  for (const auto& a : meter_arguments(true)) joined += (joined.empty() ? "" : " ") + a;
  EXPECT_EQ(joined,
            "-nostdin -loglevel error -probesize 1024 -analyzeduration 100000 -f flv -i pipe:0 -map "
            "0:a:0 -af pan=stereo|c0=c0|c1=c0 -ac 2 -ar 48000 -f s16le pipe:1");
  EXPECT_EQ(LevelPair{}.load(), (Level{0, -96.0f}));
}

TEST(Meter, OfferDropsWhenTheChannelIsFull) {
  auto [tx, rx] = make_meter_channel();
  Frame f{make_payload(std::vector<std::byte>(4)), 0, Kind::audio};
  for (std::size_t i = 0; i < kMeterChannelCapacity; ++i) {
    f.timestamp = static_cast<std::uint32_t>(i);
    ASSERT_EQ(tx.try_send(f), async::TrySend::sent);
  }
  // A full channel refuses the new frame instead of pushing out an old one: 60 stay queued and the
  // head is still timestamp 0, not 1.
  f.timestamp = 999;
  EXPECT_EQ(tx.try_send(f), async::TrySend::full);
  EXPECT_EQ(rx.size(), 60u);
  EXPECT_EQ(rx.try_recv()->timestamp, 0u);
}

}  // namespace
}  // namespace velvane::relay
