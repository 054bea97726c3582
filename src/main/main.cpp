// Velvane's entry point: takes no arguments and reads no configuration file. It builds the
// runtime and the core, opens the window (or, for tests, runs without one behind the
// loopback bridge) and hands the main thread to the window's loop until it is closed.

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "common/async/asio.hpp"
#include "main/assets.hpp"
#include "main/bridge.hpp"
#include "main/commands.hpp"
#include "main/core.hpp"
#include "main/runtime.hpp"
#include "status/keys.hpp"
#include "main/supervisor.hpp"
#include "os/child_env.hpp"
#include "os/credential_store.hpp"
#include "os/shell.hpp"
#include "vault/vault.hpp"

namespace {

using namespace velvane;

[[noreturn]] void fail(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The desktop's name for Velvane: its single instance on the session bus, its windows'
// class (a launcher's StartupWMClass), and its icon's name in the icon theme.
constexpr char kApplicationId[] = "com.velvane.studio";

// How long the end of a live broadcast may hold the program's exit when OBS is slow to
// stop its output (it answers at once when well): the window is already gone by then.
constexpr std::chrono::seconds kEndBroadcastLimit{3};

// Nothing else is done at exit: connections and child processes end with the process, and
// no destructor may wait for a runtime thread that is in the middle of network work.
[[noreturn]] void end_process() {
  std::fflush(nullptr);
  std::_Exit(0);
}

std::optional<os::PageFile> page_file(std::string_view path) {
  const Asset* asset = find_asset(path);
  if (!asset) return std::nullopt;
  auto body = decompress(*asset);
  if (!body) return std::nullopt;
  return os::PageFile{std::string(asset->content_type), std::move(*body)};
}

os::WindowOptions window_options() {
  os::WindowOptions options;
  options.title = "Velvane";
  options.width = 1150;
  options.height = 825;
  options.min_width = 780;
  options.min_height = 660;
  options.content_security_policy = std::string(kContentSecurityPolicy);
  options.entry = std::string(kEntryPage);
  if (auto mark = page_file("product.svg")) options.icon = std::move(mark->body);
  options.icon_name = kApplicationId;
  if (const char* dump = std::getenv("VELVANE_TEST_PAGE_DUMP"); dump && *dump) options.page_dump = dump;
  return options;
}

// The window's replies: a result resolves the page's promise with the value; any other
// answer rejects it with the word or text itself.
void answer_window(const os::CallReply& reply, Answer answer) {
  if (answer.kind == Answer::Kind::ok) {
    reply(true, answer.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } else {
    reply(false, answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump());
  }
}

}  // namespace

int main() {
  auto bridge_settings = bridge::settings_from(std::getenv("VELVANE_BRIDGE"), std::getenv("VELVANE_BRIDGE_TOKEN"));
  if (!bridge_settings) fail(bridge_settings.error());
  // The token is ours alone: WebKit's web processes and anything else started from here
  // must not carry it.
  os::forget_variable("VELVANE_BRIDGE_TOKEN");

  bool window = os::open_display(kApplicationId);
  if (!window && !*bridge_settings) fail("velvane: cannot open a display");
  // A second start shows the first window and ends, before it binds anything.
  if (window && os::raise_running_instance(kApplicationId)) end_process();

  // main never returns: the process ends by _Exit, so no thread is ever joined.
  Runtime runtime(Runtime::default_threads());

  auto store = os::system_credential_store();
  vault::Vault vault(*store);
  Core core(runtime.executor(), runtime.media(), vault);
  // The page offers Google sign-in only when this build can do it.
  core.STATE.show(keys::google_client, !core.net.google_client.empty());
  Dispatcher dispatcher(core);

  if (*bridge_settings) {
    auto started = bridge::start(runtime.executor(), **bridge_settings,
                                 [&dispatcher](std::string_view name, nlohmann::json args, Reply reply) {
                                   dispatcher.dispatch(name, std::move(args), std::move(reply));
                                 });
    if (!started) fail(started.error());
  }

  auto set_up = [&core] { start_supervisor(core); };

  if (!window) {
    os::run_without_window(set_up);
    end_broadcast(core, kEndBroadcastLimit);
    end_process();
  }
  auto options = window_options();
  if constexpr (!os::kServesPageItself) {
    // The window is a browser of the system's on our own loopback server.
    auto address = bridge::start_window(runtime.executor(),
                                        [&dispatcher](std::string_view name, nlohmann::json args, Reply reply) {
                                          dispatcher.dispatch(name, std::move(args), std::move(reply));
                                        });
    if (!address) fail(address.error());
    options.page_address = std::move(*address);
  }
  os::run_window(
      options, &page_file,
      [&dispatcher](std::string name, std::string args_json, os::CallReply reply) {
        auto args = nlohmann::json::parse(args_json, nullptr, /*allow_exceptions=*/false);
        if (args.is_discarded()) args = nullptr;
        dispatcher.dispatch(name, std::move(args),
                            [reply = std::move(reply)](Answer answer) { answer_window(reply, std::move(answer)); });
      },
      set_up);
  // However the window ended (closed, SIGTERM, Ctrl-C), nothing is left broadcasting.
  end_broadcast(core, kEndBroadcastLimit);
  end_process();
}
