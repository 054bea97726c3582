#include "main/plan.hpp"

#include <algorithm>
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

}  // namespace

Task<Result<void>> plan(Core& core, const PlanPeers& peers, Modes modes, std::string action,
                        bool single, std::optional<std::uint32_t> hold_seconds) {
  if (action == "stop") co_return co_await stop(core, peers);
  if (hold_seconds && *hold_seconds > kMaxHoldSeconds) co_return fail(Code::input);

  // 1. The request itself, before anything else is touched.
  if (std::any_of(modes.begin(), modes.end(), [](auto m) { return m > kMaxMode; })) {
    co_return fail(Code::input);
  }
  auto switched_on = std::count_if(modes.begin(), modes.end(), [](auto m) { return m != 0; });
  if (single && switched_on != 1) co_return fail(Code::input);

  // 2–3. The action must fit the session.
  const bool start = action == "start";
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(core.SESSION.mutex);
    const auto& s = core.SESSION.value;
    const bool armed = core.STATE.armed();
    bool fits = start ? !armed : (action == "update" && armed && s.single == single);
    if (!fits) co_return fail(Code::stale);
    generation = s.generation;
  }

  // 4. One change at a time; a second one is refused, not queued.
  auto change = core.CHANGE.try_lock();
  if (!change) co_return fail(Code::stale);

  // 5. A start needs something to send and a local server to receive OBS.
  if (start) {
    if (switched_on == 0) co_return fail(Code::input);
    if (!core.STATE.rtmp()) co_return fail(Code::input);
  }

  // 6. Check every destination this change switches on.
  auto published = core.PLAN.get();
  std::vector<unsigned> to_check;
  for (unsigned i = 0; i < kDestinations; ++i) {
    if (modes[i] != 0 && (start || modes[i] != published[i])) to_check.push_back(i);
  }
  if (auto checked = co_await check_all(peers, to_check); !checked) co_return checked;

  // 7. A stop may have run meanwhile.
  {
    std::lock_guard lock(core.SESSION.mutex);
    if (core.SESSION.value.generation != generation) co_return fail(Code::stale);
  }

  // 8. Start OBS's output unless OBS already publishes to us.
  bool started_obs = false;
  if (start) {
    if (!core.STATE.input()) {
      auto started = co_await peers.obs_command("StartStream");
      if (!started) co_return started;
      started_obs = true;
    }
  }

  // 9–10. Commit, unless a stop raced us; then undo what this call started.
  {
    std::unique_lock lock(core.SESSION.mutex);
    auto& s = core.SESSION.value;
    if (s.generation == generation) {
      ++s.generation;
      s.single = single;
      s.obs_started = s.obs_started || started_obs;
      if (start) core.HOLD.store(std::int64_t{hold_seconds.value_or(kDefaultHoldSeconds)} * 1000);
      core.PLAN.publish(modes);
      core.STATE.arm(modes);
      co_return Result<void>{};
    }
  }
  if (started_obs) {
    auto stopped = co_await peers.obs_command("StopStream");
    if (!stopped) co_return fail(Code::check_obs);
  }
  co_return fail(Code::stale);
}

}  // namespace velvane
