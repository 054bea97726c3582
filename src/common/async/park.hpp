#pragma once
/// `park()`: waits until cancelled. A branch of a `||` that has done its job awaits it, so
/// that finishing does not end the whole `||`.

#include <chrono>

#include "common/async/asio.hpp"

namespace velvane::async {

inline Task<void> park() {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::steady_clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace velvane::async
