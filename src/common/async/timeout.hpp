#pragma once
/// `with_timeout(limit, op)`: run `op` and give up when `limit` elapses first.
///
/// With Asio's `||` an operand that throws never "wins", so an early throw would look like
/// a timeout after the full delay; the operand is therefore run through `settled`, which
/// turns a throw into `Code::state` at once. Whatever `op` owns (sockets, child processes,
/// sub-tasks) is dropped with it when the limit wins.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <variant>

#include "common/async/asio.hpp"
#include "common/async/settled.hpp"
#include "common/code.hpp"

namespace velvane::async {

template <class T>
Task<Result<T>> with_timeout(std::chrono::steady_clock::duration limit, Task<Result<T>> op,
                             Code on_timeout = Code::timeout) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (settled(std::move(op)) || timer.async_wait(use_tuple));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return fail(on_timeout);
}

/// Sleeps for `d`. Cancellation throws (operation_aborted) rather than returning early,
/// so the losing branch of a `||` stops where it stands instead of carrying on.
inline Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velvane::async
