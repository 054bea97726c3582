#pragma once
/// `settled(op)`: the one rule for an operation that ends abnormally. An exception thrown
/// out of `op` becomes `Code::state` ("STATE"), the word the window shows for a fault that
/// has no better name; nothing is swallowed and nothing is left unanswered.

#include "common/async/asio.hpp"
#include "common/code.hpp"

namespace velvane::async {

template <class T>
Task<Result<T>> settled(Task<Result<T>> op) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    co_return fail(Code::state);
  }
}

inline Task<Result<void>> settled(Task<void> op) {
  try {
    co_await std::move(op);
    co_return Result<void>{};
  } catch (...) {
    co_return fail(Code::state);
  }
}

}  // namespace velvane::async
