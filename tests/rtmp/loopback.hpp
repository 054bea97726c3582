#pragma once
// Test-only helpers for running our sessions against real programs on loopback:
// blocking POSIX sockets with time limits and a minimal FLV reader (the children and
// directories such a test needs are in support/process.hpp). Nothing here is part of the
// library.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtmp/bytes.hpp"
#include "rtmp/handshake.hpp"

namespace velvane::testing {

/// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  [[nodiscard]] int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

/// A TCP listener on 127.0.0.1 with a port the system chose.
class Listener {
 public:
  Listener();
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The next connection, or an empty Fd after `limit`.
  [[nodiscard]] Fd accept(std::chrono::milliseconds limit);

 private:
  Fd fd_;
  std::uint16_t port_ = 0;
};

/// A connection to 127.0.0.1:`port`, or an empty Fd.
[[nodiscard]] Fd connect_loopback(std::uint16_t port);

/// Reads what is available, waiting up to `limit`: the byte count, 0 at end of stream,
/// -1 on timeout or error.
[[nodiscard]] long read_some(const Fd& fd, std::span<std::byte> buf, std::chrono::milliseconds limit);

/// Writes every byte of `packet` with gather writes; false on error.
[[nodiscard]] bool write_packet(const Fd& fd, const rtmp::Packet& packet);

/// Runs the handshake in `role` over `fd`; the bytes past it, or nothing on failure.
[[nodiscard]] std::optional<std::vector<std::byte>> handshake(const Fd& fd, rtmp::Role role, std::chrono::milliseconds limit);

[[nodiscard]] std::string read_text(const std::filesystem::path& p);

/// One FLV tag: type 8 (audio), 9 (video) or 18 (script), timestamp, body.
struct FlvTag {
  std::uint8_t type = 0;
  std::uint32_t timestamp = 0;
  rtmp::Payload body;
};

/// The tags of an FLV file, or nothing if it is not one.
[[nodiscard]] std::optional<std::vector<FlvTag>> read_flv(const std::filesystem::path& p);

}  // namespace velvane::testing

