#pragma once
/// The go-live plan: start, update and stop the relay. A start or update checks every
/// destination it switches on, starts OBS's output when OBS is not yet publishing to the
/// local server, and publishes the modes the destination workers follow; a stop clears
/// them and stops OBS's output when the plan had started it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "main/core.hpp"
#include "relay_engine/modes.hpp"

namespace velvane {

/// What the plan asks of the outside world; the shipped ones are built by
/// `shipped_plan_peers` (main/commands.hpp), tests pass fakes.
struct PlanPeers {
  /// Destination check of index `i`: load the record, check its URL, open and drop a TLS
  /// connection under 6 s. Errors: the record's, "URL", "TCP", "TLS", "TIMEOUT".
  std::function<Task<Result<void>>(unsigned i)> check;
  /// OBS's stream command, "StartStream" or "StopStream" (7 s limit of its own).
  std::function<Task<Result<void>>(std::string_view name)> obs_command;
};

/// The hold limit when a start names none: five minutes.
inline constexpr std::uint32_t kDefaultHoldSeconds = 300;
inline constexpr std::uint32_t kMaxHoldSeconds = 1800;

/// `action` is "start", "update" or "stop"; anything else is "STALE". `hold_seconds`: how
/// long a start lets the legs hold while OBS is away (0 to 1800, else "INPUT"; none: 300);
/// an update keeps the limit of its start.
/// Errors: "INPUT", "STALE", "CHECK_OBS", the destination checks' words and OBS's words.
/// Never leaves the session, the published plan and `armed` disagreeing.
Task<Result<void>> plan(Core& core, const PlanPeers& peers, Modes modes, std::string action,
                        bool single, std::optional<std::uint32_t> hold_seconds = std::nullopt);

}  // namespace velvane
