#include "rtmp/handshake.hpp"

#include <algorithm>

namespace velvane::rtmp {

namespace {
constexpr std::byte kVersion{3};
}

Handshake::Handshake(Role role, std::span<const std::byte, kHandshakeRandomSize> random)
    : role_(role), stage_(role == Role::server ? Stage::first : Stage::idle) {
  // Bytes 0-3: time, 4-7: version. Zero time (we own no clock) and zero version select
  // the plain handshake on every peer we talk to.
  std::copy(random.begin(), random.end(), own_.begin() + 8);
}

Packet Handshake::start() {
  Packet p;
  if (role_ == Role::client && stage_ == Stage::idle) {
    p.append_copy(std::span<const std::byte>(&kVersion, 1));
    p.append_copy(own_);
    stage_ = Stage::first;
  }
  return p;
}

Handshake::Step Handshake::fail(Error e) {
  stage_ = Stage::failed;
  buf_.clear();
  return e;
}

Handshake::Step Handshake::feed(std::span<const std::byte> bytes) {
  if (stage_ == Stage::done) return Error::handshake_done;
  if (stage_ == Stage::failed) return Error::state;
  if (stage_ == Stage::idle) return fail(Error::state);

  Packet out;
  for (;;) {
    // First stage: the peer's version byte and its C1/S1; second stage: its C2/S2.
    const std::size_t need = stage_ == Stage::first ? 1 + kHandshakePacketSize : kHandshakePacketSize;
    const std::size_t take = std::min(need - buf_.size(), bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
    bytes = bytes.subspan(take);
    if (stage_ == Stage::first && !buf_.empty() && buf_[0] != kVersion) return fail(Error::bad_version);
    if (buf_.size() < need) return InProgress{std::move(out)};

    if (stage_ == Stage::first) {
      const auto peer = std::span<const std::byte>(buf_).subspan(1);
      if (role_ == Role::server) {
        // S0, S1 and S2 together: S2 echoes C1 byte for byte, which librtmp compares.
        out.append_copy(std::span<const std::byte>(&kVersion, 1));
        out.append_copy(own_);
        out.append_copy(peer);
      } else {
        // C2 echoes S1. It goes out now rather than after S2 so that a server that waits
        // for C2 before sending S2 cannot deadlock us.
        out.append_copy(peer);
      }
      stage_ = Stage::second;
      buf_.clear();
      continue;
    }

    stage_ = Stage::done;
    buf_.clear();
    buf_.shrink_to_fit();
    return Completed{std::move(out), std::vector<std::byte>(bytes.begin(), bytes.end())};
  }
}

}  // namespace velvane::rtmp
