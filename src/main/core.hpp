#pragma once
/// The one object that owns what is process-wide: the status map, the published plan, the
/// change lock and the vault. `main()` makes exactly one; every component receives what it
/// needs by reference, so a test builds its own `Core` with fakes and runs in isolation.

#include "common/async/asio.hpp"
#include "common/async/mutex.hpp"
#include "common/async/watch.hpp"
#include "main/modes.hpp"
#include "main/status.hpp"
#include "vault/vault.hpp"

namespace velvane {

struct Core {
  Core(asio::any_io_executor executor, vault::Vault& vault)
      : executor(std::move(executor)), vault(vault) {}
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  /// The multi-threaded runtime every command and relay task runs on.
  asio::any_io_executor executor;
  StatusMap STATE;
  /// The published plan the destination workers follow (all zero at first).
  async::Watch<Modes> PLAN{Modes{}};
  /// Serialises starts, updates and the YouTube choice; taken without waiting by them.
  async::AsyncMutex CHANGE;
  vault::Vault& vault;
};

}  // namespace velvane
