#include "os/random.hpp"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <climits>
#else
#include <sys/random.h>
#endif

namespace velvane::os {

#if defined(_WIN32)
Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The system-preferred generator needs no algorithm handle; it takes a ULONG count.
    const auto n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), n,
                                          BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
      return fail(Code::state);
    }
    done += n;
  }
  return {};
}
#else
Result<void> random_bytes(std::span<std::byte> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom returns at most 32 MiB per call and may be interrupted by a signal.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Code::state);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}
#endif

namespace {

template <class T>
Result<T> random_value() {
  std::byte bytes[sizeof(T)];
  if (auto r = random_bytes(bytes); !r) return std::unexpected(r.error());
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

}  // namespace

Result<std::uint64_t> random_u64() {
  return random_value<std::uint64_t>();
}

Result<std::uint32_t> random_u32() {
  return random_value<std::uint32_t>();
}

}  // namespace velvane::os
