// Test-only: stands in for Microsoft Edge under Wine. Writes its command line (UTF-8, one
// line) to the file EDGE_STAND_IN_LOG names, then stays open like a window until it is
// ended from outside, as a user closing the window ends Edge.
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
  std::fclose(f);
  ::MoveFileExW(partial.c_str(), log, MOVEFILE_REPLACE_EXISTING);
  ::Sleep(INFINITE);
}
