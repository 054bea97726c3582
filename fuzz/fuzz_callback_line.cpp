// The first line of a request to the sign-in listener, on arbitrary bytes. Whatever ends
// the wait must be a GET of the root with this sign-in's state, ended by a line feed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platforms/callback.hpp"

using namespace velvane::platforms;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  // A short state, so that the fuzzer finds its way past the check.
  constexpr std::string_view state = "S-1";
  auto got = read_callback(line, "http://127.0.0.1:49179/", state);
  if (got.kind == Callback::drop) {
    if (!got.code.empty()) __builtin_trap();
    return 0;
  }
  if (!line.starts_with("GET /?") || !line.ends_with('\n')) __builtin_trap();
  if (line.find(state) == std::string_view::npos && line.find('%') == std::string_view::npos &&
      line.find('+') == std::string_view::npos) {
    __builtin_trap();  // the state can only be there, spelled out or encoded
  }
  if (got.kind == Callback::denied && !got.code.empty()) __builtin_trap();
  return 0;
}
