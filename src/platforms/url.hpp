#pragma once
/// The destination server URL rule: `rtmps://<domain>[:443]/<application>...`.

#include <string>
#include <string_view>

#include "common/code.hpp"

namespace velvane::platforms {

/// A destination server URL that passed `parse`.
struct RtmpsUrl {
  /// The domain: percent-decoded, ASCII lower case, never an IP literal, never empty.
  std::string host;
  /// The path as a URL parser serialises it: starts with "/", dot segments resolved,
  /// percent-encoding kept as written.
  std::string path;
  /// `path` with every leading and trailing "/" removed; never empty.
  std::string app;
};

/// Parses `url` the way a WHATWG URL parser does (leading and trailing C0 controls and
/// spaces dropped, tabs and newlines removed anywhere, scheme case-insensitive, empty
/// port = no port, dot segments resolved) and accepts it only when:
///   - the scheme is "rtmps";
///   - the port is absent or 443 (leading zeros allowed, "0443" is 443);
///   - there is a host, and after percent-decoding and lower-casing it is a domain name:
///     no IPv6 or IPvFuture literal, nothing an IPv4 parser would take as a number
///     ("192.0.2.1", "0x7f.1", "2130706433", "1.2.3.999" ...), ASCII only (there is no
///     IDNA mapping here), no forbidden domain code point;
///   - user name and password are empty ("rtmps://@h/app" is "rtmps://h/app");
///   - there is no query and no fragment, not even an empty one ("?" or "#" alone);
///   - the path without its leading and trailing "/" is not empty.
/// Anything else, including a text the parser refuses (characters it would have to
/// percent-encode on the fly, such as spaces or non-ASCII, are refused), is `Code::url`.
/// Pure; safe from any thread.
[[nodiscard]] Result<RtmpsUrl> parse(std::string_view url);

}  // namespace velvane::platforms
