#pragma once
// Shared by the RTMP fuzz targets: the first input byte steers the harness (how the rest
// is cut into feeds, which requests are accepted); the rest is what the peer sends.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velvane::rtmp::fuzz {

struct Input {
  std::uint8_t control = 0;
  std::span<const std::byte> bytes;
};

inline Input split_input(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  return Input{data[0], std::span<const std::byte>(reinterpret_cast<const std::byte*>(data) + 1, size - 1)};
}

// Cuts `bytes` into pieces whose sizes follow a small generator seeded by `control`,
// so the same input also explores different split points.
template <class F>
void for_each_piece(std::span<const std::byte> bytes, std::uint8_t control, F&& f) {
  std::uint32_t state = 0x9e3779b9u ^ control;
  while (!bytes.empty()) {
    state = state * 1664525u + 1013904223u;
    std::size_t n = bytes.size();
    if (control & 1) n = std::min<std::size_t>(n, 1 + (state >> 16) % 700);
    if (!f(bytes.first(n))) return;
    bytes = bytes.subspan(n);
  }
}

}  // namespace velvane::rtmp::fuzz
