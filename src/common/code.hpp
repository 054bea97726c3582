#pragma once
/// Error words: every fallible operation returns its value or one `Code`, shown to the
/// window as a fixed upper-case word through `word(Code)`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace velvane {

enum class Code : std::uint8_t {
  // Words that reach the window as command errors.
  input,
  state,
  stale,
  check_obs,
  empty,
  vault,
  id,
  url,
  tcp,
  tls,
  timeout,
  obs,
  auth,
  obs_request,
  target,
  active,
  advanced,
  browser,
  client,
  google_setup,
  denied,
  callback,
  network,
  api,
  no_stream,
  choose,
  // Words of the relay engine, turned into labels by the destination worker.
  reject,
  pipe,
  eof,
  exit,
  rtmp,
  // A destination that stopped reading, or never answered the RTMP handshake.
  stall,
  // Fault word of the ingest listener ("1935").
  port_1935,
};

/// The fixed upper-case word of a code ("TIMEOUT", "CHECK_OBS", "1935", ...).
[[nodiscard]] std::string_view word(Code code) noexcept;

/// The code whose word is exactly `text`, if any (case-sensitive).
[[nodiscard]] std::optional<Code> code_of(std::string_view text) noexcept;

template <class T>
using Result = std::expected<T, Code>;

/// Shorthand for a failed `Result`: `return fail(Code::url);`.
[[nodiscard]] inline std::unexpected<Code> fail(Code code) noexcept { return std::unexpected(code); }

}  // namespace velvane
