#include "net/connect.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>

namespace velvane::net {

namespace {

using asio::ip::tcp;
using Endpoints = std::vector<tcp::endpoint>;

// The system resolver cannot be cancelled (getaddrinfo runs to its end on Asio's own
// thread), so its answer is delivered through a channel that we can stop waiting on: a
// stuck DNS server then costs a thread for a while, never the caller's time limit.
Task<Result<Endpoints>> resolve(std::string host, std::uint16_t port) {
  using Channel =
      asio::experimental::concurrent_channel<void(boost::system::error_code, Endpoints)>;
  struct Pending {
    explicit Pending(const asio::any_io_executor& ex) : resolver(ex), answer(ex, 1) {}
    tcp::resolver resolver;
    Channel answer;
  };
  auto pending = std::make_shared<Pending>(co_await asio::this_coro::executor);
  pending->resolver.async_resolve(
      host, std::to_string(port),
      [pending](const boost::system::error_code& ec, const tcp::resolver::results_type& results) {
        Endpoints endpoints;
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        pending->answer.try_send(ec, std::move(endpoints));
      });
  auto [ec, endpoints] = co_await pending->answer.async_receive(use_tuple);
  if (ec || endpoints.empty()) co_return fail(Code::tcp);
  co_return std::move(endpoints);
}

}  // namespace

Task<Result<tcp::socket>> connect_tcp(std::string host, std::uint16_t port, const HostMap* overrides) {
  auto executor = co_await asio::this_coro::executor;

  const std::vector<asio::ip::address>* listed = nullptr;
  if (overrides) {
    if (auto it = overrides->find(host); it != overrides->end()) listed = &it->second;
  }
  Endpoints endpoints;
  if (listed) {
    for (const auto& address : *listed) endpoints.emplace_back(address, port);
    if (endpoints.empty()) co_return fail(Code::tcp);
  } else {
    auto resolved = co_await resolve(host, port);
    if (!resolved) co_return fail(resolved.error());
    endpoints = std::move(*resolved);
  }

  tcp::socket socket(executor);
  for (const auto& endpoint : endpoints) {
    boost::system::error_code ignored;
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(endpoint, use_tuple);
    if (!ec) co_return std::move(socket);
    // A cancelled wait (the caller's limit) ends the walk over the addresses too.
    if (ec == asio::error::operation_aborted) break;
  }
  co_return fail(Code::tcp);
}

}  // namespace velvane::net
