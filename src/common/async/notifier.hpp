#pragma once
/// A one-waiter wake-up flag: `notify()` from any thread, `wait()` in one coroutine.
/// A notify that arrives before the wait is kept (the flag holds one token), so a waiter
/// that checks its condition under a lock, releases it and then waits can never miss a
/// wake-up. Several notifies before a wait collapse into one.

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "common/async/asio.hpp"

namespace velvane::async {

class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}

  /// Thread-safe; never blocks.
  void notify() noexcept { channel_.try_send(boost::system::error_code{}); }

  /// Waits for the next token (or takes the one already there). Cancellation throws
  /// (operation_aborted), so a cancelled waiter cannot carry on as if woken.
  Task<void> wait() { co_await channel_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace velvane::async
