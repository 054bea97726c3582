#pragma once
/// Base64 in both alphabets: the standard one ("+" and "/", "=" padding) for what is
/// stored, the URL one ("-" and "_", no padding) for what travels in addresses.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velvane {

/// The padded standard Base64 text of `bytes`: 4 × ceil(n / 3) characters.
[[nodiscard]] std::string base64_encode(std::span<const std::byte> bytes);

/// The base64url text of `bytes`, without padding: ceil(4n / 3) characters.
[[nodiscard]] std::string base64url_encode(std::span<const std::byte> bytes);

/// The bytes of a canonical padded standard Base64 text; nothing when the length is not
/// a multiple of 4, a character is outside the alphabet, "=" appears other than as one or
/// two final characters, or the unused bits of the last group are not zero.
[[nodiscard]] std::optional<std::vector<std::byte>> base64_decode(std::string_view text);

}  // namespace velvane
