#pragma once
/// The RTMP handshake (C0/C1/C2 and S0/S1/S2, 1536-byte packets) in the client or the
/// server role, without I/O: the caller writes what `start` and `feed` return and feeds
/// what it reads. This is the plain handshake: our C1 and S1 carry a zero version, which
/// FFmpeg, librtmp (OBS), nginx-rtmp and the large platforms' ingest servers all accept
/// without a digest. The peer's C2/S2 echo is not checked, as those peers do not check
/// ours either.
///
/// Not thread-safe; one object serves one connection. The caller owns the time limit.

#include <array>
#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "rtmp/bytes.hpp"
#include "rtmp/error.hpp"

namespace velvane::rtmp {

enum class Role : std::uint8_t { client, server };

/// Size of C1, C2, S1 and S2.
inline constexpr std::size_t kHandshakePacketSize = 1536;
/// Random bytes of our C1 or S1 (after the 4-byte time and the 4-byte zero version).
inline constexpr std::size_t kHandshakeRandomSize = 1528;

class Handshake {
 public:
  /// Bytes to write; the handshake needs more input.
  struct InProgress {
    Packet out;
  };
  /// The handshake is done: write `out` (may be empty), then hand `leftover` (bytes the
  /// peer sent past the handshake, e.g. its first chunks) to the session.
  struct Completed {
    Packet out;
    std::vector<std::byte> leftover;
  };
  using Step = std::variant<InProgress, Completed, Error>;

  /// A handshake in `role` whose C1 or S1 carries `random` (passed in so tests are
  /// deterministic; use a secure source in production).
  Handshake(Role role, std::span<const std::byte, kHandshakeRandomSize> random);

  /// The first bytes to write: C0+C1 for a client, nothing for a server (it answers C0+C1).
  [[nodiscard]] Packet start();

  /// Feeds bytes read from the peer, in any split. Returns what to write next, or an
  /// error: `Error::bad_version` (C0/S0 is not 3), `Error::handshake_done` (fed after
  /// completion), `Error::state` (client fed before `start`). An error is final.
  [[nodiscard]] Step feed(std::span<const std::byte> bytes);

  /// True once `feed` has returned `Completed`.
  [[nodiscard]] bool completed() const noexcept { return stage_ == Stage::done; }

 private:
  enum class Stage : std::uint8_t { idle, first, second, done, failed };

  Step fail(Error e);

  Role role_;
  Stage stage_;
  std::array<std::byte, kHandshakePacketSize> own_{};  // our C1 or S1
  std::vector<std::byte> buf_;                           // peer bytes of the current stage
};

}  // namespace velvane::rtmp
