#pragma once
/// Bit rates as the window shows them: kilobits per second.

#include <cstdint>

namespace velvane {

/// Kilobits per second for `bytes` in `seconds`, unrounded.
[[nodiscard]] constexpr double kilobits(std::uint64_t bytes, double seconds) noexcept {
  return static_cast<double>(bytes) * 0.008 / seconds;
}

/// `kilobits` truncated to an integer: a result that is negative or not a number gives 0,
/// one beyond the range the largest value (so a zero time with bytes sent saturates).
[[nodiscard]] constexpr std::uint64_t kilobit_rate(std::uint64_t bytes, double seconds) noexcept {
  const double rate = kilobits(bytes, seconds);
  if (!(rate > 0)) return 0;  // negative or not a number
  // 2^64 is exactly representable; anything from there on does not fit.
  if (rate >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(rate);
}

}  // namespace velvane
