#pragma once
/// Cryptographically secure random numbers from the operating system.

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/code.hpp"

namespace velvane::os {

/// Fills `out` with bytes from the kernel's secure generator. Thread-safe; never blocks
/// once the generator has been seeded at boot. Fails with `Code::state` only when the
/// system refuses randomness; callers report their own word for that.
[[nodiscard]] Result<void> random_bytes(std::span<std::byte> out);

/// One secure random 64-bit number (same failure as `random_bytes`).
[[nodiscard]] Result<std::uint64_t> random_u64();

/// One secure random 32-bit number (same failure as `random_bytes`).
[[nodiscard]] Result<std::uint32_t> random_u32();

}  // namespace velvane::os
