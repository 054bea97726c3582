#pragma once
// A status map and a vault over an in-memory store: what a module's operations run with;
// and waiting for a value to show in the status.
// (A test that includes this links the vault and os modules, as every caller does.)

#include <chrono>
#include <nlohmann/json.hpp>
#include <string_view>

#include "os/memory_store.hpp"
#include "status/status.hpp"
#include "vault/vault.hpp"

namespace velvane::testing {

struct Stores {
  os::MemoryStore store;
  vault::Vault vault{store};
  StatusMap state;
};

/// Waits on `state`'s change notification until its snapshot has `value` under `key` (an
/// absent key reads as null) or `limit` passes.
inline bool shows(const StatusMap& state, std::string_view key, const nlohmann::json& value,
                  std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  return state.wait_for(
      [&](const nlohmann::json& snapshot) {
        auto it = snapshot.find(key);
        return (it == snapshot.end() ? nlohmann::json() : *it) == value;
      },
      limit);
}

}  // namespace velvane::testing
