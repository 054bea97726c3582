#pragma once
/// The supervisor: the one long-lived task started at start-up. In order it makes sure
/// the vault holds the local stream key, then runs the relay's long-lived parts. A failure
/// leaves a `fault` word in the status map and ends it; the window keeps working.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/async/asio.hpp"
#include "common/code.hpp"
#include "main/core.hpp"
#include "os/credential_store.hpp"
#include "relay_engine/ingest.hpp"

namespace velvane {

/// 128 bits written as exactly 32 lowercase hexadecimal digits, leading zeros kept.
[[nodiscard]] std::string format_local_key(const std::array<std::byte, 16>& bits);

/// The vault's "local" entry, created from fresh random bits the first time.
/// Errors: `Code::vault` for any vault or random-source failure. The store is called on the
/// vault's own thread.
[[nodiscard]] Task<Result<std::string>> ensure_local_key(vault::Vault& vault);

/// Starts the eight workers of each ingest session: each follows the plan and publishes
/// its destination through its own connection attempts.
[[nodiscard]] relay::StartWorker destination_workers(Core& core);

/// Marks every destination whose record the vault holds (and can read) as saved, so the
/// window shows what an earlier run configured. Never fails: an unreadable record simply
/// does not count as saved.
Task<void> load_saved(Core& core);

/// Runs the supervisor to its end. Detached by the caller; never throws. When the keyring
/// cannot be used it ends at once, leaving the fault "VAULT" and the keyring's state, and
/// marks the vault step as one a retry may run again (`Core::vault_retry`).
Task<void> supervise(Core& core);

/// Starts `supervise` detached on the runtime; an abnormal end leaves the fault "STATE".
void start_supervisor(Core& core);

/// Starts the supervisor again when it ended at its vault step, once however often it is
/// asked; false when there is nothing to retry (it is running, or got past that step).
[[nodiscard]] bool retry_start(Core& core);

/// The line for whoever started Velvane from a terminal when the keyring cannot be used:
/// what is missing and what to do, in the same terms as the window. Names no secret.
[[nodiscard]] std::string_view keyring_help(os::StoreAccess access);

}  // namespace velvane
