#pragma once
/// Internal to the platforms module (Asio SSL inside): the TLS client context shared by the
/// server test and the HTTP client, and the HTTP client's connect. Include from .cpp files only.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "platforms/net.hpp"

namespace velvane::platforms::detail {

using SslStream = asio::ssl::stream<asio::ip::tcp::socket>;
using HostMap = decltype(Net::hosts);

/// The TLS client context that verifies peers against the system trust store, made at the
/// first call and shared after (the trust store is read once per process). `Code::tls`
/// when OpenSSL cannot make one.
[[nodiscard]] Result<std::shared_ptr<asio::ssl::context>> client_context();

/// Resolves `host` (from `overrides` when it is listed there), connects to `port` of each
/// address in turn, then runs the TLS client handshake with SNI and the certificate name
/// checked against `host` (an IP literal is checked as an address). `Code::tcp` when no
/// address accepts (or none resolves), `Code::tls` when the handshake fails. No time
/// limit of its own: the caller bounds it, and cancelling it ends every step promptly,
/// resolution included. `context` must outlive the stream.
[[nodiscard]] Task<Result<SslStream>> connect(asio::ssl::context& context, std::string host,
                                              std::uint16_t port, const HostMap* overrides);

}  // namespace velvane::platforms::detail
