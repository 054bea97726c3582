#include "rtmp/handshake.hpp"

#include <gtest/gtest.h>

#include <array>
#include <variant>

#include "rtmp/test_bytes.hpp"

namespace velvane::rtmp {
namespace {

using testing::Bytes;

std::array<std::byte, kHandshakeRandomSize> random_bytes(std::uint8_t seed) {
  std::array<std::byte, kHandshakeRandomSize> r{};
  const Bytes p = testing::pattern(r.size(), seed);
  std::copy(p.begin(), p.end(), r.begin());
  return r;
}

// Feeds `bytes` to `h` in pieces of `step` bytes and collects everything it answers.
struct Fed {
  Bytes out;
  Bytes leftover;
  bool completed = false;
  std::optional<Error> error;
};

Fed feed_in_pieces(Handshake& h, const Bytes& bytes, std::size_t step) {
  Fed run;
  for (std::size_t i = 0; i < bytes.size() && !run.completed && !run.error; i += step) {
    const auto piece = std::span<const std::byte>(bytes).subspan(i, std::min(step, bytes.size() - i));
    auto r = h.feed(piece);
    if (auto* e = std::get_if<Error>(&r)) {
      run.error = *e;
    } else if (auto* p = std::get_if<Handshake::InProgress>(&r)) {
      const Bytes b = p->out.flatten();
      run.out.insert(run.out.end(), b.begin(), b.end());
    } else {
      auto& c = std::get<Handshake::Completed>(r);
      const Bytes b = c.out.flatten();
      run.out.insert(run.out.end(), b.begin(), b.end());
      run.leftover = c.leftover;
      // Bytes after the piece that completed it belong to the session as well.
      run.leftover.insert(run.leftover.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i + piece.size()), bytes.end());
      run.completed = true;
    }
  }
  return run;
}

TEST(Handshake, ClientAndServerCompleteInAnySplit) {
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1536}, std::size_t{1537}, std::size_t{100000}}) {
    SCOPED_TRACE(step);
    Handshake client(Role::client, random_bytes(1));
    Handshake server(Role::server, random_bytes(2));
    EXPECT_TRUE(server.start().empty());
    const Bytes c0c1 = client.start().flatten();
    ASSERT_EQ(c0c1.size(), 1 + kHandshakePacketSize);
    EXPECT_EQ(c0c1[0], std::byte{3});
    // Zero time and zero version: the plain handshake.
    EXPECT_EQ(Bytes(c0c1.begin() + 1, c0c1.begin() + 9), Bytes(8));

    Fed s1 = feed_in_pieces(server, c0c1, step);
    ASSERT_FALSE(s1.error);
    ASSERT_FALSE(s1.completed);
    ASSERT_EQ(s1.out.size(), 1 + 2 * kHandshakePacketSize);  // S0 S1 S2
    EXPECT_EQ(s1.out[0], std::byte{3});
    EXPECT_EQ(Bytes(s1.out.begin() + 1, s1.out.begin() + 9), Bytes(8));
    // S2 echoes C1 byte for byte (librtmp compares them).
    EXPECT_EQ(Bytes(s1.out.begin() + 1 + kHandshakePacketSize, s1.out.end()), Bytes(c0c1.begin() + 1, c0c1.end()));

    // The server's answer plus the client's first chunk bytes in one stream.
    const Bytes after = testing::hex("02 00 00 00 00 00 04 01 00 00 00 00 00 00 10 00");
    Bytes to_client = s1.out;
    Fed c = feed_in_pieces(client, to_client, step);
    ASSERT_FALSE(c.error);
    ASSERT_TRUE(c.completed);
    ASSERT_EQ(c.out.size(), kHandshakePacketSize);  // C2 echoes S1
    EXPECT_EQ(c.out, Bytes(s1.out.begin() + 1, s1.out.begin() + 1 + kHandshakePacketSize));
    EXPECT_TRUE(c.leftover.empty());
    EXPECT_TRUE(client.completed());

    Bytes to_server = testing::concat({c.out, after});
    Fed s2 = feed_in_pieces(server, to_server, step);
    ASSERT_FALSE(s2.error);
    ASSERT_TRUE(s2.completed);
    EXPECT_TRUE(s2.out.empty());
    EXPECT_EQ(s2.leftover, after);  // handed back for the session
  }
}

TEST(Handshake, ClientSendsC2BeforeS2Arrives) {
  Handshake client(Role::client, random_bytes(1));
  (void)client.start();
  Bytes s0s1 = testing::concat({Bytes{std::byte{3}}, testing::pattern(kHandshakePacketSize, 9)});
  auto r = client.feed(s0s1);
  auto* p = std::get_if<Handshake::InProgress>(&r);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->out.flatten(), Bytes(s0s1.begin() + 1, s0s1.end()));
  auto done = client.feed(testing::pattern(kHandshakePacketSize, 4));
  auto* c = std::get_if<Handshake::Completed>(&done);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->out.empty());  // C2 already went out
}

TEST(Handshake, RejectsOtherVersionsAndMisuse) {
  Handshake server(Role::server, random_bytes(1));
  auto r = server.feed(testing::hex("06"));  // RTMPE
  ASSERT_TRUE(std::holds_alternative<Error>(r));
  EXPECT_EQ(std::get<Error>(r), Error::bad_version);

  Handshake client(Role::client, random_bytes(1));
  auto early = client.feed(testing::hex("03"));
  ASSERT_TRUE(std::holds_alternative<Error>(early));
  EXPECT_EQ(std::get<Error>(early), Error::state);

  Handshake c2(Role::client, random_bytes(1));
  (void)c2.start();
  auto bad = c2.feed(testing::hex("08"));
  ASSERT_TRUE(std::holds_alternative<Error>(bad));
  EXPECT_EQ(std::get<Error>(bad), Error::bad_version);

  Handshake c3(Role::client, random_bytes(1));
  (void)c3.start();
  Bytes all = testing::concat({Bytes{std::byte{3}}, testing::pattern(2 * kHandshakePacketSize)});
  ASSERT_TRUE(std::holds_alternative<Handshake::Completed>(c3.feed(all)));
  auto again = c3.feed(testing::hex("00"));
  ASSERT_TRUE(std::holds_alternative<Error>(again));
  EXPECT_EQ(std::get<Error>(again), Error::handshake_done);
}

}  // namespace
}  // namespace velvane::rtmp
