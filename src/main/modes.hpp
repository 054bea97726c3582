#pragma once
/// Plan modes: one byte per destination index 0 to 7. 0 is off; 1 to 10 are on, with
/// video form ((value − 1) mod 2) + 1 (1 horizontal copy, 2 vertical 1080 × 1920) and
/// audio choice (value − 1) div 2 (0 unchanged, 1 mono mix, 2 left, 3 right, 4 none).

#include <array>
#include <cstdint>

namespace velvane {

inline constexpr std::size_t kDestinations = 8;
using Modes = std::array<std::uint8_t, kDestinations>;

inline constexpr std::uint8_t kMaxMode = 10;

}  // namespace velvane
