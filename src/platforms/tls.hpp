#pragma once
/// The server test: a destination's address checked, then a TLS connection opened to it.

#include <string>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "net/tls.hpp"
#include "platforms/net.hpp"

namespace velvane::platforms {

/// The server test: `parse(url)` ("URL" unchanged), then `net::open_tls` to the domain on
/// port `net.tls_port` under `net.tls_limit`, with the names of `net.hosts` answered from
/// there (see `net::open_tls` for the words of each failure).
///
/// Returns the open stream, on which nothing has been sent; a caller that only tests
/// drops it. `net` must outlive the call. Safe to run concurrently.
[[nodiscard]] Task<Result<net::TlsStream>> tls(const Net& net, std::string url);

}  // namespace velvane::platforms
