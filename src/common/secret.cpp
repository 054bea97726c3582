#include "common/secret.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <string.h>
#endif

namespace velvane {

void wipe(std::span<std::byte> bytes) noexcept {
  if (bytes.empty()) return;
#if defined(_WIN32)
  ::SecureZeroMemory(bytes.data(), bytes.size());
#else
  ::explicit_bzero(bytes.data(), bytes.size());
#endif
}

void wipe(std::string& text) noexcept {
  // Growing to the capacity never allocates; it makes the whole buffer the text's own.
  text.resize(text.capacity());
  wipe(std::as_writable_bytes(std::span(text)));
  text.clear();
}

}  // namespace velvane
