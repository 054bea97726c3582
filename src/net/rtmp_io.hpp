#pragma once
/// Driving the sans-IO RTMP library over a stream (plain TCP or TLS): gather writes of
/// outbound packets and the handshake routine shared by the ingest (server role) and the
/// destination publisher (client role). The caller owns every time limit.

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/container/small_vector.hpp>
#include <variant>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "net/tls.hpp"
#include "os/random.hpp"
#include "rtmp/handshake.hpp"

namespace velvane::net {

/// The word for an I/O error on an RTMP stream: "EOF" when the peer closed it.
[[nodiscard]] inline Code io_code(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe) {
    return Code::eof;
  }
  return Code::tcp;
}

// The two kinds of stream RTMP runs on: plain TCP (the ingest) and TLS (destinations).
inline Task<Result<std::size_t>> read_some(asio::ip::tcp::socket& s, std::span<std::byte> into) {
  auto [ec, n] = co_await s.async_read_some(asio::buffer(into.data(), into.size()), use_tuple);
  if (ec) co_return fail(io_code(ec));
  co_return n;
}
inline Task<Result<void>> write_all(asio::ip::tcp::socket& s, std::span<const asio::const_buffer> buffers) {
  auto [ec, n] = co_await asio::async_write(s, buffers, use_tuple);
  if (ec) co_return fail(io_code(ec));
  co_return Result<void>{};
}
inline Task<Result<std::size_t>> read_some(TlsStream& s, std::span<std::byte> into) {
  return s.read_some(into);
}
inline Task<Result<void>> write_all(TlsStream& s, std::span<const asio::const_buffer> buffers) {
  return s.write(buffers);
}

/// Writes every byte of `packet` in one gather write (the payload slices are not copied).
template <class Stream>
Task<Result<void>> write_packet(Stream& stream, const rtmp::Packet& packet) {
  // A picture of up to 16 chunks fits without an allocation.
  boost::container::small_vector<asio::const_buffer, 32> buffers;
  packet.for_each_buffer([&](std::span<const std::byte> b) { buffers.emplace_back(b.data(), b.size()); });
  co_return co_await write_all(stream, std::span<const asio::const_buffer>(buffers.data(), buffers.size()));
}

/// Performs the handshake in `role` and returns the bytes the peer sent past it.
/// Errors: "EOF" when the peer closes during the handshake, "TCP" for other I/O errors,
/// "RTMP" for a malformed handshake (or no random bytes for our C1/S1).
template <class Stream>
Task<Result<std::vector<std::byte>>> handshake(Stream& stream, rtmp::Role role) {
  std::array<std::byte, rtmp::kHandshakeRandomSize> random{};
  if (!os::random_bytes(random)) co_return fail(Code::rtmp);
  rtmp::Handshake hs(role, random);
  if (auto first = hs.start(); !first.empty()) {
    if (auto w = co_await write_packet(stream, first); !w) co_return fail(w.error());
  }
  std::vector<std::byte> buf(8192);
  for (;;) {
    auto n = co_await read_some(stream, buf);
    if (!n) co_return fail(n.error());
    auto step = hs.feed(std::span<const std::byte>(buf.data(), *n));
    if (std::holds_alternative<rtmp::Error>(step)) co_return fail(Code::rtmp);
    if (auto* more = std::get_if<rtmp::Handshake::InProgress>(&step)) {
      if (auto w = co_await write_packet(stream, more->out); !w) co_return fail(w.error());
      continue;
    }
    auto& done = std::get<rtmp::Handshake::Completed>(step);
    if (!done.out.empty()) {
      if (auto w = co_await write_packet(stream, done.out); !w) co_return fail(w.error());
    }
    co_return std::move(done.leftover);
  }
}

}  // namespace velvane::net
