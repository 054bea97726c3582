#pragma once
/// One destination worker: follows its slot's mode byte in the published plan, runs
/// connection attempts, shows the slot's state and issue labels in the status map, and
/// reconnects with exponential back-off.

#include <chrono>
#include <cstdint>
#include <functional>

#include "common/async/asio.hpp"
#include "common/async/watch.hpp"
#include "common/code.hpp"
#include "relay_engine/modes.hpp"
#include "status/status.hpp"

namespace velvane::relay {

struct WorkerLimits {
  /// One back-off step; waits are 1, 2, 4 … 32 steps.
  std::chrono::steady_clock::duration backoff_unit = std::chrono::seconds(1);
  std::uint32_t max_backoff_steps = 32;
  /// An attempt that stayed up this long restarts the back-off at one step.
  std::chrono::steady_clock::duration steady_after = std::chrono::seconds(31);
  /// Test hook: told the number of steps before each back-off wait.
  std::function<void(std::uint32_t steps)> on_backoff;
};

/// One connection attempt for `(slot, mode)`: ends with an error word, or with nothing
/// when the destination closed the connection. Cancelled (dropped) when the mode changes.
using Attempt = std::function<Task<Result<void>>(unsigned slot, std::uint8_t mode)>;

/// The issue label for the way an attempt ended.
[[nodiscard]] std::string_view issue_label(const Result<void>& ended);

/// Runs until cancelled (the ingest session that started it ends).
Task<void> worker(unsigned slot, async::Watch<Modes>& plan, StatusMap& state, Attempt attempt,
                  WorkerLimits limits = {});

}  // namespace velvane::relay
