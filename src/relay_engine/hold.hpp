#pragma once
/// The hold picture: what every leg sends while OBS is away. A still picture of our own
/// (the product mark and "Volvemos enseguida") with silence, encoded once per broadcast by
/// FFmpeg with the shape of OBS's stream (picture size, frame rate, sample rate, channels),
/// so each leg's pipeline carries it exactly as it carries OBS: a copy leg copies it, a
/// vertical leg scales it, the audio choices apply.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "relay_engine/frame.hpp"

namespace velvane::relay {

struct AudioShape {
  std::uint32_t rate = 48000;
  std::uint32_t channels = 2;
  bool operator==(const AudioShape&) const = default;
};

struct VideoShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Frames per second as a fraction (30000/1001 for 29.97), when the stream says.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> fps;
  bool operator==(const VideoShape&) const = default;
};

/// What the hold picture is made to: OBS's stream as its headers describe it.
struct StreamShape {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps_num = 30;
  std::uint32_t fps_den = 1;
  std::optional<AudioShape> audio;  // none: OBS sends no sound, nor does the hold
  bool operator==(const StreamShape&) const = default;
};

/// The picture size (and frame rate, when its timing information is there) of an AVC
/// sequence header frame (0x17 0x00 …, the decoder configuration record); nothing when it
/// is not one or its SPS cannot be read.
[[nodiscard]] std::optional<VideoShape> avc_shape(const Frame& header);

/// Sample rate and channel count of an AAC sequence header frame (0xAF 0x00 …, the
/// AudioSpecificConfig); nothing when it is not one.
[[nodiscard]] std::optional<AudioShape> aac_shape(const Frame& header);

/// The hold picture, yuv420p, `width` × `height` (odd sizes round the chroma planes up).
[[nodiscard]] std::vector<std::byte> hold_picture(std::uint32_t width, std::uint32_t height);

/// How many pictures one loop of the hold holds (two seconds) and how far apart its key
/// frames are (one second, rounded up).
[[nodiscard]] std::uint32_t hold_loop_pictures(const StreamShape& shape);
[[nodiscard]] std::uint32_t hold_key_interval(const StreamShape& shape);

/// FFmpeg's arguments: the raw picture on standard input, silence from lavfi, H.264 with a
/// key frame every second and no B-frames, AAC, one two-second loop as FLV on standard
/// output. `Code::input` for a shape with no picture size.
[[nodiscard]] Result<std::vector<std::string>> hold_arguments(const StreamShape& shape);

/// The encoded hold: headers, the pictures of one loop (a key frame first), and one frame
/// of encoded silence that repeats.
struct HoldClip {
  StreamShape shape;
  Frame video_header;
  std::vector<Frame> pictures;
  std::optional<Frame> audio_header;
  std::optional<Frame> silence;

  /// Where picture `k` (counted from the start of the hold, loops included) sits, in ms.
  [[nodiscard]] std::uint32_t picture_time(std::uint64_t k) const;
  /// Where audio frame `j` sits, in ms (1024 samples a frame).
  [[nodiscard]] std::uint32_t audio_time(std::uint64_t j) const;
};

/// Splits FFmpeg's FLV output into a clip; `Code::pipe` when a header or the first key
/// frame is missing.
[[nodiscard]] Result<HoldClip> clip_from(const StreamShape& shape, std::vector<Frame> frames);

/// Runs FFmpeg once (`ffmpeg`; empty: the one beside our executable) and returns the clip.
/// `Code::pipe` when FFmpeg cannot run or its output is not a clip. Cancellable: the child
/// is killed and reaped however it ends. Runs on the caller's executor.
Task<Result<HoldClip>> prepare_hold(StreamShape shape, std::filesystem::path ffmpeg = {});

}  // namespace velvane::relay
