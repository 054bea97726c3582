#pragma once
// Runs one coroutine to its end on a fresh io_context in the calling thread.

#include <exception>
#include <optional>

#include "common/async/asio.hpp"

namespace velvane::testing {

template <class T>
T run(Task<T> task) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

}  // namespace velvane::testing
