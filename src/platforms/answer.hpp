#pragma once
/// Reading the platforms' JSON answers: parsing with a bound on nesting, and the small
/// pure steps of the stream discovery that look into an answer.
///
/// Nothing here uses `Result`: the fuzz build (clang 14, whose standard library has no
/// usable std::expected) compiles this file on its own.

#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace velvane::platforms {

/// The deepest nesting of arrays and objects an answer may have. No platform answer comes
/// near it; a deeper one is refused before any recursive code (copy, compare, dump,
/// destroy) can meet it.
inline constexpr std::size_t kMaxDepth = 128;

/// The longest stream key and server address taken from a platform's answer.
inline constexpr std::size_t kMaxKey = 1024;
inline constexpr std::size_t kMaxServer = 2048;

/// `body` as JSON, or a discarded value when it is not JSON or is nested deeper than
/// `kMaxDepth` (a scalar is depth 0, `[]` depth 1).
[[nodiscard]] nlohmann::json parse_answer(std::string_view body);

/// value[name] when `value` is an object holding `name`, else nullptr.
[[nodiscard]] const nlohmann::json* member(const nlohmann::json& value, std::string_view name);

/// value.a.b… when every step is an object holding the next name, else JSON null.
[[nodiscard]] const nlohmann::json& member_at(const nlohmann::json& value,
                                              std::initializer_list<std::string_view> path);

/// The member `name` of `value` when it is a non-empty string, else an empty view.
[[nodiscard]] std::string_view text_member(const nlohmann::json& value, std::string_view name);

/// The single element of the list `value[name]` on a page that has no next page, else
/// nullptr (more pages, missing, not an array, empty, two or more elements).
[[nodiscard]] const nlohmann::json* single(const nlohmann::json& value, std::string_view name);

/// Appends to `events` the event of one broadcast `item` listed under `state` ("active"
/// or "upcoming") when it has a bound stream; false when it has none.
bool add_event(const nlohmann::json& item, std::string_view state, nlohmann::json& events);

/// What a stream key or server taken from a platform's answer is worth.
enum class Taken { ok, blank, refused };
struct TakenText {
  Taken verdict = Taken::blank;
  std::string_view text;  // trimmed; meaningful only when ok
};

/// A stream key as `configure` keeps one: without Unicode white space at either end.
/// Blank once trimmed; refused when it holds a control character (C0 or DEL) or is
/// longer than `kMaxKey`.
[[nodiscard]] TakenText take_key(std::string_view key);

/// A Facebook stream URL split at its last "/" into server and key (the key through
/// `take_key`). Refused without a "/", with a server longer than `kMaxServer`, or a key
/// that is refused or blank.
struct StreamUrl {
  bool ok = false;
  std::string_view server;
  std::string_view key;
};
[[nodiscard]] StreamUrl split_stream_url(std::string_view url);

}  // namespace velvane::platforms
