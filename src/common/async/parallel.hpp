#pragma once
/// `run_all(ops, until)`: runs every operation at the same time on the caller's executor and
/// gives each its `Result`, in the order of `ops`. An operation that throws reads as
/// `Code::state` (see `settled`). With `Until::first_failure` the first operation to fail
/// cancels the others; they end as their cancellation makes them end (usually "STATE"), so
/// a caller reads the failure that came first through `first_failure`.

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/async/settled.hpp"

namespace velvane::async {

enum class Until : std::uint8_t { all_done, first_failure };

template <class T>
struct Settled {
  std::vector<Result<T>> results;          // one for each operation, in the order given
  std::optional<std::size_t> first_failure;  // the index of the first to fail in time, if any
};

template <class T>
Task<Settled<T>> run_all(std::vector<Task<Result<T>>> ops, Until until = Until::all_done) {
  Settled<T> out;
  if (ops.empty()) co_return out;
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, settled(std::move(ops.front())), asio::deferred));
  std::vector<Op> spawned;
  spawned.reserve(ops.size());
  for (auto& op : ops) spawned.push_back(asio::co_spawn(ex, settled(std::move(op)), asio::deferred));
  auto condition = [until](std::exception_ptr, const Result<T>& r) {
    return (until == Until::first_failure && !r) ? asio::cancellation_type::all
                                                 : asio::cancellation_type::none;
  };
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(spawned))
                                      .async_wait(condition, asio::deferred);
  out.results.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    // `settled` catches inside the operation, so a spawn error is only a failed start.
    out.results.push_back(errors[i] ? Result<T>(fail(Code::state)) : std::move(results[i]));
  }
  for (auto k : order) {
    if (!out.results[k]) {
      out.first_failure = k;
      break;
    }
  }
  co_return out;
}

}  // namespace velvane::async
