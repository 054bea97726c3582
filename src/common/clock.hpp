#pragma once
/// The process clock: whole milliseconds of a monotonic clock counted from a base instant
/// taken the first time any part of the program reads it. Every time stamp in the status
/// map uses this scale; it means nothing outside the process.

#include <chrono>
#include <cstdint>

namespace velvane {

/// Milliseconds since the process clock's base. Thread-safe; the base is taken once.
[[nodiscard]] std::uint64_t clock_ms() noexcept;

/// The steady-clock instant of the base (taking it if nobody has yet).
[[nodiscard]] std::chrono::steady_clock::time_point clock_base() noexcept;

}  // namespace velvane
