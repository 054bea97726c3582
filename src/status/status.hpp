#pragma once
/// The status map: one JSON object, under one lock, into which every part of Velvane
/// writes what the window shows, and from which the window takes snapshots.
///
/// Keys are kept in sorted order (the JSON object type is an ordered map), which is also
/// the order a snapshot serialises them in. The lock is held only for a copy or one
/// update, never across an await.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

namespace velvane {

class StatusMap {
 public:
  /// Starts as {"armed": false, "obs": false, "ports": {}, "rtmp": false}.
  StatusMap();

  /// Stores `value` under `key`, replacing what was there.
  void set(std::string_view key, nlohmann::json value);

  /// A copy of the map plus "now" (the process clock) and "stalled": true when "input" is
  /// true, "videoAt" is an unsigned integer and now − videoAt (0 when videoAt is later) is
  /// more than 3500 ms.
  [[nodiscard]] nlohmann::json status() const;

  /// Writes one destination's entry under "ports": an "En directo" report on an entry
  /// already "En directo" keeps its other fields (the audio level); any other report
  /// replaces the whole entry. Sets "state", "rate", "lost" and "at" (the process clock).
  void report(unsigned index, std::string_view state, std::uint64_t rate, std::uint64_t lost);

  /// Runs `f(map)` under the lock, for writers that update several keys as one group.
  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(map_);
  }

 private:
  mutable std::mutex mutex_;
  nlohmann::json map_;
};

/// The "stalled" rule on a snapshot's values (exposed for tests and the page's twin).
[[nodiscard]] bool is_stalled(const nlohmann::json& snapshot, std::uint64_t now);

}  // namespace velvane
