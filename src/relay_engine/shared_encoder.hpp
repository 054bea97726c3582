#pragma once
/// One FFmpeg pipeline shared by every leg that asks for the same picture and sound.
///
/// Legs of one session with the same mode value would run the same FFmpeg command line on
/// the same input: three vertical destinations would encode the same 1080 × 1920 picture
/// three times, at well over a core each. Instead the first leg of a mode starts the
/// pipeline (the usual command line, the fan-out's frames in) and the later ones attach to
/// it; each keeps its own publisher, connection, state, rate and back-off.
///
/// - What the encoder produces goes to every attached leg through a queue of the leg's own;
///   the encoder never waits for a leg. A leg whose queue is full (`kLegBacklog` outputs
///   behind) is cut off (its `follow` ends with `Code::pipe`, its attempt ends, it
///   reconnects), as a lagging fan-out subscriber is. A queue holds an output only until its
///   leg took it, so what the legs share is kept once and only as long as it is needed.
/// - A leg that attaches to a running encoder starts with the encoder's cached sequence
///   headers and its next key frame, its timestamps counted from that key frame, as a new
///   pipeline's would be. A leg present before the encoder produced anything gets its
///   output unchanged.
/// - The encoder ends when the last leg lets go of it; FFmpeg exiting ends it too, and then
///   the `follow` of every leg on it. An encoder that ended is never handed out again.
/// - FFmpeg's dropped-frame count reaches every leg, counted from the leg's attach.
/// - One level meter per encoder: its legs carry the same sound.
///
/// Everything here runs on the media executor, one handler at a time: the registry, the
/// encoders and the leases need no lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/async/asio.hpp"
#include "common/async/bounded.hpp"
#include "common/code.hpp"
#include "relay_engine/fanout.hpp"
#include "relay_engine/meter.hpp"
#include "relay_engine/pipeline.hpp"
#include "relay_engine/publish.hpp"

namespace velvane::relay {

/// Whether the program's legs share encoders (the build's VELVANE_SHARED_ENCODE option,
/// on unless turned off); `Core::share_encoders` starts with it.
#if defined(VELVANE_SHARED_ENCODE) && !VELVANE_SHARED_ENCODE
inline constexpr bool kShareEncoders = false;
#else
inline constexpr bool kShareEncoders = true;
#endif

/// Legs with this mode value share one pipeline: the vertical modes (re-encoded) and the
/// copy modes.
[[nodiscard]] bool shares_encoder(std::uint8_t mode) noexcept;

/// How many of an encoder's outputs a leg may be behind before it is cut off (about six
/// seconds of a 30 fps stream with its sound, like the fan-out).
inline constexpr std::size_t kLegBacklog = 512;

namespace detail {
struct Encoder;
struct Tap;
}

/// One leg's hold on a shared encoder; the encoder ends when the last lease is dropped.
/// Move-only; used by one coroutine at a time.
class EncoderLease {
 public:
  EncoderLease(EncoderLease&& other) noexcept;
  EncoderLease& operator=(EncoderLease&&) = delete;
  EncoderLease(const EncoderLease&) = delete;
  ~EncoderLease();

  /// The encoder's level pair (its one meter's), for the leg's status tick.
  [[nodiscard]] std::shared_ptr<LevelPair> level() const;

  /// Hands the encoder's output to `output` (waiting for room there) until the leg falls
  /// behind, the encoder ends or `output` closes; always ends with `Code::pipe`. Call once.
  /// Cancellable.
  Task<Code> follow(FrameSender output);

 private:
  friend class SharedEncoders;
  EncoderLease(std::shared_ptr<detail::Encoder> encoder, bool fresh);

  std::shared_ptr<detail::Encoder> encoder_;
  std::shared_ptr<detail::Tap> tap_;  // set by the encoder when it cut this leg off
  async::BoundedReceiver<PipelineOutput> output_;
  // Attached before the encoder produced anything: its output passes unchanged.
  bool fresh_;
  HeaderCopy headers_;     // the encoder's output headers at attach (when not fresh)
  std::uint32_t dropped_;  // FFmpeg's drop count at attach
};

/// The encoders of one set of legs (the workers of an ingest session), keyed by the
/// session's fan-out and the mode value.
class SharedEncoders {
 public:
  /// Attaches to the running encoder of (`headers`' session, `mode`), or starts one on
  /// `executor` from a fresh subscription of `bus` and the cached headers. A failed start
  /// (bad mode, FFmpeg missing) shows as the encoder's end. `leg` gives FFmpeg's path,
  /// the meter's limits and the status for a fault.
  [[nodiscard]] EncoderLease attach(asio::any_io_executor executor, std::uint8_t mode, const FrameBus& bus,
                                    const SharedHeaders& headers, const LegContext& leg);

  /// Encoders running now (ended ones not counted).
  [[nodiscard]] std::size_t running() const;

 private:
  std::vector<std::weak_ptr<detail::Encoder>> encoders_;
};

}  // namespace velvane::relay
