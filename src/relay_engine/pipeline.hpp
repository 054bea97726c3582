#pragma once
/// One destination's FFmpeg pipeline: the fan-out's frames go to an FFmpeg child as FLV
/// on its standard input; FFmpeg's FLV output comes back as frames on the destination's
/// frame channel, together with FFmpeg's dropped-frame counts (`Dropped`).
///
/// FFmpeg either copies both codecs or re-encodes, as the destination's mode value says:
/// video form ((mode − 1) mod 2) + 1 (1 horizontal copy, 2 vertical 1080 × 1920 H.264)
/// and audio choice (mode − 1) div 2 (0 unchanged, 1 mono mix, 2 left, 3 right, 4 none).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/async/asio.hpp"
#include "common/async/bounded.hpp"
#include "common/code.hpp"
#include "relay_engine/fanout.hpp"
#include "relay_engine/frame.hpp"

namespace velvane::relay {

/// FFmpeg's count of the frames it has dropped so far, as its progress reports it.
struct Dropped {
  std::uint32_t frames = 0;
};

/// What the pipeline hands on: its output's frames and the drop counts, in order.
using PipelineOutput = std::variant<Frame, Dropped>;

/// The destination frame channel: the pipeline sends (waiting for room, so a slow
/// destination throttles FFmpeg and never the ingest), the publisher receives. Both the
/// pipeline's reader and its progress activity send on it.
inline constexpr std::size_t kFrameChannelCapacity = 64;
using FrameSender = async::BoundedSender<PipelineOutput>;
using FrameReceiver = async::BoundedReceiver<PipelineOutput>;

/// A fresh destination frame channel (one per connection attempt).
[[nodiscard]] inline std::pair<FrameSender, FrameReceiver> make_frame_channel() {
  return async::make_bounded<PipelineOutput>(kFrameChannelCapacity);
}

/// "ffmpeg" ("ffmpeg.exe" on Windows) in the directory of the running executable.
/// Fails with `Code::state` when that directory cannot be determined.
[[nodiscard]] Result<std::filesystem::path> default_ffmpeg();

/// FFmpeg's arguments (without the program name) for a mode value 1 to 10; `Code::input`
/// for any other value.
[[nodiscard]] Result<std::vector<std::string>> ffmpeg_arguments(std::uint8_t mode);

/// Which input frames reach FFmpeg, and with which timestamp. FFmpeg must start on a
/// decodable picture, so nothing but codec sequence headers (at 0) passes until the first
/// AVC key frame; from there every timestamp counts from that key frame. A late frame from
/// before it belongs to what the leg never showed and is dropped. Within one kind the
/// timestamps rise strictly: a frame on or behind the last one of its kind (a source that
/// repeats a time, say where it loops a file) is written 1 ms after it, since FFmpeg copies
/// such a time as it is and a destination may reject the stream for it.
class StartGate {
 public:
  /// The timestamp to write `frame` with, or nothing when it is dropped.
  [[nodiscard]] std::optional<std::uint32_t> admit(const Frame& frame) noexcept;
  [[nodiscard]] bool started() const noexcept { return last_[1].has_value(); }

 private:
  std::uint32_t base_ = 0;
  // The last time written per kind (audio, video); a video time once the first key frame
  // started the stream.
  std::array<std::optional<std::uint32_t>, 2> last_{};
};

/// The dropped-frame count of a progress line "drop_frames=N" (N an unsigned 32-bit
/// decimal, white space around it and one leading '+' allowed); nothing for any other line.
[[nodiscard]] std::optional<std::uint32_t> parse_drop_frames(std::string_view line) noexcept;

/// Runs the pipeline for `mode` until one of its four activities ends, and returns that
/// activity's word; it never succeeds:
/// - writer (headers, then the subscription → FFmpeg's stdin): `Code::pipe` when the
///   subscription lags or closes, or FFmpeg's stdin fails;
/// - reader (FFmpeg's stdout → `output`): `Code::eof` on end of stream or a cut tag,
///   `Code::pipe` when `output` is closed;
/// - progress (FFmpeg's stderr → `Dropped` counts on `output`): `Code::eof` at its end,
///   `Code::pipe` when `output` is closed;
/// - child watch: `Code::exit` when FFmpeg exits.
/// Fails at once, before any frame is read, with `Code::input` for a bad mode, or with
/// `Code::pipe` when FFmpeg cannot be started (no executable directory, missing or
/// unrunnable file): this layer only needs to tell that the pipeline ended.
/// `ffmpeg` is the executable to run; empty means `default_ffmpeg()` (tests pass another).
/// Cancellable: cancelled, it ends promptly (by operation_aborted or with a word that means
/// nothing then); however it ends, FFmpeg is killed and reaped before it returns.
/// Runs on the caller's executor (the one media thread); needs no locks.
Task<Code> process(std::uint8_t mode, FrameSubscription subscription, HeaderCopy headers,
                   FrameSender output, std::filesystem::path ffmpeg = {});

}  // namespace velvane::relay
