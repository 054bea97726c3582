#pragma once
/// The OBS monitor: one endless task that keeps a session to OBS and, about once a
/// second, copies OBS's statistics into the status map ("obs", "cpu", "reconnecting",
/// "total", "fps", "live", "lost", "rate").

#include <chrono>
#include <cstdint>
#include <optional>

#include "common/async/asio.hpp"
#include "obs_client/operations.hpp"

namespace velvane::obs_client {

/// The bitrate memory of one connection: the previous `outputBytes` and when it was read.
class RateMeter {
 public:
  /// Records a sample and returns the rate since the previous one, or nothing on the
  /// first sample. A counter that went down (OBS restarted its output) gives 0.
  std::optional<std::uint64_t> sample(std::uint64_t bytes, std::chrono::steady_clock::time_point now);

 private:
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> previous_;
};

/// Runs for ever: connect under `limits.monitor_connect` (retry every
/// `limits.monitor_retry` while that fails, with "obs" false), then one cycle of GetStats
/// and GetStreamStatus under `limits.monitor_cycle` every `limits.monitor_interval`.
/// A failed or late cycle drops the session, sets "obs" false and reconnects. Other keys
/// keep their last values when OBS goes away. Started once, detached; holds no lock
/// across an await. Only cancellation (which throws) ends it.
Task<void> monitor(Context context);

}  // namespace velvane::obs_client
