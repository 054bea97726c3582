// The window commands of the destination catalogue: `configure` and `portal`.

#include <array>
#include <string>
#include <string_view>

#include "main/args.hpp"
#include "main/commands.hpp"
#include "platforms/catalogue.hpp"

namespace velvane {
namespace {

// Index 8 of `configure` is OBS's WebSocket password, not a destination.
constexpr std::uint64_t kObsIndex = 8;

// Unicode White_Space in UTF-8: a key pasted from a web page often carries no-break or
// ideographic spaces, which count as blank as much as ASCII ones.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
    "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84",
    "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89",
    "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

std::string_view trim_white_space(std::string_view text) {
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (auto space : kWhiteSpace) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        again = true;
      }
    }
  }
  for (bool again = true; again && !text.empty();) {
    again = false;
    for (auto space : kWhiteSpace) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        again = true;
      }
    }
  }
  return text;
}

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
  co_return Answer::from(co_await platforms::save(core.vault, core.net, *i, std::string(server),
                                                  std::string(trim_white_space(*key))));
}

}  // namespace velvane
