#include "common/clock.hpp"

namespace velvane {

std::chrono::steady_clock::time_point clock_base() noexcept {
  static const auto base = std::chrono::steady_clock::now();
  return base;
}

std::uint64_t clock_ms() noexcept {
  auto base = clock_base();
  auto elapsed = std::chrono::steady_clock::now() - base;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace velvane
