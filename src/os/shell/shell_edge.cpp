// The window shell on Windows: Microsoft Edge in app mode shows the page from the
// application's loopback server (WindowOptions::page_address); this process lives as long
// as that window. The WebView2 SDK would let the page live inside a window of ours, but
// it cannot be had to build with here (docs/windows.md); this file is what it replaces.

#include "os/shell.hpp"

// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <optional>
#include <system_error>

#include "os/child_env.hpp"
#include "os/shell/edge.hpp"
#include "os/windows_text.hpp"

namespace velvane::os {

namespace {

// Set by `quit` (any thread) and by the console's Ctrl+C or close; the loop waits on it.
HANDLE quit_event() {
  static const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return event;
}

BOOL WINAPI on_console_event(DWORD) {
  ::SetEvent(quit_event());
  return TRUE;
}

std::filesystem::path known_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  std::filesystem::path out;
  if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw))) out = raw;
  ::CoTaskMemFree(raw);
  return out;
}

std::optional<std::filesystem::path> registered_edge(HKEY root) {
  wchar_t buffer[MAX_PATH * 2];
  DWORD size = sizeof buffer;
  if (::RegGetValueW(root, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                     RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::filesystem::path(buffer);
}

// Edge's executable: a stand-in a test names, else where Edge registered itself, else
// its usual folders.
std::optional<std::filesystem::path> find_edge() {
  if (const wchar_t* stand_in = ::_wgetenv(L"VELVANE_TEST_EDGE"); stand_in && *stand_in) {
    return std::filesystem::path(stand_in);
  }
  std::vector<std::filesystem::path> candidates;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (auto p = registered_edge(root)) candidates.push_back(*p);
  }
  auto installed = edge::install_candidates(known_folder(FOLDERID_ProgramFilesX86), known_folder(FOLDERID_ProgramFiles),
                                            known_folder(FOLDERID_LocalAppData));
  candidates.insert(candidates.end(), installed.begin(), installed.end());
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(c, ec)) return c;
  }
  return std::nullopt;
}

// Our environment less Velvane's own variables, as a CreateProcessW block: the browser has
// no use for them and may outlive us (what os/child_env.hpp does for FFmpeg).
std::wstring browser_environment() {
  std::wstring block;
  LPWCH env = ::GetEnvironmentStringsW();
  for (const wchar_t* p = env; p && *p; p += std::wcslen(p) + 1) {
    std::wstring_view entry(p);
    auto narrow = narrow_utf16(entry.substr(0, 8));
    if (narrow && own_variable(*narrow)) continue;
    block.append(entry);
    block.push_back(L'\0');
  }
  if (env) ::FreeEnvironmentStringsW(env);
  block.push_back(L'\0');
  return block;
}

[[noreturn]] void fail_with_message(const char* text) {
  std::fprintf(stderr, "velvane: %s\n", text);
  std::fflush(stderr);
  auto wide = widen_utf8(text).value_or(L"Velvane");
  ::MessageBoxW(nullptr, wide.c_str(), L"Velvane", MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  std::_Exit(1);
}

// Edge and whatever it starts, in a job that ends them all when this process ends.
HANDLE window_job() {
  static const HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    return j;
  }();
  return job;
}

// Waits for the quit event or, when given, the process; true when the process ended.
bool wait_for(HANDLE process) {
  HANDLE handles[2] = {quit_event(), process};
  DWORD n = process ? 2 : 1;
  return ::WaitForMultipleObjects(n, handles, FALSE, INFINITE) == WAIT_OBJECT_0 + 1;
}

// This process's claim on being the session's instance (raise_running_instance), held
// until it ends, and the shared word where it publishes its browser's process id (main
// thread only).
HANDLE g_instance = nullptr;
volatile LONG* g_published = nullptr;

void claim_instance(HANDLE mutex, const std::wstring& window_name) {
  g_instance = mutex;
  HANDLE mapping =
      ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), window_name.c_str());
  if (mapping == nullptr) return;  // later starts then wait, and end without a second window
  void* view = ::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(LONG));
  if (view == nullptr) {
    ::CloseHandle(mapping);
    return;
  }
  g_published = static_cast<volatile LONG*>(view);
  // A later start that was waiting may still hold the mapping of an instance that ended,
  // with that one's browser in it.
  ::InterlockedExchange(g_published, 0);
}

void publish_browser(DWORD process_id) {
  if (g_published) ::InterlockedExchange(g_published, static_cast<LONG>(process_id));
}

struct WindowSearch {
  DWORD process_id;
  HWND found;
};

BOOL CALLBACK consider_window(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<WindowSearch*>(context);
  DWORD owner = 0;
  ::GetWindowThreadProcessId(window, &owner);
  // The browser's own window: shown (a minimised one is still visible) and owned by no
  // other window, unlike its popups and the hidden ones it keeps for messages.
  if (owner == search->process_id && ::IsWindowVisible(window) && ::GetWindow(window, GW_OWNER) == nullptr) {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

// The running instance's browser window, once it has published its browser and that has
// shown its window.
HWND running_window(const std::wstring& window_name) {
  HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, window_name.c_str());
  if (mapping == nullptr) return nullptr;
  DWORD process_id = 0;
  if (void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(LONG))) {
    process_id = static_cast<DWORD>(*static_cast<volatile LONG*>(view));
    ::UnmapViewOfFile(view);
  }
  ::CloseHandle(mapping);
  if (process_id == 0) return nullptr;
  WindowSearch search{process_id, nullptr};
  ::EnumWindows(&consider_window, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

void bring_to_front(HWND window) {
  if (::IsIconic(window)) ::ShowWindow(window, SW_RESTORE);
  // This process was just started by the user, so Windows lets it choose the foreground;
  // where it does not, Windows flashes the window's taskbar button instead.
  ::SetForegroundWindow(window);
}

}  // namespace

bool open_display(const std::string&) {
  // Called first thing at start-up: from here on no DLL is loaded from the current folder
  // or PATH, only from the system's folder and our own.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  // A desktop is always there for a program of the GUI subsystem; tests that drive the
  // program through its bridge alone say so (as a Linux test leaves out the display).
  const wchar_t* headless = ::_wgetenv(L"VELVANE_TEST_NO_WINDOW");
  return !(headless && *headless);
}

bool raise_running_instance(const std::string& application_id) {
  if (g_instance) return false;
  auto names = edge::instance_names(application_id);
  if (!names) return false;
  auto mutex_name = widen_utf8(names->mutex);
  auto window_name = widen_utf8(names->window);
  if (!mutex_name || !window_name) return false;
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name->c_str());
  // Nothing to claim (out of resources, or the name taken by another kind of object): this
  // process just runs, as on a desktop without a session bus.
  if (mutex == nullptr) return false;

  // A start that gets nowhere (the first never shows a window) ends quietly after this
  // long rather than open a second window on a server that cannot bind.
  constexpr ULONGLONG kPatienceMs = 10000;
  const ULONGLONG started = ::GetTickCount64();
  for (;;) {
    // Ours when nobody holds it, or when its holder ended (abandoned): this is the instance.
    DWORD claim = ::WaitForSingleObject(mutex, 0);
    if (claim == WAIT_OBJECT_0 || claim == WAIT_ABANDONED) {
      claim_instance(mutex, *window_name);
      return false;
    }
    if (HWND window = running_window(*window_name)) {
      bring_to_front(window);
      ::CloseHandle(mutex);
      return true;
    }
    if (::GetTickCount64() - started >= kPatienceMs) break;
    ::Sleep(100);
  }
  std::fprintf(stderr, "velvane: ya está abierto, pero su ventana no apareció a tiempo\n");
  ::CloseHandle(mutex);
  return true;
}

void run_window(const WindowOptions& options, PageFiles, CallHandler, std::function<void()> set_up) {
  auto program = find_edge();
  if (!program) fail_with_message(edge::kMissingEdge);

  edge::Launch launch;
  launch.address = options.page_address;
  launch.profile = known_folder(FOLDERID_LocalAppData) / "com.velvane.studio" / "Edge";
  launch.width = options.width;
  launch.height = options.height;
  std::error_code ec;
  std::filesystem::create_directories(launch.profile, ec);
  auto args = edge::arguments(launch);
  auto line = args.empty() ? std::unexpected(std::make_error_code(std::errc::invalid_argument))
                           : windows_command_line(*program, args);
  if (!line) fail_with_message("no se pudo preparar la ventana (dirección de la página no válida)");

  set_up();
  ::SetConsoleCtrlHandler(&on_console_event, TRUE);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  std::wstring command = *line;
  std::wstring environment = browser_environment();
  if (!::CreateProcessW(program->c_str(), command.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT, environment.data(), nullptr, &startup,
                        &info)) {
    fail_with_message(
        "Velvane no pudo abrir Microsoft Edge para mostrar su ventana. Vuelve a instalar Microsoft Edge "
        "desde https://www.microsoft.com/edge y abre Velvane de nuevo.");
  }
  if (HANDLE job = window_job()) ::AssignProcessToJobObject(job, info.hProcess);
  publish_browser(info.dwProcessId);
  ::ResumeThread(info.hThread);
  ::CloseHandle(info.hThread);
  // The window closing ends Edge's process, and with it this one; `quit` ends both.
  if (!wait_for(info.hProcess)) {
    if (HANDLE job = window_job()) ::TerminateJobObject(job, 0);
  }
  ::CloseHandle(info.hProcess);
}

void run_without_window(std::function<void()> set_up) {
  ::SetConsoleCtrlHandler(&on_console_event, TRUE);
  set_up();
  wait_for(nullptr);
}

void quit() { ::SetEvent(quit_event()); }

}  // namespace velvane::os
