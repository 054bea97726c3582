#pragma once
/// The fan-out of one OBS session: `FrameBus`, a broadcast channel of 512 frames from the
/// ingest to every live destination, and `SequenceHeaders`, the last audio and video codec
/// sequence headers for destinations that go live after the stream started.

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "common/async/broadcast.hpp"
#include "relay_engine/frame.hpp"

namespace velvane::relay {

inline constexpr std::size_t kFrameBusCapacity = 512;

using FrameBus = async::Sender<Frame>;
using FrameSubscription = async::Receiver<Frame>;

[[nodiscard]] inline FrameBus make_frame_bus() { return FrameBus(kFrameBusCapacity); }

/// The copied headers handed to a pipeline: (audio, video), each possibly absent.
struct HeaderCopy {
  std::optional<Frame> audio;
  std::optional<Frame> video;
};

/// A pair of optional frames (slot 0 audio, slot 1 video), shared by reference count
/// between the ingest and its workers. No lock: the ingest and every worker run on the one
/// media thread, the only thread that touches it.
class SequenceHeaders {
 public:
  /// Caches `frame` when it is a sequence header (payload ≥ 2 bytes, byte 1 == 0) of kind
  /// audio or video; anything else leaves the cache unchanged.
  void update(const Frame& frame) {
    if (!frame.is_sequence_header()) return;
    if (frame.kind != Kind::audio && frame.kind != Kind::video) return;
    slots_[wire(frame.kind) - wire(Kind::audio)] = frame;
  }

  [[nodiscard]] HeaderCopy copy() const { return {slots_[0], slots_[1]}; }

 private:
  std::array<std::optional<Frame>, 2> slots_;
};

using SharedHeaders = std::shared_ptr<SequenceHeaders>;

/// What a destination takes at publish acceptance: a fresh subscription, then (in that
/// order, so no header can fall between the two) the copies of both cached headers.
struct LiveStart {
  FrameSubscription subscription;
  HeaderCopy headers;
};

[[nodiscard]] inline LiveStart start_live(const FrameBus& bus, const SequenceHeaders& headers) {
  auto subscription = bus.subscribe();
  auto copies = headers.copy();
  return {std::move(subscription), std::move(copies)};
}

}  // namespace velvane::relay
