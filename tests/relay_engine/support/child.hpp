#pragma once
// Test support: run real programs (ffmpeg, ffprobe) as children by PID.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velvane::test {

class Child {
 public:
  /// Starts `argv` with stdin from /dev/null and stdout/stderr to `log` (or /dev/null).
  explicit Child(std::vector<std::string> argv, const std::filesystem::path& log = "/dev/null");
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child(const Child&) = delete;
  ~Child();  // SIGKILL and reap when still running

  /// Exit status once it ended within `limit` (−signal when killed by one), else nothing.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

/// Runs `argv` to completion and returns its standard output (empty on failure).
std::string run_capture(const std::vector<std::string>& argv);

/// Path of a program on PATH, or nothing.
std::optional<std::filesystem::path> find_program(const std::string& name);

/// A fresh temporary directory removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

/// A short H.264 + stereo AAC FLV clip (left 440 Hz, right 1000 Hz), made once per process
/// with ffmpeg: `seconds` long, `width`x`height`, 30 fps, key frame every 30 frames.
std::filesystem::path test_clip(int seconds = 3, int width = 320, int height = 240);

}  // namespace velvane::test
