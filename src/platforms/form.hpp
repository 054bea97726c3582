#pragma once
/// Small text encodings of the sign-in and the API requests.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velvane::platforms {

/// application/x-www-form-urlencoded: A–Z, a–z, 0–9 and "*-._" kept, a space as "+",
/// every other byte as "%XX" (upper-case hex).
[[nodiscard]] std::string form_encode(std::string_view text);

/// `name=value` pairs, each form-encoded, joined with "&", in the given order.
[[nodiscard]] std::string form_of(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

/// A path segment: only A–Z, a–z, 0–9 and "-._~" kept, every other byte as "%XX", so an
/// identifier from a platform's answer can never change the path or add a query.
[[nodiscard]] std::string segment_encode(std::string_view text);

/// `text` without Unicode White_Space (UTF-8) at either end: a key pasted from a web page
/// often carries no-break or ideographic spaces, which are as blank as ASCII ones.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace velvane::platforms
