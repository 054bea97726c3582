#pragma once
/// The operating system's credential store: one secret text per (service, user) pair.
/// Back-ends: `SecretServiceStore` (Linux, "os/secret_service_store.hpp"),
/// `WindowsCredentialStore` (the Windows Credential Manager,
/// "os/windows_credential_store.hpp"), and `MemoryStore` for tests ("os/memory_store.hpp").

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
};

/// The platform's store: the Secret Service on Linux, the Credential Manager on Windows.
/// Every call on it returns within a few seconds, never prompts, and may be made from any
/// thread.
[[nodiscard]] std::unique_ptr<CredentialStore> system_credential_store();

}  // namespace velvane::os
