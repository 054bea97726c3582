#pragma once
/// The single command handler of the window: it matches a command name exactly
/// (case-sensitive), decodes the named arguments, runs the command (at once for `status`,
/// `portal` and `retry`, as a task on the runtime for the rest) and answers exactly once.

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "main/core.hpp"
#include "main/plan.hpp"

namespace velvane {

/// One answer to one call.
struct Answer {
  enum class Kind {
    ok,               // value: the JSON result (null for commands that return nothing)
    error,            // value: the error word as a JSON string
    invalid_args,     // value: the argument-error text (names the command and the key)
    unknown_command,  // value: the unknown-command text
  };
  Kind kind = Kind::ok;
  nlohmann::json value;

  static Answer ok(nlohmann::json v = nullptr) { return {Kind::ok, std::move(v)}; }
  static Answer error(Code c) { return {Kind::error, std::string(word(c))}; }
  static Answer invalid(std::string text) { return {Kind::invalid_args, std::move(text)}; }
  template <class T>
  static Answer from(const Result<T>& r) {
    if (!r) return error(r.error());
    if constexpr (std::is_void_v<T>) {
      return ok();
    } else {
      return ok(nlohmann::json(*r));
    }
  }
};

/// Called exactly once per call: on the calling thread for synchronous commands (before
/// `dispatch` returns), on a runtime thread for the others. The window shell hops back to
/// its own thread itself.
using Reply = std::function<void(Answer)>;

/// Runs an asynchronous command on `executor` and answers its call exactly once: with the
/// command's answer, or "STATE" when the command ends by throwing.
void answer_when_done(asio::any_io_executor executor, Task<Answer> command, Reply reply);

class Dispatcher {
 public:
  explicit Dispatcher(Core& core) : core_(core) {}

  /// Never blocks on network work; never throws on any JSON the page can send.
  void dispatch(std::string_view name, nlohmann::json args, Reply reply);

 private:
  Core& core_;
};

// The commands themselves. A synchronous command answers at once; an asynchronous one
// decodes its arguments inside its task.
Answer status_command(Core& core, const nlohmann::json& args);
Answer portal_command(Core& core, const nlohmann::json& args);
/// `retry`: runs start-up's vault step again after the keyring could not be used (the
/// keyring's own prompt may then be shown). "STALE" when there is nothing to retry.
Answer retry_command(Core& core, const nlohmann::json& args);
Task<Answer> configure_command(Core& core, nlohmann::json args);
/// `configure` with index 8: OBS's WebSocket password, exactly as typed and not blank.
Task<Answer> configure_obs(Core& core, std::string password);
/// `obs_track`: the audio track OBS streams (1 to 6), after setting it unless `track` is 0.
Task<Answer> obs_track_command(Core& core, nlohmann::json args);
Task<Answer> plan_command(Core& core, nlohmann::json args);
/// The plan's shipped peers: the destination check over the vault and the TLS test, and
/// OBS's stream command over the WebSocket. `core` must outlive them.
[[nodiscard]] PlanPeers shipped_plan_peers(Core& core);
/// The end of the program's run while armed: the broadcast ends as a "stop" ends it (OBS's
/// output stopped when the plan started it), with the shipped peers. Blocks the calling
/// thread (not a runtime thread) up to `limit`, and no longer: a stalled OBS must not keep
/// the program from ending. Returns at once when not armed.
void end_broadcast(Core& core, std::chrono::milliseconds limit);
/// `oauth`: sign-in to Google (i 0) or Facebook (i 1) and the stream discovery after it.
Task<Answer> oauth_command(Core& core, nlohmann::json args);
/// `yt_select`: stores the stream of the chosen YouTube broadcast.
Task<Answer> yt_select_command(Core& core, nlohmann::json args);
/// `probe_all`: one text per destination.
Task<Answer> probe_all_command(Core& core, nlohmann::json args);

}  // namespace velvane
