#pragma once
/// The network and desktop seams of the platforms module. The shipped program uses the
/// defaults; tests point them at loopback peers and shorten the limits.

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/code.hpp"
#include "os/browser.hpp"

namespace velvane::platforms {

/// Opens a web address in the user's browser; `Code::browser` when it cannot.
using UrlOpener = std::function<Result<void>(const std::string& url)>;

struct Net {
  /// The port every destination server is reached on.
  std::uint16_t tls_port = 443;
  /// The limit of one server test (`tls`): resolution, TCP and the TLS handshake together.
  std::chrono::steady_clock::duration tls_limit = std::chrono::seconds(6);
  /// Names answered from here instead of the system resolver (an empty list: the name
  /// does not resolve). Empty in the shipped program.
  std::map<std::string, std::vector<boost::asio::ip::address>, std::less<>> hosts;
  /// How a web page is shown to the user (portals, sign-in).
  UrlOpener open_url = &os::open_url;
};

}  // namespace velvane::platforms
