#include <future>
#include <memory>
#include <algorithm>

#include "main/args.hpp"
#include "main/commands.hpp"
#include "main/plan.hpp"
#include "obs_client/operations.hpp"
#include "platforms/catalogue.hpp"
#include "platforms/tls.hpp"

namespace velvane {

namespace {

// Named coroutines, not capturing lambdas: a lambda's captures live in the lambda object,
// which may be gone while the coroutine it started is still suspended.
Task<Result<void>> check_destination(Core& core, unsigned i) {
  auto record = co_await platforms::fetch(core.vault, i);
  if (!record) co_return fail(record.error());
  // The server test ("URL" first, then its own 6 s limit); the connection is dropped unused.
  auto server = co_await platforms::tls(core.net, record->url);
  if (!server) co_return fail(server.error());
  co_return Result<void>{};
}

Task<void> stop_for_exit(Core& core) {
  auto peers = shipped_plan_peers(core);
  (void)co_await plan(core, peers, Modes{}, "stop", false);
}

}  // namespace

void end_broadcast(Core& core, std::chrono::milliseconds limit) {
  if (!core.STATE.armed()) return;
  // Shared with the task, which may outlive this wait.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  asio::co_spawn(asio::make_strand(core.executor), stop_for_exit(core),
                 [done](std::exception_ptr) { done->set_value(); });
  ended.wait_for(limit);
}

PlanPeers shipped_plan_peers(Core& core) {
  PlanPeers peers;
  peers.check = [&core](unsigned i) { return check_destination(core, i); };
  peers.obs_command = [&core](std::string_view name) {
    return obs_client::command(core.obs_context(), std::string(name));
  };
  return peers;
}

Task<Answer> plan_command(Core& core, nlohmann::json args) {
  Args a("plan", args);
  auto modes = a.modes("modes");
  if (!modes) co_return Answer::invalid(modes.error());
  auto action = a.text("action");
  if (!action) co_return Answer::invalid(action.error());
  auto single = a.boolean("single");
  if (!single) co_return Answer::invalid(single.error());
  // Optional: the hold limit in seconds; a value out of range is the plan's "INPUT".
  std::optional<std::uint32_t> hold;
  if (args.is_object() && args.contains("hold") && !args["hold"].is_null()) {
    auto seconds = a.unsigned_integer("hold");
    if (!seconds) co_return Answer::invalid(seconds.error());
    hold = static_cast<std::uint32_t>(std::min<std::uint64_t>(*seconds, kMaxHoldSeconds + 1));
  }
  // The peers hold only a reference to `core`; they live as long as this call.
  auto peers = shipped_plan_peers(core);
  co_return Answer::from(co_await plan(core, peers, *modes, std::move(*action), *single, hold));
}

}  // namespace velvane
