#pragma once
// Running a coroutine to its end from a test, and the pieces every OBS test needs.

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "common/async/asio.hpp"
#include "status/status.hpp"
#include "os/memory_store.hpp"
#include "vault/vault.hpp"

namespace velvane::testing {

/// Runs `task` on a fresh io_context of this thread and returns its result.
template <class T>
T run(Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> Task<void> { out.emplace(co_await std::move(task)); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

/// A status map and a vault over an in-memory store.
struct Stores {
  os::MemoryStore store;
  vault::Vault vault{store};
  StatusMap state;
};

/// Polls `condition` every 10 ms for up to `seconds` (for state written by another thread).
template <class F>
bool eventually(F condition, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace velvane::testing
