#pragma once
/// The local RTMP ingest: binds 127.0.0.1:1935, serves one publishing session at a time,
/// turns the published stream into frames on a `FrameBus`, keeps the input statistics in
/// the status map, and hands the session to its broadcast (which starts the eight destination
/// workers, and may hold them while OBS is away).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "status/status.hpp"
#include "relay_engine/broadcast.hpp"
#include "relay_engine/fanout.hpp"

namespace velvane::relay {

struct IngestConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 1935;
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(6);
  std::chrono::steady_clock::duration read_limit = std::chrono::seconds(12);
  std::size_t read_size = 32768;
  /// From accept until the client asks to publish with the local key: the handshake's
  /// 6 s plus room for connect and publish, which OBS sends at once after it.
  std::chrono::steady_clock::duration publish_limit = std::chrono::seconds(10);
  /// From accept until the client's first bytes (an encoder sends its handshake at once).
  std::chrono::steady_clock::duration first_bytes_limit = std::chrono::seconds(2);
  /// Places for connections that have not yet asked to publish with the key, served side
  /// by side (each costs one descriptor and about 40 KiB). The listener keeps accepting;
  /// when they are full, a new connection takes the place of the least advanced one (the
  /// oldest of those), so a crowd that came first cannot keep the encoder out.
  std::size_t unpublished = 32;
  /// The first pause after an accept error that passes (out of descriptors or memory, a
  /// connection aborted in the backlog); each further one doubles, up to the last.
  std::chrono::steady_clock::duration accept_pause = std::chrono::milliseconds(50);
  std::chrono::steady_clock::duration accept_pause_max = std::chrono::seconds(1);
  /// Told the bound port once listening (tests bind port 0).
  std::function<void(std::uint16_t)> on_listening;
  /// Told every failed accept, before it is handled (tests).
  std::function<void(const boost::system::error_code&)> on_accept_error;
  /// Whether and how long the legs hold while OBS is away; no limit set: never.
  HoldConfig hold;
};

/// Binds and serves forever. A failed bind sets "fault" to "1935" and returns. Accept
/// errors that pass (descriptors, buffers or memory short for a moment, a connection
/// aborted before it was taken) pause briefly and accept again; any other sets "rtmp"
/// false and "fault" "1935" and returns, leaving a running session to its end.
/// `key` is the local stream key a publish must present. A connection silent for
/// `first_bytes_limit`, or that has not asked to publish with the key within
/// `publish_limit` of its accept, is closed; up to `unpublished` such connections are
/// served side by side, a newer one taking the place of the least advanced (handshake not
/// begun, not finished, connected; the oldest first), and one that asks to publish while
/// another session publishes waits, unanswered, until that session ends. Every connection, and the
/// workers of its session, run on `media`, which must run one handler at a time: the
/// program's one-thread media context (not a strand of it: an executor that wraps a strand
/// is copied to the heap at every handler), or in a test a strand of a thread pool.
Task<void> listen(StatusMap& state, std::string key, StartWorker start_worker,
                  asio::any_io_executor media, IngestConfig config = {});

/// Whether an accept error passes: out of descriptors (process or system), buffers or
/// memory, a connection aborted or failed in the backlog, an interrupted or would-block
/// call. Every other error means the listener itself is broken.
[[nodiscard]] bool accept_error_passes(const boost::system::error_code& ec) noexcept;

/// What happens after every publishing session: when OBS was publishing while the relay was armed,
/// the signal counts as lost; then the input is off and every destination entry cleared.
void end_of_session(StatusMap& state);

}  // namespace velvane::relay
