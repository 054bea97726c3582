#pragma once
// A status map and a vault over an in-memory store: what a module's operations run with.
// (A test that includes this links the vault and os modules, as every caller does.)

#include "os/memory_store.hpp"
#include "status/status.hpp"
#include "vault/vault.hpp"

namespace velvane::testing {

struct Stores {
  os::MemoryStore store;
  vault::Vault vault{store};
  StatusMap state;
};

}  // namespace velvane::testing
