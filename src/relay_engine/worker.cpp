#include "relay_engine/worker.hpp"

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>

#include "common/async/timeout.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"

namespace velvane::relay {

using namespace asio::experimental::awaitable_operators;

std::string_view issue_label(const Result<void>& ended) {
  if (ended) return labels::check_server;
  switch (ended.error()) {
    case Code::timeout:
      return labels::no_video;
    case Code::reject:
      return labels::rejected;
    case Code::pipe:
      return labels::check_pipeline;
    default:
      return labels::check_server;
  }
}

namespace {

// Returns once the slot's byte in the plan is no longer `mode`; every publish in between is
// marked seen, so this never spins.
Task<void> mode_leaves(async::WatchReceiver<Modes>& plan, unsigned slot, std::uint8_t mode) {
  for (;;) {
    co_await plan.changed();
    if (plan.read()[slot] != mode) co_return;
  }
}

}  // namespace

Task<void> worker(unsigned slot, async::Watch<Modes>& plan, StatusMap& state, Attempt attempt,
                  WorkerLimits limits) {
  auto rx = plan.subscribe();
  std::uint32_t backoff = 1;
  for (;;) {
    auto mode = rx.read()[slot];
    if (mode == 0) {
      state.report(slot, PortState::paused, 0, 0);
      co_await rx.changed();
      continue;
    }

    auto started = std::chrono::steady_clock::now();
    state.report(slot, PortState::connecting, 0, 0);
    auto outcome = co_await (attempt(slot, mode) || mode_leaves(rx, slot, mode));
    if (outcome.index() == 1) {
      backoff = 1;  // a new mode starts afresh
      continue;
    }
    // The ingest session ended and is stopping this worker: the attempt ended because it
    // was cancelled (its pipeline stopped with it), not for a fault of the destination, so
    // it leaves no issue label behind for the next session to show.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return;
    }

    if (std::chrono::steady_clock::now() - started >= limits.steady_after) backoff = 1;
    state.report_ended(slot, issue_label(std::get<0>(outcome)), PortState::reconnecting);
    if (limits.on_backoff) limits.on_backoff(backoff);
    (void)co_await (async::sleep_for(limits.backoff_unit * backoff) || mode_leaves(rx, slot, mode));
    backoff = std::min(backoff * 2, limits.max_backoff_steps);
  }
}

}  // namespace velvane::relay
