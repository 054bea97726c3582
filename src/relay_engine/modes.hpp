#pragma once
/// Plan modes: one byte per destination index 0 to 7. 0 is off; 1 to 10 are on, with
/// video form ((value − 1) mod 2) + 1 (1 horizontal copy, 2 vertical 1080 × 1920) and
/// audio choice (value − 1) div 2 (0 unchanged, 1 mono mix, 2 left, 3 right, 4 none).

#include <array>
#include <cstdint>
#include <optional>

namespace velvane {

inline constexpr std::size_t kDestinations = 8;
using Modes = std::array<std::uint8_t, kDestinations>;

inline constexpr std::uint8_t kMaxMode = 10;

/// What one leg's audio becomes.
enum class AudioChoice : std::uint8_t { unchanged, mono_mix, left, right, none };

/// One mode value taken apart.
struct DecodedMode {
  bool vertical = false;  // re-encoded to 1080 × 1920; otherwise the video is copied
  AudioChoice audio = AudioChoice::unchanged;

  /// The audio is one channel (mono mix, left only or right only).
  [[nodiscard]] constexpr bool one_channel() const noexcept {
    return audio == AudioChoice::mono_mix || audio == AudioChoice::left ||
           audio == AudioChoice::right;
  }
  [[nodiscard]] constexpr bool has_audio() const noexcept { return audio != AudioChoice::none; }
};

/// The one decoding of a mode value; nothing for 0 (off) or a value above `kMaxMode`.
[[nodiscard]] constexpr std::optional<DecodedMode> decode_mode(std::uint8_t mode) noexcept {
  if (mode < 1 || mode > kMaxMode) return std::nullopt;
  const unsigned v = mode - 1u;
  return DecodedMode{v % 2 == 1, static_cast<AudioChoice>(v / 2)};
}

}  // namespace velvane
