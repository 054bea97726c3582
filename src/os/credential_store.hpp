#pragma once
/// The operating system's credential store: one secret text per (service, user) pair.
/// Back-ends: `SecretServiceStore` (Linux, "os/secret_service_store.hpp"),
/// `WindowsCredentialStore` (the Windows Credential Manager,
/// "os/windows_credential_store.hpp"), and `MemoryStore` for tests ("os/memory_store.hpp").

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace velvane::os {

/// Why a store call failed. `not_found` means only that no credential exists under that
/// address; everything else (store unreachable, locked, timed out, refused) is `failed`.
/// A write or remove that failed by running out of time may still take effect later,
/// when a slow store gets to it; it is never half done.
enum class StoreError { not_found, failed };

/// Whether the store can be used, after its provider was asked to make it usable.
/// `no_provider`: nothing serves the store here (on Linux: no Secret Service on the
/// session bus); `locked`: the provider is there but the place credentials go is still
/// locked or not created (its owner dismissed the provider's prompt or did not answer);
/// `failed`: anything else.
enum class StoreAccess { ready, no_provider, locked, failed };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  /// The text stored under (`service`, `user`).
  virtual std::expected<std::string, StoreError> read(std::string_view service,
                                                      std::string_view user) = 0;

  /// Stores `text` under (`service`, `user`), replacing what was there.
  virtual std::expected<void, StoreError> write(std::string_view service, std::string_view user,
                                                std::string_view text) = 0;

  /// Deletes the credential (`service`, `user`); `not_found` when there was none.
  virtual std::expected<void, StoreError> remove(std::string_view service,
                                                 std::string_view user) = 0;

  /// Asks the store's provider to make the store usable: to unlock the place credentials
  /// are written to, or to create it. The provider may show its own prompt for that (the
  /// caller never asks for any password itself); the call waits up to `limit` for its
  /// owner's answer. The only call here that may prompt. Stores that are always usable
  /// answer `ready` at once.
  virtual StoreAccess open(std::chrono::milliseconds limit) {
    (void)limit;
    return StoreAccess::ready;
  }
};

/// The platform's store: the Secret Service on Linux, the Credential Manager on Windows.
/// Every call on it except `open` returns within a few seconds and never prompts; any may
/// be made from any thread.
[[nodiscard]] std::unique_ptr<CredentialStore> system_credential_store();

}  // namespace velvane::os
