#pragma once
/// The audio level meter of one live destination: the audio frames published to it are
/// decoded by a second FFmpeg child into 16-bit stereo PCM at 48 kHz, and the peak of
/// every 100 ms block becomes the destination's level in dBFS.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/async/asio.hpp"
#include "common/async/bounded.hpp"
#include "common/code.hpp"
#include "relay_engine/frame.hpp"

namespace velvane::relay {

/// The floor of the level scale; also the level before anything was measured.
inline constexpr float kSilenceDb = -96.0f;

/// One measurement: when (process clock, `clock_ms`) and how loud.
struct Level {
  std::uint64_t at_ms = 0;
  float db = kSilenceDb;
  friend bool operator==(const Level&, const Level&) = default;
};

/// The level pair shared by the meter (writes once per block) and the publisher (reads on
/// its 100 ms tick). No lock: both run on the one media thread. Starts at (0, −96).
class LevelPair {
 public:
  void store(Level level) { level_ = level; }
  [[nodiscard]] Level load() const { return level_; }

 private:
  Level level_;
};

/// The meter's input: the publisher offers each published audio frame with
/// `sender.try_send(frame)`, which never waits; a full channel (`TrySend::full`) loses the
/// frame and the stream to the destination is unaffected.
inline constexpr std::size_t kMeterChannelCapacity = 60;
using MeterSender = async::BoundedSender<Frame>;
using MeterReceiver = async::BoundedReceiver<Frame>;

/// A fresh meter channel (one per connection attempt).
[[nodiscard]] inline std::pair<MeterSender, MeterReceiver> make_meter_channel() {
  return async::make_bounded<Frame>(kMeterChannelCapacity);
}

/// 100 ms of s16le stereo at 48 kHz: 4 800 sample pairs.
inline constexpr std::size_t kPcmBlockBytes = 19'200;

/// The meter's FFmpeg arguments (without the program name). `one_channel`: the audio
/// holds one channel (legs with the mono mix, left only or right only), which is copied
/// into both output channels at full level rather than upmixed at -3 dB.
[[nodiscard]] std::vector<std::string> meter_arguments(bool one_channel = false);

/// The peak of a block of signed 16-bit little-endian samples (all channels together) in
/// dBFS: 20·log10(peak / 32768) in 32-bit float, floored at −96 (so silence is −96 and
/// −32768 is 0). A trailing odd byte is ignored.
[[nodiscard]] float peak_db(std::span<const std::byte> block) noexcept;

/// Feeds the frames of `input` to an FFmpeg decoder as an audio-only FLV stream
/// (timestamps as received; about 100 ms of sound per write, what is left at the end of
/// input included) and stores the level of every 100 ms block in `level`.
/// Ends with success once `input` is closed and FFmpeg has finished; otherwise with the
/// first failure: `Code::pipe` when FFmpeg cannot be started or its stdin fails,
/// `Code::eof` when its output ends while input still flows. `ffmpeg` empty means
/// `default_ffmpeg()`; `one_channel` as for `meter_arguments`. Cancellable, like
/// `process`; FFmpeg is killed and reaped however the task ends, and the level keeps its
/// last value. Runs on the caller's executor.
Task<Result<void>> decode_audio(MeterReceiver input, std::shared_ptr<LevelPair> level,
                                std::filesystem::path ffmpeg = {}, bool one_channel = false);

}  // namespace velvane::relay
