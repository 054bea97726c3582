#pragma once
/// The TCP connection under every stream to a server: a name resolved (or answered from a
/// list of overrides), then each of its addresses tried in turn.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/async/asio.hpp"
#include "common/code.hpp"

namespace velvane::net {

/// Names answered from here instead of the system resolver (an empty list: the name does
/// not resolve).
using HostMap = std::map<std::string, std::vector<asio::ip::address>, std::less<>>;

/// Resolves `host` (from `overrides` when it is listed there) and connects to `port` of
/// each address in turn until one accepts. `Code::tcp` when the name has no address or
/// none accepts. No time limit of its own: the caller bounds it, and cancelling it ends
/// every step promptly, resolution included (which is abandoned, not awaited).
[[nodiscard]] Task<Result<asio::ip::tcp::socket>> connect_tcp(std::string host, std::uint16_t port,
                                                              const HostMap* overrides);

}  // namespace velvane::net
