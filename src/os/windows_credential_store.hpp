#pragma once
/// The Windows credential store: the Credential Manager. Each credential is one generic
/// credential (CRED_TYPE_GENERIC) with the target name "<service>/<user>", the user name
/// `user` and the text's UTF-8 bytes as its blob, persisted for this user on this machine
/// (CRED_PERSIST_LOCAL_MACHINE: kept across logons, not roamed). Other tools find it by
/// that target: `cmdkey /list:com.velvane.studio/master`.
///
/// The Credential Manager compares target names without regard to case; pairs do not.
/// A credential is only taken as a pair's when its stored target name is exactly the
/// pair's: another pair's credential under the same name in other case reads and removes
/// as `not_found` and is never overwritten (the write is `failed`).

#include <cstddef>
#include <string>

#include "os/credential_store.hpp"

namespace velvane::os {

class WindowsCredentialStore final : public CredentialStore {
 public:
  /// The most a credential's blob may hold (CRED_MAX_CREDENTIAL_BLOB_SIZE).
  static constexpr std::size_t kMaxText = 5 * 512;

  /// The target name of (`service`, `user`); empty when the pair has none: a service
  /// holding "/" (the target would not tell the pair apart) or text that is not UTF-8.
  [[nodiscard]] static std::wstring target_of(std::string_view service, std::string_view user);

  /// The blob of the generic credential. `not_found` only for ERROR_NOT_FOUND.
  std::expected<std::string, StoreError> read(std::string_view service,
                                              std::string_view user) override;

  /// Creates or replaces the credential. `failed` for text over `kMaxText` bytes
  /// (nothing is written) and whatever else CredWriteW refuses.
  std::expected<void, StoreError> write(std::string_view service, std::string_view user,
                                        std::string_view text) override;

  /// Deletes the credential; `not_found` only for ERROR_NOT_FOUND.
  std::expected<void, StoreError> remove(std::string_view service, std::string_view user) override;
};

}  // namespace velvane::os
