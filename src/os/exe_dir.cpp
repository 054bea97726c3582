#include "os/exe_dir.hpp"

#include <system_error>

#if defined(_WIN32)
#include <windows.h>

#include <string>
#endif

namespace velvane::os {

Result<std::filesystem::path> executable_dir() {
#if defined(_WIN32)
  // The path can be longer than MAX_PATH; a full buffer means it may have been cut.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(Code::state);
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    if (buffer.size() >= 32768) return fail(Code::state);
    buffer.resize(buffer.size() * 2);
  }
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::canonical(std::filesystem::path(buffer), ec);
  if (ec) exe = std::filesystem::path(buffer);
  if (!exe.is_absolute() || !exe.has_parent_path()) return fail(Code::state);
  return exe.parent_path();
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute() || !exe.has_parent_path()) return fail(Code::state);
  return exe.parent_path();
#endif
}

}  // namespace velvane::os
