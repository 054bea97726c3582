// The window commands of the destination catalogue: `configure` and `portal`.

#include <array>
#include <string>
#include <string_view>

#include "main/args.hpp"
#include "main/commands.hpp"
#include "platforms/catalogue.hpp"
#include "platforms/form.hpp"

namespace velvane {
namespace {

using platforms::trim_white_space;

// Index 8 of `configure` is OBS's WebSocket password, not a destination.
constexpr std::uint64_t kObsIndex = 8;

}  // namespace

Answer portal_command(Core& core, const nlohmann::json& args) {
  Args a("portal", args);
  auto i = a.unsigned_integer("i");
  if (!i) return Answer::invalid(i.error());
  return Answer::from(platforms::portal(*i, core.net.open_url));
}

Task<Answer> configure_command(Core& core, nlohmann::json args) {
  Args a("configure", args);
  auto i = a.unsigned_integer("i");
  if (!i) co_return Answer::invalid(i.error());
  auto url = a.text("url");
  if (!url) co_return Answer::invalid(url.error());
  auto key = a.text("key");
  if (!key) co_return Answer::invalid(key.error());

  if (trim_white_space(*key).empty()) co_return Answer::error(Code::empty);

  // OBS's password goes exactly as typed (not trimmed); `url` means nothing there.
  if (*i == kObsIndex) co_return co_await configure_obs(core, std::move(*key));

  std::string_view server = trim_white_space(*url);
  while (server.ends_with('/')) server.remove_suffix(1);
  // The server is tested first: an index outside the table is refused only after that.
  auto saved = co_await platforms::save(core.vault, core.net, *i, std::string(server),
                                       std::string(trim_white_space(*key)));
  if (saved) core.STATE.record_saved(static_cast<unsigned>(*i));
  co_return Answer::from(std::move(saved));
}

}  // namespace velvane
