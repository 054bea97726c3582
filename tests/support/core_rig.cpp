/*
 * Turns the dispatcher's callback replies into blocking calls by waiting on a future, and keeps a
 * shared record of each call so that replies can be counted once the pool has joined.
 */
#include "support/core_rig.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace velvane::testing {

// Shared with the reply, which may come after the caller stopped waiting.
struct CoreRig::Pending {
  std::string name;
  std::promise<velvane::Answer> answer;
  std::atomic<int> replies{0};
};

CoreRig::~CoreRig() {
  pool.join();
  for (const auto& c : calls_) EXPECT_LE(c->replies.load(), 1) << c->name << " was answered more than once";
}

velvane::Answer CoreRig::call(std::string_view name, nlohmann::json args, std::chrono::seconds limit) {
  auto pending = std::make_shared<Pending>();
  pending->name = std::string(name);
  calls_.push_back(pending);
  auto future = pending->answer.get_future();
  dispatcher.dispatch(name, std::move(args), [pending](velvane::Answer a) {
    // A promise takes one value, so a second set_value would throw; later replies are only
    // counted, for the destructor to report.
    if (pending->replies.fetch_add(1) == 0) pending->answer.set_value(std::move(a));
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    throw std::runtime_error("no answer to " + std::string(name) + " within " +
                             std::to_string(limit.count()) + " s");
  }
  return future.get();
}

}  // namespace velvane::testing
