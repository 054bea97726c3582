#pragma once
/// Standard Base64 (alphabet with "+" and "/", "=" padding), strict on decoding.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velvane::vault {

/// The padded Base64 text of `bytes`: 4 × ceil(n / 3) characters.
[[nodiscard]] std::string base64_encode(std::span<const std::byte> bytes);

/// The bytes of a canonical padded Base64 text; nothing when the length is not a
/// multiple of 4, a character is outside the alphabet, "=" appears other than as one or
/// two final characters, or the unused bits of the last group are not zero.
[[nodiscard]] std::optional<std::vector<std::byte>> base64_decode(std::string_view text);

}  // namespace velvane::vault
