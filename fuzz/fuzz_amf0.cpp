// The AMF0 decoder on arbitrary bytes; whatever it accepts must re-encode to bytes that
// decode to the same encoding again.
#include <cstring>
#include <vector>

#include "rtmp/amf0.hpp"

using namespace velvane::rtmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  auto values = amf0::decode_all(in);
  if (!values) {
    if (values.error() != Error::bad_amf && values.error() != Error::amf_too_deep) __builtin_trap();
    return 0;
  }
  std::vector<std::byte> once;
  for (const amf0::Value& v : *values) amf0::encode(v, once);
  auto again = amf0::decode_all(once);
  if (!again || again->size() != values->size()) __builtin_trap();
  std::vector<std::byte> twice;
  for (const amf0::Value& v : *again) amf0::encode(v, twice);
  if (once != twice) __builtin_trap();
  return 0;
}
