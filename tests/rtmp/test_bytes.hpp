#pragma once
// Byte helpers shared by the RTMP tests.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "rtmp/bytes.hpp"

namespace velvane::testing {

using Bytes = std::vector<std::byte>;

/// Bytes from hex digits; spaces are ignored ("02 00 03 61").
inline Bytes hex(std::string_view text) {
  Bytes out;
  int hi = -1;
  for (char ch : text) {
    if (std::isspace(static_cast<unsigned char>(ch))) continue;
    const int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// `n` bytes counting up from `seed` (a recognisable payload).
inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>((seed + i * 7 + i / 251) & 0xff);
  return out;
}

inline rtmp::Payload payload_of(const Bytes& b) { return rtmp::make_payload(b); }

inline Bytes bytes_copy(const rtmp::Payload& p) {
  auto s = rtmp::bytes_of(p);
  return Bytes(s.begin(), s.end());
}

}  // namespace velvane::testing
