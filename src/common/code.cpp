#include "common/code.hpp"

#include <array>
#include <utility>

namespace velvane {
namespace {

constexpr std::array<std::pair<Code, std::string_view>, 33> kWords{{
    {Code::input, "INPUT"},
    {Code::state, "STATE"},
    {Code::stale, "STALE"},
    {Code::check_obs, "CHECK_OBS"},
    {Code::empty, "EMPTY"},
    {Code::vault, "VAULT"},
    {Code::id, "ID"},
    {Code::url, "URL"},
    {Code::tcp, "TCP"},
    {Code::tls, "TLS"},
    {Code::timeout, "TIMEOUT"},
    {Code::obs, "OBS"},
    {Code::auth, "AUTH"},
    {Code::obs_request, "OBS_REQUEST"},
    {Code::target, "TARGET"},
    {Code::active, "ACTIVE"},
    {Code::advanced, "ADVANCED"},
    {Code::browser, "BROWSER"},
    {Code::client, "CLIENT"},
    {Code::google_setup, "GOOGLE_SETUP"},
    {Code::denied, "DENIED"},
    {Code::callback, "CALLBACK"},
    {Code::network, "NETWORK"},
    {Code::api, "API"},
    {Code::no_stream, "NO_STREAM"},
    {Code::choose, "CHOOSE"},
    {Code::reject, "REJECT"},
    {Code::pipe, "PIPE"},
    {Code::eof, "EOF"},
    {Code::exit, "EXIT"},
    {Code::rtmp, "RTMP"},
    {Code::stall, "STALL"},
    {Code::port_1935, "1935"},
}};

// The table is indexed by the enumerator; keep both in the same order.
constexpr bool table_in_order() {
  for (std::size_t i = 0; i < kWords.size(); ++i) {
    if (static_cast<std::size_t>(kWords[i].first) != i) return false;
  }
  return true;
}
static_assert(table_in_order());

}  // namespace

std::string_view word(Code code) noexcept {
  auto i = static_cast<std::size_t>(code);
  return i < kWords.size() ? kWords[i].second : std::string_view{"INPUT"};
}

std::optional<Code> code_of(std::string_view text) noexcept {
  for (auto& [code, w] : kWords) {
    if (w == text) return code;
  }
  return std::nullopt;
}

}  // namespace velvane
