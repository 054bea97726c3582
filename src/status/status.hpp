#pragma once
/// The status: the typed facts every part of Velvane reports, with one owner and one lock,
/// and the JSON snapshot the window reads, which is written from them on demand.
///
/// Every writer is one read-modify-write under the lock, so a rule that reads one fact to
/// write another (the end of a session, a level on a live entry) cannot interleave with
/// another writer. Decisions read the typed facts, never the snapshot. The lock is held
/// only for one update or one projection, never across an await.
///
/// The snapshot's keys come out in sorted order (the JSON object type is an ordered map),
/// which is also the order it serialises them in.
///
/// Every write bumps a version and wakes the threads waiting for a change (`wait_for`);
/// with nobody waiting a write costs one more increment and one test, no system call, since
/// the relay writes here on its hot path.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/code.hpp"
#include "status/labels.hpp"

namespace velvane {

/// The audio level a live destination shows.
struct PortLevel {
  float db = 0;
  std::uint64_t level_at = 0;  // when the meter measured it (process clock)
  std::uint64_t audio_at = 0;  // when the leg last sent audio (process clock)
};

/// What OBS last said about its stream output, when OBS control is connected.
struct ObsOutput {
  bool active = false;
  bool reconnecting = false;
  std::uint64_t at = 0;  // when it said so (process clock)
};

class StatusMap {
 public:
  /// Starts as {"armed": false, "obs": false, "ports": {}, "rtmp": false}.
  StatusMap() = default;

  /// The snapshot: every fact under its key, plus "now" (the process clock) and "stalled":
  /// true when "input" is true, "videoAt" is an unsigned integer and now − videoAt (0 when
  /// videoAt is later) is more than 3500 ms.
  [[nodiscard]] nlohmann::json status() const;

  /// How many writes the facts have seen (a write that finds nothing to change is none).
  [[nodiscard]] std::uint64_t version() const;
  /// Blocks until `holds(status())` or until `limit` passes, testing again after every
  /// write; whether it held. "now" and "stalled" move with the clock rather than with a
  /// write, so a wait on them alone sees them only at the next write.
  bool wait_for(const std::function<bool(const nlohmann::json&)>& holds,
                std::chrono::steady_clock::duration limit) const;

  // The facts decisions read.
  [[nodiscard]] bool rtmp() const;
  [[nodiscard]] bool input() const;
  [[nodiscard]] bool armed() const;
  [[nodiscard]] std::optional<std::string> fault() const;

  /// The local server listens ("rtmp" true).
  void listening();
  /// The local server is gone: "rtmp" false and "fault" `word`, together.
  void listener_broken(std::string_view word);
  /// A fault word the window shows ("fault").
  void set_fault(std::string_view word);
  /// The keyring is usable: no "keyring", and no "VAULT" fault, together.
  void keyring_usable();
  /// Start-up cannot use the keyring: "fault" "VAULT" and "keyring" `state`, together.
  void keyring_unusable(std::string_view state);
  /// Start-up opens the keyring again: the fault gone and "keyring" waiting, together.
  void keyring_retried();

  /// One mode byte per destination index, as the published plan holds them.
  using Modes = std::array<std::uint8_t, 8>;

  /// The relay is armed with the published plan's `modes` ("armed" and "modes" in one
  /// write, so the window never sees one beside the other's older value). Called under the
  /// go-live session's lock only, so they change together with the published plan.
  void arm(const Modes& modes);
  /// The relay is disarmed, the published modes all 0, no signal counts as lost any more
  /// and no hold is shown (same lock as `arm`).
  void disarm();

  /// Destination `index` has a record in the vault ("saved"). Records are only ever
  /// replaced, never deleted, so a flag once set stays set; a late start-up read that
  /// finds no record cannot undo a save made meanwhile. An index past the last is ignored.
  void record_saved(unsigned index);

  /// OBS's publish was accepted at `since`: input on, no signal lost, the input's
  /// statistics fresh (video "at" `since`, rate and frame rate unknown).
  void publish_started(std::uint64_t since);
  /// One window of input statistics (after `publish_started`); `video_at` when the window
  /// held a picture.
  void input_window(std::optional<std::uint64_t> video_at, double rate, double fps);
  /// The end of a publishing session, as one step: when OBS was publishing while the relay
  /// was armed, the signal counts as lost; then the input is off, every destination entry
  /// cleared and no hold shown.
  void end_session();
  /// OBS went away and the legs hold (from `since` to `until` at the latest, process
  /// clock): the signal counts as lost as at a session's end (when armed), the input is
  /// off, and the destination entries stay as the legs keep reporting them.
  void hold_started(std::uint64_t since, std::uint64_t until);
  /// Whether some destination's entry is "En directo".
  [[nodiscard]] bool any_live() const;
  /// What OBS reports about its output; none while OBS control is not connected.
  void obs_output(std::optional<ObsOutput> output);
  [[nodiscard]] std::optional<ObsOutput> obs_output() const;

  /// Writes one destination's entry under "ports": an "En directo" report on an entry
  /// already "En directo" keeps its level; any other report replaces the whole entry.
  /// Sets "state", "rate", "lost" and "at" (the process clock).
  void report(unsigned index, PortState state, std::uint64_t rate, std::uint64_t lost);
  /// The level of a destination whose entry is "En directo"; any other entry is left alone.
  void report_level(unsigned index, PortLevel level);
  /// The issue a destination shows under "issue<index>": a label, or none (null).
  void report_issue(unsigned index, std::optional<std::string_view> label);
  /// An attempt that ended: its issue and the entry's new state ("rate" and "lost" 0) in
  /// one write, so no snapshot shows the issue beside the state of the attempt before.
  void report_ended(unsigned index, std::string_view issue, PortState state);

  /// A value the window shows and nothing decides on: what OBS reports about itself
  /// ("obs", "cpu", "fps", "live", "lost", "rate", "reconnecting", "total", "transition").
  void show(std::string_view key, nlohmann::json value);
  /// Several such values in one write, so no snapshot shows some of them beside the
  /// others' older values or before they exist (what OBS reports in one monitor cycle).
  using Shown = std::pair<std::string_view, nlohmann::json>;
  void show(std::span<const Shown> values);

 private:
  struct Port {
    PortState state = PortState::paused;
    std::uint64_t rate = 0;
    std::uint64_t lost = 0;
    std::uint64_t at = 0;
    std::optional<PortLevel> level;
  };
  struct InputStats {
    std::uint64_t since = 0;
    std::uint64_t video_at = 0;
    std::optional<double> rate;  // null until the first window
    std::optional<double> fps;
  };

  /// Counts a write; called under the lock.
  void changed();
  // One destination entry's report; the lock is held.
  void set_port(unsigned index, PortState state, std::uint64_t rate, std::uint64_t lost,
                std::uint64_t at);

  mutable std::mutex mutex_;
  mutable std::condition_variable change_;
  mutable unsigned waiters_ = 0;
  std::uint64_t version_ = 0;
  bool rtmp_ = false;
  bool armed_ = false;
  Modes modes_{};
  std::array<bool, 8> saved_{};
  std::optional<bool> input_;        // absent until the first publishing session
  std::optional<bool> signal_lost_;  // absent until the first publish, stop or loss
  std::optional<std::string> fault_;
  std::optional<std::string> keyring_;
  std::optional<InputStats> input_stats_;
  struct Hold {
    std::uint64_t since = 0;
    std::uint64_t until = 0;
  };
  bool hold_shown_ = false;  // "hold" appears with the first publish
  std::optional<Hold> hold_;
  std::optional<ObsOutput> obs_output_;
  std::map<unsigned, Port> ports_;
  std::map<unsigned, std::optional<std::string>> issues_;
  nlohmann::json shown_ = nlohmann::json::object({{"obs", false}});
};

/// The completion handler of a task nobody awaits: one that ends by throwing leaves the
/// fault "STATE" for the window to show, rather than vanishing without a trace.
inline auto record_fault(StatusMap& state) {
  return [&state](std::exception_ptr e) {
    if (e) state.set_fault(word(Code::state));
  };
}

/// How long the input may go without video (and a live leg without a report, on the page)
/// before it counts as stalled.
inline constexpr std::uint64_t kStallMs = 3500;

/// The "stalled" rule on a snapshot's values (exposed for tests and the page's twin).
[[nodiscard]] bool is_stalled(const nlohmann::json& snapshot, std::uint64_t now);

}  // namespace velvane
