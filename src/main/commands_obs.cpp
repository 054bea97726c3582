// The window commands that reach OBS: `configure` for index 8 and `obs_track`.

#include <string>

#include "main/args.hpp"
#include "main/commands.hpp"
#include "obs_client/operations.hpp"

namespace velvane {

Task<Answer> configure_obs(Core& core, std::string password) {
  // The local server must listen (else "INPUT") before the 7 s limit starts; both are
  // the operation's own rules.
  co_return Answer::from(co_await obs_client::configure(core.obs_context(), std::move(password)));
}

Task<Answer> obs_track_command(Core& core, nlohmann::json args) {
  Args a("obs_track", args);
  auto track = a.byte("track");
  if (!track) co_return Answer::invalid(track.error());
  auto in_effect = co_await obs_client::obs_track(core.obs_context(), *track);
  if (!in_effect) co_return Answer::error(in_effect.error());
  co_return Answer::ok(static_cast<unsigned>(*in_effect));
}

}  // namespace velvane
