#include "main/plan.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/async/parallel.hpp"
#include "status/keys.hpp"

namespace velvane {

namespace {

constexpr Modes kAllOff{};

Task<Result<void>> stop(Core& core, const PlanPeers& peers) {
  bool obs_was_started = false;
  {
    std::lock_guard lock(core.SESSION.mutex);
    auto& s = core.SESSION.value;
    ++s.generation;
    obs_was_started = s.obs_started;
    s.obs_started = false;
    core.HOLD.store(0);
    core.PLAN.publish(kAllOff);
    core.STATE.disarm();
  }
  if (!obs_was_started) co_return Result<void>{};
  // Waits for a start or update in progress; the relay itself is already stopped.
  auto change = co_await core.CHANGE.lock();
  auto stopped = co_await peers.obs_command("StopStream");
  if (!stopped) co_return fail(Code::check_obs);
  co_return Result<void>{};
}

// Runs the checks of `indexes` at the same time; the first failure abandons the rest
// (their connections are dropped) and is the result. A check that ends abnormally did not
// pass: it fails as "STATE".
Task<Result<void>> check_all(const PlanPeers& peers, const std::vector<unsigned>& indexes) {
  std::vector<Task<Result<void>>> ops;
  ops.reserve(indexes.size());
  for (auto i : indexes) ops.push_back(peers.check(i));
  auto checked = co_await async::run_all(std::move(ops), async::Until::first_failure);
  if (checked.first_failure) co_return checked.results[*checked.first_failure];
  co_return Result<void>{};
}

// The request itself, before anything else is touched: every mode known, exactly one
// switched on for a single-destination session. The number switched on.
Result<std::size_t> switched_on_count(const Modes& modes, bool single) {
  if (std::any_of(modes.begin(), modes.end(), [](auto m) { return m > kMaxMode; })) {
    return fail(Code::input);
  }
  const auto count =
      static_cast<std::size_t>(std::count_if(modes.begin(), modes.end(), [](auto m) { return m != 0; }));
  if (single && count != 1) return fail(Code::input);
  return count;
}

// The action must fit the session: a start while not armed, an update of an armed session
// of the same shape. The session's generation, to tell later whether a stop ran meanwhile.
Result<std::uint64_t> fitting_generation(Core& core, bool start, std::string_view action, bool single) {
  std::lock_guard lock(core.SESSION.mutex);
  const auto& s = core.SESSION.value;
  const bool armed = core.STATE.armed();
  const bool fits = start ? !armed : (action == "update" && armed && s.single == single);
  if (!fits) return fail(Code::stale);
  return s.generation;
}

// A start needs something to send and a local server to receive OBS.
Result<void> ready_to_start(Core& core, std::size_t switched_on) {
  if (switched_on == 0) return fail(Code::input);
  if (!core.STATE.rtmp()) return fail(Code::input);
  return {};
}

// The destinations this change switches on: all of a start's, an update's changed ones.
std::vector<unsigned> switched_on_now(const Modes& published, const Modes& modes, bool start) {
  std::vector<unsigned> indexes;
  for (unsigned i = 0; i < kDestinations; ++i) {
    if (modes[i] != 0 && (start || modes[i] != published[i])) indexes.push_back(i);
  }
  return indexes;
}

bool stopped_since(Core& core, std::uint64_t generation) {
  std::lock_guard lock(core.SESSION.mutex);
  return core.SESSION.value.generation != generation;
}

// Starts OBS's output unless OBS already publishes to us; true when this call started it.
Task<Result<bool>> start_obs_output(Core& core, const PlanPeers& peers) {
  if (core.STATE.input()) co_return false;
  auto started = co_await peers.obs_command("StartStream");
  if (!started) co_return fail(started.error());
  co_return true;
}

// Publishes the change unless a stop ran since `generation`; false when one did.
bool commit(Core& core, std::uint64_t generation, const Modes& modes, bool single, bool started_obs,
            std::optional<std::int64_t> hold_ms) {
  std::lock_guard lock(core.SESSION.mutex);
  auto& s = core.SESSION.value;
  if (s.generation != generation) return false;
  ++s.generation;
  s.single = single;
  s.obs_started = s.obs_started || started_obs;
  if (hold_ms) core.HOLD.store(*hold_ms);
  core.PLAN.publish(modes);
  core.STATE.arm(modes);
  return true;
}

// A stop raced the change: what this call started is undone, and the change is "STALE".
Task<Result<void>> undo(const PlanPeers& peers, bool started_obs) {
  if (started_obs) {
    auto stopped = co_await peers.obs_command("StopStream");
    if (!stopped) co_return fail(Code::check_obs);
  }
  co_return fail(Code::stale);
}

}  // namespace

Task<Result<void>> plan(Core& core, const PlanPeers& peers, Modes modes, std::string action,
                        bool single, std::optional<std::uint32_t> hold_seconds) {
  if (action == "stop") co_return co_await stop(core, peers);
  if (hold_seconds && *hold_seconds > kMaxHoldSeconds) co_return fail(Code::input);
  const auto switched_on = switched_on_count(modes, single);
  if (!switched_on) co_return fail(switched_on.error());
  const bool start = action == "start";
  const auto generation = fitting_generation(core, start, action, single);
  if (!generation) co_return fail(generation.error());

  // One change at a time; a second one is refused, not queued.
  auto change = core.CHANGE.try_lock();
  if (!change) co_return fail(Code::stale);

  if (start) {
    if (auto ready = ready_to_start(core, *switched_on); !ready) co_return ready;
  }
  const auto to_check = switched_on_now(core.PLAN.get(), modes, start);
  if (auto checked = co_await check_all(peers, to_check); !checked) co_return checked;
  if (stopped_since(core, *generation)) co_return fail(Code::stale);

  bool started_obs = false;
  if (start) {
    auto started = co_await start_obs_output(core, peers);
    if (!started) co_return fail(started.error());
    started_obs = *started;
  }
  std::optional<std::int64_t> hold_ms;
  if (start) hold_ms = std::int64_t{hold_seconds.value_or(kDefaultHoldSeconds)} * 1000;
  if (commit(core, *generation, modes, single, started_obs, hold_ms)) co_return Result<void>{};
  co_return co_await undo(peers, started_obs);
}

}  // namespace velvane
