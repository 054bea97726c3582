// Test-only: stands in for Microsoft Edge under Wine. Writes its command line (UTF-8, one
// line), then the names of the VELVANE_* variables it was given (one line, space-separated),
// to the file EDGE_STAND_IN_LOG names, then shows a top-level window, as Edge does, until it
// is ended from outside, as a user closing the window ends Edge. What happens to that window
// is appended to "<EDGE_STAND_IN_LOG>.events", one line each: "start <pid>" when it starts,
// "shown" (or "shown minimized") once the window is up, "restored" when it leaves its
// minimised state and "activated" when it becomes the active window.
// EDGE_STAND_IN_MINIMIZED=1 shows it minimised and inactive, so a later raise is plain to
// see; EDGE_STAND_IN_WINDOW_DELAY_MS shows it that many milliseconds late.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

std::wstring g_events;
bool g_minimized = false;

void event(const char* what) {
  FILE* f = _wfopen(g_events.c_str(), L"ab");
  if (!f) return;
  std::fprintf(f, "%s\n", what);
  std::fclose(f);
}

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM w, LPARAM l) {
  switch (message) {
    case WM_ACTIVATE:
      if (LOWORD(w) != WA_INACTIVE) event(HIWORD(w) ? "activated minimized" : "activated");
      break;
    case WM_SIZE:
      if (w == SIZE_MINIMIZED) {
        g_minimized = true;
      } else if ((w == SIZE_RESTORED || w == SIZE_MAXIMIZED) && g_minimized) {
        g_minimized = false;
        event("restored");
      }
      break;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
  }
  return ::DefWindowProcW(window, message, w, l);
}

}  // namespace

int wmain() {
  const wchar_t* log = _wgetenv(L"EDGE_STAND_IN_LOG");
  if (!log || !*log) return 2;
  g_events = std::wstring(log) + L".events";
  event(("start " + std::to_string(::GetCurrentProcessId())).c_str());
  const wchar_t* line = ::GetCommandLineW();
  int n = ::WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, line, -1, text.data(), n, nullptr, nullptr);
  std::wstring partial = std::wstring(log) + L".part";
  FILE* f = _wfopen(partial.c_str(), L"wb");
  if (!f) return 1;
  std::fprintf(f, "%s\n", text.c_str());
  LPWCH env = ::GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p; p += std::wcslen(p) + 1) {
    if (_wcsnicmp(p, L"VELVANE_", 8) == 0) {
      const wchar_t* end = std::wcschr(p, L'=');
      std::fprintf(f, "%.*ls ", static_cast<int>(end ? end - p : std::wcslen(p)), p);
    }
  }
  ::FreeEnvironmentStringsW(env);
  std::fprintf(f, "\n");
  std::fclose(f);
  ::MoveFileExW(partial.c_str(), log, MOVEFILE_REPLACE_EXISTING);

  // A browser still starting: its window comes this many milliseconds late.
  if (const wchar_t* late = _wgetenv(L"EDGE_STAND_IN_WINDOW_DELAY_MS"); late && *late) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(late, nullptr, 10)));
  }
  WNDCLASSW type{};
  type.lpfnWndProc = &on_message;
  type.hInstance = ::GetModuleHandleW(nullptr);
  type.lpszClassName = L"VelvaneEdgeStandIn";
  ::RegisterClassW(&type);
  HWND window = ::CreateWindowExW(0, type.lpszClassName, L"Velvane (stand-in)", WS_OVERLAPPEDWINDOW, 40, 40, 400,
                                  300, nullptr, nullptr, type.hInstance, nullptr);
  if (!window) {
    // No desktop to show a window on: stay open all the same, as the window's process.
    ::Sleep(INFINITE);
  }
  const wchar_t* minimized = _wgetenv(L"EDGE_STAND_IN_MINIMIZED");
  ::ShowWindow(window, minimized && *minimized == L'1' ? SW_SHOWMINNOACTIVE : SW_SHOWNORMAL);
  event(::IsIconic(window) ? "shown minimized" : "shown");
  MSG message;
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  return 0;
}
