#pragma once
// What the session tests share: reading back what a session wrote, as its peer would.

#include <gtest/gtest.h>

#include <cstdint>
#include <variant>
#include <vector>

#include "rtmp/bytes.hpp"
#include "rtmp/chunk.hpp"
#include "rtmp/detail/link.hpp"
#include "rtmp/test_bytes.hpp"

namespace velvane::testing {

// Decodes what a session wrote, as the peer would.
struct Tap {
  rtmp::ChunkReader reader;
  std::vector<rtmp::Message> messages;

  void take(const Bytes& b) {
    std::span<const std::byte> in(b);
    for (;;) {
      auto r = reader.read(in);
      ASSERT_TRUE(r) << rtmp::name(r.error());
      if (!*r) break;
      messages.push_back(std::move(**r));
    }
  }
  std::vector<rtmp::detail::Command> commands() const {
    std::vector<rtmp::detail::Command> out;
    for (const rtmp::Message& m : messages) {
      if (m.type == static_cast<std::uint8_t>(rtmp::MessageType::command)) {
        auto c = rtmp::detail::parse_command(m);
        EXPECT_TRUE(c);
        if (c) out.push_back(*c);
      }
    }
    return out;
  }
  std::vector<const rtmp::Message*> of_type(rtmp::MessageType t) const {
    std::vector<const rtmp::Message*> out;
    for (const rtmp::Message& m : messages) {
      if (m.type == static_cast<std::uint8_t>(t)) out.push_back(&m);
    }
    return out;
  }
};

/// The big-endian 32-bit number at `at`.
inline std::uint32_t be32(const rtmp::Payload& p, std::size_t at = 0) {
  auto b = rtmp::bytes_of(p);
  return (std::to_integer<std::uint32_t>(b[at]) << 24) | (std::to_integer<std::uint32_t>(b[at + 1]) << 16) |
         (std::to_integer<std::uint32_t>(b[at + 2]) << 8) | std::to_integer<std::uint32_t>(b[at + 3]);
}

/// The events of kind `T` among a session's results, in order.
template <class T, class Events>
std::vector<T> of_kind(const Events& events) {
  std::vector<T> out;
  for (const auto& e : events) {
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  }
  return out;
}

/// Takes everything `session` has to say: what it writes into `tap`, the rest into `events`.
template <class Session, class Events>
void drain(Session& session, Tap& tap, Events& events) {
  while (auto r = session.next()) {
    if (auto* out = std::get_if<rtmp::Outbound>(&*r)) {
      tap.take(out->packet.flatten());
    } else {
      events.push_back(std::move(*r));
    }
  }
}

}  // namespace velvane::testing
