// A child for the Windows process and store tests. The first argument picks what it does:
//   argv ARGS...      prints ARGS as UTF-8, each followed by a NUL; exits 2 when the C
//                     runtime and CommandLineToArgvW read the command line differently
//   echo              reads one line, prints "got LINE", prints "oops" on stderr, exits 3
//   exit              exits 0 at once
//   sleep MS          sleeps, then exits 0
//   env               prints the names of its environment variables, one a line
//   handle VALUE      prints "open" when VALUE is a valid handle in this process
//   console           prints "window" when it has a console window, else "none"
//   orphan            starts "sleep 60000" as its own child, prints that child's pid,
//                     then waits for its standard input to end
//   read SERVICE USER prints the credential's text, or "not_found" or "failed"
// Output goes straight to the handles (no C runtime text-mode translation).

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <cwchar>
#include <string>
#include <vector>

#include "os/process.hpp"
#include "os/windows_credential_store.hpp"
#include "os/windows_text.hpp"

namespace {

void write_to(DWORD which, const std::string& text) {
  HANDLE h = ::GetStdHandle(which);
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr)) {
      return;
    }
    done += n;
  }
}

void out(const std::string& text) {
  write_to(STD_OUTPUT_HANDLE, text);
}

std::string utf8(const wchar_t* text) {
  return velvane::os::narrow_utf16(text).value_or("<not UTF-16>");
}

int print_argv(int argc, wchar_t** argv) {
  int shell_argc = 0;
  wchar_t** shell_argv = ::CommandLineToArgvW(::GetCommandLineW(), &shell_argc);
  bool same = shell_argv != nullptr && shell_argc == argc;
  for (int i = 1; same && i < argc; ++i) same = std::wcscmp(argv[i], shell_argv[i]) == 0;
  ::LocalFree(shell_argv);
  std::string text;
  for (int i = 2; i < argc; ++i) {
    text += utf8(argv[i]);
    text.push_back('\0');
  }
  out(text);
  return same ? 0 : 2;
}

int echo() {
  std::string line;
  char c;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1 && c != '\n') {
    line.push_back(c);
  }
  out("got " + line + "\n");
  write_to(STD_ERROR_HANDLE, "oops\n");
  return 3;
}

int print_environment() {
  wchar_t* all = ::GetEnvironmentStringsW();
  std::string text;
  for (const wchar_t* p = all; *p != L'\0'; p += std::wcslen(p) + 1) {
    std::wstring entry(p);
    text += utf8(entry.substr(0, entry.find(L'=', 1)).c_str()) + "\n";
  }
  ::FreeEnvironmentStringsW(all);
  out(text);
  return 0;
}

int orphan() {
  velvane::asio::io_context io;
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  auto child = velvane::os::ChildProcess::spawn(io.get_executor(), self, {"sleep", "60000"});
  if (!child) {
    out("failed " + child.error().message() + "\n");
    return 1;
  }
  out(std::to_string(child->pid()) + "\n");
  char c;
  DWORD n = 0;
  while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), &c, 1, &n, nullptr) && n == 1) {
  }
  return 0;
}

int read_credential(const wchar_t* service, const wchar_t* user) {
  velvane::os::WindowsCredentialStore store;
  auto text = store.read(utf8(service), utf8(user));
  if (text) {
    out(*text);
  } else {
    out(text.error() == velvane::os::StoreError::not_found ? "not_found" : "failed");
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  const std::wstring mode = argv[1];
  if (mode == L"argv") return print_argv(argc, argv);
  if (mode == L"echo") return echo();
  if (mode == L"exit") return 0;
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"env") return print_environment();
  if (mode == L"handle" && argc == 3) {
    auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    DWORD flags = 0;
    out(::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open" : "closed");
    return 0;
  }
  if (mode == L"console") {
    out(::GetConsoleWindow() != nullptr ? "window" : "none");
    return 0;
  }
  if (mode == L"orphan") return orphan();
  if (mode == L"read" && argc == 4) return read_credential(argv[2], argv[3]);
  return 64;
}
