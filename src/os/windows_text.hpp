#pragma once
/// Text for the Windows APIs (Windows builds only): UTF-8 to UTF-16 and back, and the
/// command line of a child process.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velvane::os {

/// `text` as UTF-16; empty when it is not valid UTF-8.
[[nodiscard]] std::optional<std::wstring> widen_utf8(std::string_view text);

/// `text` as UTF-8; empty when it is not valid UTF-16 (a lone surrogate).
[[nodiscard]] std::optional<std::string> narrow_utf16(std::wstring_view text);

/// One argument quoted so that both the C runtime's argv and CommandLineToArgvW read
/// it back unchanged: as it is when it needs no quotes, else in quotes with backslashes
/// doubled where they precede a quote.
[[nodiscard]] std::wstring quote_windows_argument(std::wstring_view arg);

/// The command line that starts `program` with `args`: the program name in plain quotes
/// (it is read up to the next quote), then each argument quoted. `invalid_argument` when
/// the program name holds a quote or an argument is not UTF-8 or holds a NUL, none of
/// which a child could receive.
[[nodiscard]] std::expected<std::wstring, std::error_code> windows_command_line(
    const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace velvane::os
