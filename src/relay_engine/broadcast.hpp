#pragma once
/// The broadcast: the fan-out and the eight destination workers, alive from OBS's publish
/// for as long as the broadcast lasts rather than for one ingest session. In front of the
/// fan-out sit its sources on one rising timeline: OBS's frames while OBS publishes, the
/// hold picture while it is away (armed, a leg live, within the plan's hold limit).
/// Not armed, or with no hold allowed, a broadcast ends with its OBS session as a session
/// always did. Everything here runs on the media executor, one handler at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "common/async/asio.hpp"
#include "common/async/notifier.hpp"
#include "common/async/watch.hpp"
#include "relay_engine/fanout.hpp"
#include "relay_engine/frame.hpp"
#include "relay_engine/hold.hpp"
#include "relay_engine/modes.hpp"
#include "relay_engine/timeline.hpp"
#include "status/status.hpp"

namespace velvane::relay {

/// Starts the worker of one destination slot for the broadcast that owns `bus`; runs until
/// cancelled when the broadcast ends.
using StartWorker = std::function<Task<void>(unsigned slot, FrameBus bus, SharedHeaders headers)>;

struct HoldConfig {
  /// The longest hold the published plan allows; zero: none (a drop ends the legs at once,
  /// as without a hold). Read on the media thread: must be thread-safe.
  std::function<std::chrono::milliseconds()> limit;
  /// Every plan change wakes a hold; a stop (the relay disarmed) ends it at once.
  const async::Watch<Modes>* plan = nullptr;
  /// FFmpeg for the hold picture; empty: the one beside our executable.
  std::filesystem::path ffmpeg;
  /// How often a hold looks again at what OBS reports about its output.
  std::chrono::steady_clock::duration obs_check = std::chrono::milliseconds(250);
};

class Broadcast;

/// Where the listener keeps the broadcast that lives across its sessions (at most one).
struct BroadcastSlot {
  std::shared_ptr<Broadcast> current;
};

/// One OBS session's place in a broadcast.
struct SourceHandle {
  std::shared_ptr<Broadcast> broadcast;
  Timeline::Source source = 0;
};

/// OBS's publish was accepted: the session joins the broadcast that holds (OBS back; the
/// switch comes with its first key frame), or starts a new one with its eight workers.
/// Writes the publish's status (`publish_started`).
[[nodiscard]] SourceHandle join(const std::shared_ptr<BroadcastSlot>& slot, StatusMap& state,
                                const StartWorker& start_worker, const HoldConfig& config,
                                asio::any_io_executor media);

/// One frame of the session's source.
void offer(SourceHandle& handle, Frame frame);

/// The session ended. Either the broadcast holds (armed, a leg live, a hold allowed), or it
/// ends: its workers are stopped before this returns and the end-of-session status is
/// written, as when sessions owned their legs.
Task<void> leave(std::shared_ptr<BroadcastSlot> slot, SourceHandle handle, StatusMap& state);

}  // namespace velvane::relay
