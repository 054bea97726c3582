#include "os/random.hpp"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
// Windows back-end: BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG).
#error "random_bytes has no Windows back-end yet"
#else
#include <sys/random.h>
#endif

namespace velvane::os {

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
