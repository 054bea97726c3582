#pragma once
// Running a coroutine to its end from a test, and waiting for work done on other threads.

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/async/asio.hpp"

namespace velvane::testing {

namespace detail {
template <class T>
Task<void> keep(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}
inline Task<void> keep(Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}
}  // namespace detail

/// Runs `task` to its end on `io`, served by the calling thread and `threads - 1` more, and
/// returns its value or rethrows what it threw. `io` is restarted afterwards, so a test can
/// run one task after another on it (and keep objects bound to it, such as a child process).
template <class T>
T run(asio::io_context& io, Task<T> task, int threads = 1) {
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> out{};
  std::exception_ptr error;
  asio::co_spawn(io, detail::keep(std::move(task), out), [&error](std::exception_ptr e) { error = e; });
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  io.restart();
  if (error) std::rethrow_exception(error);
  if (!out) throw std::logic_error("the task was left unfinished when its io_context ran out of work");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

/// Runs `task` to its end on a fresh io_context served by `threads` threads.
template <class T>
T run(Task<T> task, int threads = 1) {
  asio::io_context io;
  return run(io, std::move(task), threads);
}

/// A task on an io_context served by a thread of its own, from construction until
/// destruction, which stops the io_context (dropping the task) and joins the thread.
class Background {
 public:
  explicit Background(Task<void> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() {
    io_.stop();
    thread_.join();
  }

 private:
  asio::io_context io_;
  std::thread thread_;
};

/// Checks `condition` every 10 ms until it holds or `limit` passes, for a fact that has no
/// notification of its own (a status value has: `StatusMap::wait_for`).
template <class F>
bool eventually(F condition, std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace velvane::testing
