#pragma once
/// One rising timeline for a broadcast whose source changes (OBS, the hold picture, OBS
/// again). Every leg's pipeline reads one unbroken stream, so a change of source must look
/// to it like a change of stream parameters, never like a new stream: the new source takes
/// over at its first AVC key frame, announced by its own sequence headers, at a time just
/// after the last frame of the source before it; from there its timestamps are shifted by
/// that one amount. Sans-IO: frames in, frames out, no clock.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "relay_engine/frame.hpp"

namespace velvane::relay {

/// `key` (an AVC key frame) with the SPS and PPS of `avc_header` (an AVC sequence header)
/// written in front of its NAL units, in the header's NAL length size; nothing when either
/// cannot be read. A receiver that drops sequence headers after the first (some servers and
/// recorders do) still decodes a new source's pictures with that source's parameter sets.
[[nodiscard]] std::optional<Payload> with_parameter_sets(const Frame& key, const Frame& avc_header);

class Timeline {
 public:
  using Source = std::uint64_t;

  /// The stream's picture rate, `fps_num` / `fps_den` pictures a second: the next source's
  /// key frame is placed on the picture grid of the stream so far, a whole number of
  /// pictures after its last picture. A switch off that grid would leave every later picture
  /// between two slots of a receiver that counts in pictures (one that transcodes to a
  /// constant rate), which then shows some twice and drops others.
  explicit Timeline(std::uint32_t fps_num = 30, std::uint32_t fps_den = 1) { set_frame_rate(fps_num, fps_den); }

  /// `source` is to take over at its first key frame. The first source of a timeline
  /// takes over at once and passes unchanged (timestamps, order, everything), as a stream
  /// with a single source always did. A source named while another is still waiting
  /// replaces that one.
  void begin(Source source);
  /// A waiting source that went away before its key frame; the current one goes on.
  void abandon(Source source);

  /// The frames to send for `frame` of `source`, in order: none (a frame of a source that
  /// is not current, or of a waiting source before its key frame), the frame itself, or,
  /// at a switch, the new source's sequence headers (audio, then video) and its key frame.
  /// Once sources have changed, every key frame also carries its source's SPS and PPS
  /// in band (`with_parameter_sets`).
  [[nodiscard]] std::vector<Frame> offer(Source source, Frame frame);

  [[nodiscard]] std::optional<Source> current() const noexcept { return current_; }
  [[nodiscard]] std::optional<Source> waiting() const noexcept { return waiting_; }
  void set_frame_rate(std::uint32_t fps_num, std::uint32_t fps_den) noexcept {
    if (fps_num == 0 || fps_den == 0) return;
    fps_num_ = fps_num;
    fps_den_ = fps_den;
  }

 private:
  [[nodiscard]] std::vector<Frame> take_over(Frame key);
  [[nodiscard]] std::optional<Frame> place(Frame frame);
  void note_shown(const Frame& frame);

  [[nodiscard]] std::uint32_t switch_time() const;

  std::uint32_t fps_num_ = 30;
  std::uint32_t fps_den_ = 1;
  std::optional<Source> current_;
  std::optional<Source> waiting_;
  std::array<std::optional<Frame>, 2> waiting_headers_;  // audio, video
  bool switched_ = false;       // some source took over from another: shift and clamp
  std::int64_t shift_ = 0;      // out = in + shift for the current source
  std::uint32_t switch_at_ = 0; // where the current source began on the timeline
  std::array<std::optional<std::uint32_t>, 2> last_out_;  // per kind: audio, video
  std::optional<Frame> current_avc_;  // the current source's last AVC sequence header
  // The latest picture time shown so far (timestamp plus composition offset): with
  // B-frames a picture decoded earlier may be shown after the last one decoded.
  std::optional<std::uint32_t> last_shown_;
};

}  // namespace velvane::relay
