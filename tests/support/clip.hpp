#pragma once
// A short clip made with FFmpeg, for tests that publish a real stream.

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "support/process.hpp"

namespace velvane::testing {

/// A short H.264 + stereo AAC FLV clip (left 440 Hz, right 1000 Hz), made once per process
/// with ffmpeg: `seconds` long, `width`x`height`, 30 fps, key frame every 30 frames.
inline std::filesystem::path test_clip(int seconds = 3, int width = 320, int height = 240) {
  static std::mutex mutex;
  static std::map<std::array<int, 3>, std::filesystem::path> made;
  static TempDir dir;
  std::lock_guard lock(mutex);
  const std::array<int, 3> key{seconds, width, height};
  if (auto it = made.find(key); it != made.end()) return it->second;
  const auto size = std::to_string(width) + "x" + std::to_string(height);
  auto out = dir.path() / ("clip-" + std::to_string(seconds) + "-" + size + ".flv");
  Child c({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
           "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-f", "lavfi", "-i",
           "sine=frequency=1000:sample_rate=48000", "-filter_complex", "[1][2]amerge=inputs=2[a]", "-map", "0:v",
           "-map", "[a]", "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-g", "30",
           "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-f", "flv", out.string()});
  if (c.wait(std::chrono::minutes(2)) != 0) throw std::runtime_error("cannot make the test clip");
  made[key] = out;
  return out;
}

}  // namespace velvane::testing
