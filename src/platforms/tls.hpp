#pragma once
/// The server test: a destination's address checked, then a TLS connection opened to it.

#include <string>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "net/tls.hpp"
#include "platforms/url.hpp"

namespace velvane::platforms {

/// A destination server that passed the server test: its address as `parse` read it and
/// the open stream, on which nothing has been sent.
struct Connected {
  RtmpsUrl url;
  net::TlsStream stream;
};

/// The server test: `parse(url)` ("URL" unchanged), then `net::open_tls` to the domain
/// through `transport` (its port, its limit and its names; see `net::open_tls` for the
/// words of each failure).
///
/// A caller that only tests drops the result; a caller that publishes keeps both halves,
/// so the address is parsed once. `transport` must outlive the call. Safe to run
/// concurrently.
[[nodiscard]] Task<Result<Connected>> tls(const net::Transport& transport, std::string url);

}  // namespace velvane::platforms
