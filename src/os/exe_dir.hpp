#pragma once
/// Where the running executable lives (FFmpeg is shipped beside it).

#include <filesystem>

#include "common/code.hpp"

namespace velvane::os {

/// The absolute directory of the running executable, symbolic links resolved.
/// Fails with `Code::state` when the system cannot tell; callers report their own word.
[[nodiscard]] Result<std::filesystem::path> executable_dir();

}  // namespace velvane::os
