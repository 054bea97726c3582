#pragma once
/// The Linux credential store: the freedesktop Secret Service (GNOME Keyring, KWallet)
/// through libsecret. Each credential is one item in the default collection with the
/// attributes `service` and `username` and the label "Velvane: <user>", so other tools
/// find it: `secret-tool lookup service com.velvane.studio username master`.

#include <chrono>

#include "os/credential_store.hpp"

namespace velvane::os {

class SecretServiceStore final : public CredentialStore {
 public:
  static constexpr std::chrono::milliseconds kDefaultLimit{3000};

  /// `limit` bounds each call: when the service is missing, frozen or slow, the call
  /// is cancelled at the limit and answers `failed` soon after, never hanging.
  explicit SecretServiceStore(std::chrono::milliseconds limit = kDefaultLimit);

  /// The secret of the most recently modified matching item. `not_found` when no item
  /// matches; `failed` when the service cannot be used or every match is locked
  /// (a locked keyring is never unlocked: that would prompt the user).
  std::expected<std::string, StoreError> read(std::string_view service,
                                              std::string_view user) override;

  /// Creates or replaces the item in the default collection. `failed` when there is no
  /// default collection or it is locked (neither is created nor unlocked: both prompt).
  std::expected<void, StoreError> write(std::string_view service, std::string_view user,
                                        std::string_view text) override;

  /// Deletes every matching item. `not_found` when none matches; `failed` when the
  /// service cannot be used or a match is locked (then nothing is deleted).
  std::expected<void, StoreError> remove(std::string_view service, std::string_view user) override;

  /// Asks the Secret Service to unlock its default collection, or to create it when there
  /// is none: the provider (GNOME Keyring, KWallet) shows its own prompt. `no_provider`
  /// when nothing owns the Secret Service on the session bus (or there is no bus);
  /// `locked` when the collection is still locked or missing afterwards (the prompt was
  /// dismissed or not answered within `limit`, and then it is dismissed).
  StoreAccess open(std::chrono::milliseconds limit) override;

 private:
  std::chrono::milliseconds limit_;
};

}  // namespace velvane::os
