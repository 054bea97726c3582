#include "main/commands.hpp"

#include <array>
#include <string>

#include "main/supervisor.hpp"

namespace velvane {

namespace {

using SyncCommand = Answer (*)(Core&, const nlohmann::json&);
using AsyncCommand = Task<Answer> (*)(Core&, nlohmann::json);

struct Entry {
  std::string_view name;
  SyncCommand sync = nullptr;
  AsyncCommand async = nullptr;
};

// Every command the window can call. Names are compared exactly.
const std::array kCommands{
    Entry{"status", &status_command, nullptr},
    Entry{"portal", &portal_command, nullptr},
    Entry{"retry", &retry_command, nullptr},
    Entry{"configure", nullptr, &configure_command},
    Entry{"plan", nullptr, &plan_command},
    Entry{"obs_track", nullptr, &obs_track_command},
    Entry{"oauth", nullptr, &oauth_command},
    Entry{"yt_select", nullptr, &yt_select_command},
    Entry{"probe_all", nullptr, &probe_all_command},
};

}  // namespace

Answer status_command(Core& core, const nlohmann::json&) { return Answer::ok(core.STATE.status()); }

Answer retry_command(Core& core, const nlohmann::json&) {
  // Answers at once: the step runs detached and the window follows it in the status.
  return retry_start(core) ? Answer::ok() : Answer::error(Code::stale);
}

void answer_when_done(asio::any_io_executor executor, Task<Answer> command, Reply reply) {
  // The task owns the command and the reply; one that ends abnormally still answers, with
  // the fault's word, so the page never waits forever on a call.
  asio::co_spawn(std::move(executor), std::move(command),
                 [reply = std::move(reply)](std::exception_ptr error, Answer answer) {
                   reply(error ? Answer::error(Code::state) : std::move(answer));
                 });
}

void Dispatcher::dispatch(std::string_view name, nlohmann::json args, Reply reply) {
  for (const auto& entry : kCommands) {
    if (entry.name != name) continue;
    if (entry.sync) {
      reply(entry.sync(core_, args));
      return;
    }
    answer_when_done(asio::make_strand(core_.executor), entry.async(core_, std::move(args)), std::move(reply));
    return;
  }
  reply({Answer::Kind::unknown_command, "command " + std::string(name) + " not found"});
}

}  // namespace velvane
