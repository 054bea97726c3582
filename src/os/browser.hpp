#pragma once
/// Opening a web address with the desktop's default handler (the user's browser).

#include <string>

#include "common/code.hpp"

namespace velvane::os {

/// Hands `url` to the desktop's handler for web links and returns as soon as the handler
/// has been started; nothing waits for the browser. Linux: `xdg-open <url>` found on
/// PATH, started directly (no shell, the URL is one argument, never interpreted) in a
/// session of its own, with standard streams on /dev/null, no inherited descriptors and
/// default signal handling; it is reaped in the background. `Code::browser` when the
/// handler cannot be started. Safe from any thread.
/// Windows: ShellExecuteExW "open" on a thread of its own with COM initialised, no error
/// dialog; only absolute http(s) addresses are handed over (the shell would open a file
/// or run a program named by anything else), others are `Code::browser`.
[[nodiscard]] Result<void> open_url(const std::string& url);

}  // namespace velvane::os
