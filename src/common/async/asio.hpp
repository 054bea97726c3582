#pragma once
/// The async runtime vocabulary used across modules: Boost.Asio C++20 coroutines.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velvane {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

/// Completion token under which no I/O error throws: results arrive as tuples.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace velvane
