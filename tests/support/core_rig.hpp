#pragma once
// A core over an in-memory vault, served by a pool of threads (two unless told), with the window's dispatcher over
// it: the calls of the page, made from a test. (`velvane::Answer` in full: the fake OBS has
// an `Answer` of its own in this namespace.)

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "main/commands.hpp"
#include "os/memory_store.hpp"
#include "vault/vault.hpp"

namespace velvane::testing {

struct CoreRig {
  explicit CoreRig(int threads = 2) : pool(threads) {}
  CoreRig(const CoreRig&) = delete;
  CoreRig& operator=(const CoreRig&) = delete;
  /// Lets every task end, then fails the test if any call was answered more than once.
  ~CoreRig();

  /// Dispatches one call and waits up to `limit` for its answer; throws (failing the test)
  /// when none comes in time.
  velvane::Answer call(std::string_view name, nlohmann::json args = nlohmann::json::object(),
              std::chrono::seconds limit = std::chrono::seconds(60));

  asio::thread_pool pool;
  os::MemoryStore store;
  vault::Vault vault{store};
  Core core{pool.get_executor(), vault};
  Dispatcher dispatcher{core};

 private:
  struct Pending;
  std::vector<std::shared_ptr<Pending>> calls_;
};

}  // namespace velvane::testing
