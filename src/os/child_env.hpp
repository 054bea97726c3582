#pragma once
/// The environment our children (FFmpeg, the browser launcher) start with: ours, less
/// Velvane's own variables. Those (VELVANE_BRIDGE_TOKEN above all) configure this process
/// only; a child has no use for them, and a browser that outlives us must not carry the
/// bridge's token around.

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace velvane::os {

/// Whether a "NAME=value" entry is one of Velvane's own: its name starts with "VELVANE_",
/// in any case (Windows does not tell cases apart in names; here it costs nothing).
[[nodiscard]] inline bool own_variable(std::string_view entry) noexcept {
  constexpr std::string_view kPrefix = "VELVANE_";
  if (entry.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = entry[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

/// A copy of `env` (a null-terminated "NAME=value" array, `environ` here) without
/// Velvane's own variables.
[[nodiscard]] inline std::vector<std::string> child_environment(char* const* env) {
  std::vector<std::string> out;
  for (; env && *env; ++env) {
    if (!own_variable(*env)) out.emplace_back(*env);
  }
  return out;
}

/// The null-terminated pointer array over `entries` that exec and spawn calls take; valid
/// while `entries` lives unchanged.
[[nodiscard]] inline std::vector<char*> pointers_to(std::vector<std::string>& entries) {
  std::vector<char*> out;
  out.reserve(entries.size() + 1);
  for (auto& e : entries) out.push_back(e.data());
  out.push_back(nullptr);
  return out;
}

/// Removes `name` from our own environment, so that nothing started later (WebKit's web
/// processes, a browser that outlives us) inherits it.
inline void forget_variable(const char* name) noexcept {
#ifdef _WIN32
  _putenv_s(name, "");
#else
  ::unsetenv(name);
#endif
}

}  // namespace velvane::os
