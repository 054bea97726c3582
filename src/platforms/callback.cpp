#include "platforms/callback.hpp"

#include <openssl/crypto.h>

#include <boost/url/parse.hpp>
#include <map>

namespace velvane::platforms {

namespace {

bool same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

CallbackLine read_callback(std::string_view line, std::string_view redirect, std::string_view state) {
  constexpr std::string_view kStart = "GET /?";
  if (line.size() < kStart.size() || !line.ends_with('\n') || !line.starts_with(kStart)) return {};
  auto rest = line.substr(kStart.size());
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return {};
  // A request target never holds a fragment. (Boost.URL 1.81 also walks the parameters
  // of an empty query followed by one off its end, so such a line must not reach it.)
  if (rest.substr(0, space).find('#') != std::string_view::npos) return {};
  std::string address = std::string(redirect) + "?" + std::string(rest.substr(0, space));
  auto parsed = boost::urls::parse_uri(address);
  if (!parsed) return {};
  // Form decoding; of repeated names the last one wins.
  std::map<std::string, std::string, std::less<>> params;
  for (const auto& p : parsed->params(boost::urls::encoding_opts(/*space_as_plus=*/true))) {
    params[p.key] = p.value;
  }
  auto given = params.find("state");
  // Compared in constant time: the state is what tells our browser's redirect from a
  // request made up by anything else that can reach the loopback port.
  if (given == params.end() || !same(given->second, state)) return {};
  auto code = params.find("code");
  if (code == params.end()) return {Callback::denied, {}};
  return {Callback::code, std::move(code->second)};
}

}  // namespace velvane::platforms
