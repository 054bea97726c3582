// Test-only: stands in for Microsoft Edge under Wine. Writes its command line (UTF-8, one
// line), then the names of the VELVANE_* variables it was given (one line, space-separated),
// to the file EDGE_STAND_IN_LOG names, then stays open like a window until it is ended from
// outside, as a user closing the window ends Edge.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain() {
  const wchar_t* log = _wgetenv(L"EDGE_STAND_IN_LOG");
  if (!log || !*log) return 2;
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
  ::Sleep(INFINITE);
}
