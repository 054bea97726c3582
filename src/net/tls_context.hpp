#pragma once
/// Asio SSL inside: the TLS client context shared by every connection of the process, and
/// the checks a client connection makes of its server. For the few .cpp files that drive an
/// SSL connection themselves (the HTTPS client); include from .cpp files only.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "common/code.hpp"

namespace velvane::net {

/// The TLS client context that verifies peers against the system trust store, made at the
/// first call and shared after (the trust store is read once per process). `Code::tls`
/// when OpenSSL cannot make one.
[[nodiscard]] Result<std::shared_ptr<asio::ssl::context>> client_context();

/// Sets up `ssl` to verify its server as `host`: server name indication and the
/// certificate's name checked against it, or, for an IP literal, its address. False when
/// OpenSSL refuses a setting.
[[nodiscard]] bool verify_as(SSL* ssl, const std::string& host);

}  // namespace velvane::net
