// The vault over the Windows Credential Manager, read back without our store.

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "os/windows_credential_store.hpp"
#include "vault/vault.hpp"
#include "vault/vault_contract.hpp"

namespace velvane::vault {
namespace {

// The blob of the generic credential "com.velvane.studio/<user>", if there is one.
std::optional<std::string> lookup(const std::string& user) {
  const std::string target = std::string(kServiceName) + "/" + user;
  const std::wstring wide(target.begin(), target.end());  // ASCII names only here
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  std::string blob(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
  ::CredFree(c);
  return blob;
}

TEST(VaultOnCredentialManager, SavesAndReadsThroughTheCredentialManager) {
  os::WindowsCredentialStore store;
  testing::expect_vault_contract(store, lookup);
}

}  // namespace
}  // namespace velvane::vault
