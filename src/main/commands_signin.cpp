// The window commands of the platforms' accounts and the destination probes: `oauth`,
// `yt_select` and `probe_all`.

#include <string>

#include "main/args.hpp"
#include "main/commands.hpp"
#include "platforms/catalogue.hpp"
#include "platforms/discovery.hpp"
#include "platforms/oauth.hpp"
#include "platforms/probe.hpp"

namespace velvane {

Task<Answer> oauth_command(Core& core, nlohmann::json args) {
  Args a("oauth", args);
  auto i = a.unsigned_integer("i");
  if (!i) co_return Answer::invalid(i.error());
  auto client = a.text("client");
  if (!client) co_return Answer::invalid(client.error());
  auto secret = a.text("secret");
  if (!secret) co_return Answer::invalid(secret.error());
  args.clear();  // the secret's only copy from here on is the sign-in's own
  auto record = co_await platforms::sign_in({core.vault, core.net, core.GOOGLE, &core.SIGNINS}, *i,
                                            std::move(*client), std::move(*secret));
  // A ready account is one whose stream the sign-in found and saved as the record.
  if (record && record->is_object()) {
    auto ready = record->find("ready");
    if (ready != record->end() && *ready == true) core.STATE.record_saved(static_cast<unsigned>(*i));
  }
  co_return Answer::from(std::move(record));
}

Task<Answer> yt_select_command(Core& core, nlohmann::json args) {
  Args a("yt_select", args);
  auto video = a.text("video");
  if (!video) co_return Answer::invalid(video.error());

  auto token = core.GOOGLE.get();
  if (!token) co_return Answer::error(Code::auth);
  auto choice = co_await platforms::yt_choose(core.net, std::move(*token), std::move(*video));
  if (!choice) co_return Answer::error(choice.error());

  // Destinations are not changed under a start or update, nor while the relay is live.
  auto change = core.CHANGE.try_lock();
  if (!change) co_return Answer::error(Code::stale);
  {
    std::lock_guard lock(core.SESSION.mutex);
    if (core.STATE.armed()) co_return Answer::error(Code::stale);
  }
  auto stored = platforms::encode({std::move(choice->server), std::move(choice->key)});
  if (!stored) co_return Answer::error(stored.error());
  if (auto saved = co_await core.vault.async_save(std::string(platforms::kPlatforms[0].name),
                                                  std::move(*stored));
      !saved) {
    co_return Answer::error(saved.error());
  }
  core.STATE.record_saved(0);
  co_return Answer::ok(std::move(choice->event));
}

Task<Answer> probe_all_command(Core& core, nlohmann::json) {
  auto texts = co_await platforms::probe_all({core.vault, core.net, core.GOOGLE});
  co_return Answer::ok(nlohmann::json(std::move(texts)));
}

}  // namespace velvane
