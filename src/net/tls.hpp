#pragma once
/// The TLS connection to a destination server, and the dial that opens it.
///
/// This header keeps Asio's SSL and socket headers out of its includers: the stream is an
/// opaque handle with coroutine reads and writes.

#include <boost/asio/buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "net/connect.hpp"

namespace velvane::net {

/// An open, verified TLS connection. Its I/O runs on the executor of the coroutine that
/// opened it: every read and write must be made from that executor (strand). At most one
/// read and one write in flight at a time (one of each at once is fine).
///
/// Cancelling a read or a write (for example by putting it in an `||` with a timer) is
/// terminal: afterwards the stream can only be dropped. Give a connection one long-lived
/// reader coroutine and select over what it delivers instead.
///
/// Dropping the stream closes the connection at once, without a TLS close_notify.
class TlsStream {
 public:
  struct Impl;
  /// No connection: every operation fails with `Code::tcp`.
  TlsStream() noexcept;
  explicit TlsStream(std::unique_ptr<Impl> impl) noexcept;
  TlsStream(TlsStream&&) noexcept;
  TlsStream& operator=(TlsStream&&) noexcept;
  ~TlsStream();

  /// Reads at least one byte into `into` (which must not be empty) and returns how many.
  /// `Code::eof` when the peer ended the connection (with or without a TLS close_notify),
  /// `Code::tls` for a TLS-level failure, `Code::tcp` for any other socket failure.
  [[nodiscard]] Task<Result<std::size_t>> read_some(std::span<std::byte> into);

  /// Writes all of `buffers`, in order, as one piece (as few TLS records as their size
  /// allows). Errors as `read_some`.
  [[nodiscard]] Task<Result<void>> write(std::span<const asio::const_buffer> buffers);
  [[nodiscard]] Task<Result<void>> write(std::span<const std::byte> bytes);

  /// Closes the connection now; operations in flight end with an error.
  void close() noexcept;

 private:
  std::unique_ptr<Impl> impl_;
};

/// Where and how long a dial goes: the port, the limit of the whole dial and the names
/// answered without the system resolver (none when null). `hosts` must outlive the dial.
struct Dial {
  std::uint16_t port = 443;
  std::chrono::steady_clock::duration limit = std::chrono::seconds(6);
  const HostMap* hosts = nullptr;
};

/// The transport seams of the program's connections to servers: the port every
/// destination server is reached on, the limit of one dial (resolution, TCP and the TLS
/// handshake together) and the names answered from here instead of the system resolver
/// (an empty list: the name does not resolve; none in the shipped program). The shipped
/// program uses the defaults; tests point them at loopback peers and shorten the limit.
struct Transport {
  std::uint16_t tls_port = 443;
  std::chrono::steady_clock::duration tls_limit = std::chrono::seconds(6);
  HostMap hosts;

  /// A dial to `tls_port` under `tls_limit` with `hosts`; valid while this lives.
  [[nodiscard]] Dial dial() const noexcept { return {.port = tls_port, .limit = tls_limit, .hosts = &hosts}; }
};

/// Opens a verified TLS stream to `host`, all under `dial.limit` (`Code::timeout` when it
/// runs out, dropping what was under way): `connect_tcp` to `dial.port`, then a TLS
/// handshake with server name indication and the certificate chain verified against the
/// system trust store (OpenSSL's default paths, so `SSL_CERT_FILE` is honoured) and its
/// name checked against `host` (`Code::tls` on any handshake failure).
///
/// Returns the open stream, on which nothing has been sent. Safe to run concurrently.
[[nodiscard]] Task<Result<TlsStream>> open_tls(Dial dial, std::string host);

}  // namespace velvane::net
