#pragma once
// OBS Studio as a test peer: Debian's obs-studio 29 (WebSocket server built in) under a
// private Xvfb, with its own session bus, software GL, a throw-away HOME and a profile
// and scene collection written for the test: a 640x360 colour canvas and two looping
// tones, 440 Hz on audio track 1 only and 1000 Hz on track 2 only, so a test can hear
// which track OBS streams. Start-up downloads go to a closed loopback proxy port.
// Every process is stopped by its PID.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "obs_client/session.hpp"

namespace velvane::testing {

inline constexpr double kTrack1Hz = 440;
inline constexpr double kTrack2Hz = 1000;

class ObsStudio {
 public:
  struct Options {
    std::string password = "velvane-test-pw";
    bool auth = true;
    /// Profiles besides "P" (the one OBS starts with).
    bool second_profile = true;
    /// The WebSocket port; 0: a free one.
    std::uint16_t port = 0;
  };

  explicit ObsStudio(Options options);
  ObsStudio() : ObsStudio(Options{}) {}
  ~ObsStudio();
  ObsStudio(const ObsStudio&) = delete;
  ObsStudio& operator=(const ObsStudio&) = delete;

  /// Whether OBS (and its X server) could be started and answered on its port.
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] obs_client::Endpoint endpoint() const { return {"127.0.0.1", port_}; }
  [[nodiscard]] const std::string& password() const { return options_.password; }
  [[nodiscard]] pid_t pid() const { return obs_pid_; }

  /// Stops OBS (SIGINT, then SIGKILL after 15 s) and waits for it.
  void stop();
  /// Starts OBS again on the same configuration; true once it accepts connections.
  bool start();
  /// Rewrites the WebSocket settings (OBS must be stopped).
  void set_auth(bool auth);

  /// Why it is not ready, for a skip message.
  [[nodiscard]] const std::string& problem() const { return problem_; }
  [[nodiscard]] std::filesystem::path log() const { return dir_ / "obs.log"; }

 private:
  void write_config();

  Options options_;
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
  pid_t obs_pid_ = -1;
  std::string display_;
  std::string bus_address_;
  bool ready_ = false;
  std::string problem_;
};

/// The dominant frequency of 16-bit mono PCM at 48 kHz, by counting sign changes after
/// the first half second.
double dominant_hz(const std::string& pcm);

}  // namespace velvane::testing
