#pragma once
/// One connection attempt of one destination: RTMPS to its server, RTMP handshake,
/// connect and publish, then the destination's FFmpeg pipeline and audio meter, every frame
/// the pipeline produces written to the destination, and the destination's status entry
/// kept current. The attempt ends with the word the worker turns into a label.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "status/status.hpp"
#include "net/tls.hpp"
#include "relay_engine/fanout.hpp"
#include "vault/vault.hpp"

namespace velvane::relay {

class SharedEncoders;

struct LegLimits {
  std::chrono::steady_clock::duration handshake = std::chrono::seconds(8);
  std::chrono::steady_clock::duration write = std::chrono::seconds(8);
  /// No video written, or no event at all, for this long ends the attempt ("TIMEOUT").
  std::chrono::steady_clock::duration no_video = std::chrono::seconds(16);
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(100);
  /// A level meter that ended is started again with the next audio frame, but only after
  /// this pause, doubled for every failure in a row up to `meter_retry_max`; a meter that
  /// ran for `meter_steady` counts as well again.
  std::chrono::steady_clock::duration meter_retry = std::chrono::seconds(1);
  std::chrono::steady_clock::duration meter_retry_max = std::chrono::seconds(32);
  std::chrono::steady_clock::duration meter_steady = std::chrono::seconds(31);
};

/// What every attempt of every destination shares.
struct LegContext {
  StatusMap& state;
  vault::Vault& vault;
  /// The port, limit and names every destination server is dialled with.
  const net::Transport& net;
  /// FFmpeg for the pipeline and the meter; empty: the one beside our executable.
  std::filesystem::path ffmpeg;
  LegLimits limits;
  /// The encoders that legs of one mode share (shared_encoder.hpp); null: every leg runs
  /// its own pipeline and meter.
  std::shared_ptr<SharedEncoders> encoders;
};

/// `publish(slot, mode)`: load the record, check its URL, open TLS (the server test's
/// 6 s limit), then `forward`. Ends with an error word, or with nothing when the
/// destination closed the connection:
/// the record's word ("ID", "EMPTY", "VAULT"), "URL", "TCP", "TLS", "TIMEOUT" (TLS not up
/// in time, no video for 16 s, no event for 16 s), "REJECT" (connect refused), "RTMP"
/// (publish refused or a broken session), "PIPE" (the pipeline ended), "STALL" (the RTMP
/// handshake not answered or a write not taken within their limits), "EOF"/"TCP"/"TLS"
/// (the connection failed).
/// Cancellable: dropping it closes the connection and stops the pipeline and the meter.
Task<Result<void>> publish(const LegContext& leg, unsigned slot, std::uint8_t mode,
                           const FrameBus& bus, const SharedHeaders& headers);

}  // namespace velvane::relay
