#pragma once
/// The request line of the sign-in's redirect. Nothing here uses `Result`: the fuzz build
/// (clang 14, whose standard library has no usable std::expected) compiles it on its own.

#include <string>
#include <string_view>

namespace velvane::platforms {

/// What the callback wait made of one request line ("GET /?… HTTP/1.1\r\n").
enum class Callback { drop, code, denied };
struct CallbackLine {
  Callback kind = Callback::drop;
  std::string code;
};
/// Reads one request's first line: dropped (no answer) unless it is "GET /?<query> ",
/// the query without "#", with a "state" equal to `state` (compared in constant time);
/// then the code, or denied when there is none.
[[nodiscard]] CallbackLine read_callback(std::string_view line, std::string_view redirect,
                                         std::string_view state);

}  // namespace velvane::platforms
