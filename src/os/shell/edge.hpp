#pragma once
/// The Windows window: Microsoft Edge in app mode on the page served by the application's
/// own loopback server. Edge is only a window here; the page it shows, and every call the
/// page makes, go to that server. Portable so its rules are checked on every build.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velvane::os::edge {

struct Launch {
  /// The page's address, "http://127.0.0.1:<port>/#once=<code>": the fragment never
  /// leaves the browser, and the code is worth one exchange for the session's token.
  std::string address;
  /// Edge's profile, Velvane's own: "%LOCALAPPDATA%\com.velvane.studio\Edge".
  std::filesystem::path profile;
  int width = 0;
  int height = 0;
};

/// Edge's arguments (after the program name): a window of its own with no tabs, address
/// bar or first-run pages, a profile of its own (so no session of the user's browser,
/// and no extension of theirs, sees the page), nothing fetched in the background, and
/// the page's address last. Empty when `address` is not a loopback http address, so
/// nothing else is ever opened this way.
[[nodiscard]] std::vector<std::string> arguments(const Launch& launch);

/// Where Edge may be installed, most likely first, from the folders Windows names
/// (%ProgramFiles(x86)%, %ProgramFiles%, %LOCALAPPDATA%; an empty one is skipped).
[[nodiscard]] std::vector<std::filesystem::path> install_candidates(const std::filesystem::path& program_files_x86,
                                                                    const std::filesystem::path& program_files,
                                                                    const std::filesystem::path& local_app_data);

/// The session-wide kernel objects by which later starts find the running instance: a
/// mutex its first start owns for its whole life (Windows frees it when that process ends,
/// however it ends, so nothing is left behind by a crash) and a small file mapping where
/// that instance writes its browser's process id, once started.
struct InstanceNames {
  std::string mutex;
  std::string window;
};

/// The names for `application_id` (e.g. "com.velvane.studio"), in the user's session
/// namespace (Local\...). None when the id is empty or holds anything but ASCII letters,
/// digits, '.', '-' and '_': a backslash would name another namespace.
[[nodiscard]] std::optional<InstanceNames> instance_names(std::string_view application_id);

/// The one message shown when no Edge is found.
inline constexpr char kMissingEdge[] =
    "Velvane necesita Microsoft Edge para mostrar su ventana y no lo encuentra en este equipo.\n\n"
    "Instala Microsoft Edge desde https://www.microsoft.com/edge y vuelve a abrir Velvane.";

}  // namespace velvane::os::edge
