#pragma once
/// The window shell: one native window holding one web view that shows the page served
/// from memory under the `velvane://app/` scheme, and carries the page's calls to one
/// handler. Linux back-end: GTK 3 + WebKitGTK 4.1 ("os/shell/shell_webkitgtk.cpp").
/// Windows back-end: Microsoft Edge in app mode on the application's loopback server
/// ("os/shell/shell_edge.cpp"); there the page and its calls go to that server, not to
/// `files` and `handler` (kServesPageItself is false).
///
/// Threads: every function here except `quit` must be called on the main thread, the one
/// that runs the shell's loop. Replies may come from any thread; the shell hands them
/// back to the main thread itself.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velvane::os {

/// One file of the page, ready to serve.
struct PageFile {
  std::string content_type;  // full Content-Type value, e.g. "text/html; charset=utf-8"
  std::string body;
};

/// Finds a file of the page by its path without the leading "/" ("index.html").
/// Called on the main thread; must not block.
using PageFiles = std::function<std::optional<PageFile>(std::string_view path)>;

/// Answers one call of the page, exactly once, from any thread. `ok`: `text` is the
/// result as JSON text and the page's promise resolves with that value. Otherwise the
/// promise rejects and `text` (plain text, not JSON) is its message.
using CallReply = std::function<void(bool ok, std::string text)>;

/// Receives every call of the page: the command name and the arguments as JSON text
/// ("{}" when the page sent none). Runs on the main thread and must not block.
using CallHandler = std::function<void(std::string name, std::string args_json, CallReply reply)>;

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  /// Sent with every file served to the view.
  std::string content_security_policy;
  /// The page the window opens.
  std::string entry = "index.html";
  /// The window's icon: the bytes of an image file (SVG or PNG); empty: none of its own.
  std::string icon;
  /// The icon theme's name for the same mark ("com.velvane.studio"), used where the
  /// desktop looks the icon up by name; empty: none.
  std::string icon_name;
  /// Test-only: when set, the shell keeps this file up to date (every 250 ms once the
  /// page has loaded) with a JSON object describing what the view shows: "uri", the main
  /// resource's "contentType" and "csp" header, the page's visible "text", and its visible
  /// buttons as "controls" ({text, disabled, x, y, width, height}, CSS pixels in the view),
  /// so a test can press one with the X server's own pointer.
  std::filesystem::path page_dump;
  /// Where the application's loopback server offers the page, for a back-end that shows
  /// it in a browser of the system (kServesPageItself false).
  std::string page_address;
};

/// Whether `run_window` serves the page from `files` and carries its calls to `handler`
/// itself; when false, the application serves both on loopback and sets `page_address`.
#if defined(_WIN32)
inline constexpr bool kServesPageItself = false;
#else
inline constexpr bool kServesPageItself = true;
#endif

/// The name pages call: `window.webkit.messageHandlers.velvane.postMessage({cmd, args})`.
inline constexpr std::string_view kMessageHandler = "velvane";
/// The scheme and host the page is served under: "velvane://app/index.html".
inline constexpr std::string_view kPageOrigin = "velvane://app";

/// Connects to the default display. False when none can be opened (then no window can
/// be made, but `run_without_window` still works; on Windows, false only when the test
/// variable VELVANE_TEST_NO_WINDOW is set). Call once, before anything else here.
/// `program_class`, when given, is the name the desktop knows the program's windows by
/// (the X11 WM_CLASS, both parts, and the Wayland application id), which a launcher's
/// StartupWMClass matches.
[[nodiscard]] bool open_display(const std::string& program_class = {});

/// Makes this process the desktop session's one instance of `application_id` (a
/// reverse-DNS name owned on the session bus; on Windows, a mutex in the session's
/// namespace). When another process already holds it, asks that one to bring its window
/// to the front (on Windows, brings it there itself) and returns true: this process should
/// then end. False when this process is the instance now, and also when there is no
/// session bus to ask (then nothing is unique). Call once, after `open_display` and
/// before `run_window`, which then answers later starts by presenting its window.
[[nodiscard]] bool raise_running_instance(const std::string& application_id);

/// Builds the window, loads `options.entry`, calls `set_up` once and runs the loop until
/// the window is closed, SIGINT or SIGTERM arrives (or `quit`). The view may only navigate
/// inside `velvane://app/`.
void run_window(const WindowOptions& options, PageFiles files, CallHandler handler,
                std::function<void()> set_up);

/// Calls `set_up` once, then runs the main loop without any window until SIGINT or
/// SIGTERM arrives (or `quit`).
void run_without_window(std::function<void()> set_up);

/// Ends the running loop (closing the window). Safe from any thread.
void quit();

}  // namespace velvane::os
