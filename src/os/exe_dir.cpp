#include "os/exe_dir.hpp"

#include <system_error>

namespace velvane::os {

Result<std::filesystem::path> executable_dir() {
#if defined(_WIN32)
  // Windows back-end: GetModuleFileNameW(nullptr, ...) in a growing buffer, then parent.
#error "executable_dir has no Windows back-end yet"
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.is_absolute() || !exe.has_parent_path()) return fail(Code::state);
  return exe.parent_path();
#endif
}

}  // namespace velvane::os
