#include "os/windows_credential_store.hpp"

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include "os/windows_text.hpp"

namespace velvane::os {
namespace {

enum class Held { none, ours, other, unknown };

// The system's copy of a secret is wiped before it is freed.
void release(PCREDENTIALW credential) {
  if (credential->CredentialBlob != nullptr) {
    ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
  }
  ::CredFree(credential);
}

// Target names are case-insensitive, our pairs are not: a credential found under the
// target is ours only when it was written under exactly the same name.
Held held_under(const std::wstring& target, PCREDENTIALW* out = nullptr) {
  PCREDENTIALW found = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
    return ::GetLastError() == ERROR_NOT_FOUND ? Held::none : Held::unknown;
  }
  const bool same = found->TargetName != nullptr && target == found->TargetName;
  if (same && out != nullptr) {
    *out = found;
  } else {
    release(found);
  }
  return same ? Held::ours : Held::other;
}

// Reading or removing a pair: only its own credential counts; another pair's (a name that
// differs only in case) is as good as none.
std::expected<void, StoreError> own_pair(Held held) {
  switch (held) {
    case Held::ours:
      return {};
    case Held::none:
    case Held::other:
      return std::unexpected(StoreError::not_found);
    case Held::unknown:
      break;
  }
  return std::unexpected(StoreError::failed);
}

}  // namespace

std::wstring WindowsCredentialStore::target_of(std::string_view service, std::string_view user) {
  if (service.empty() || service.find('/') != std::string_view::npos) return {};
  auto s = widen_utf8(service);
  auto u = widen_utf8(user);
  if (!s || !u) return {};
  return *s + L"/" + *u;
}

std::expected<std::string, StoreError> WindowsCredentialStore::read(std::string_view service,
                                                                    std::string_view user) {
  const std::wstring target = target_of(service, user);
  if (target.empty()) return std::unexpected(StoreError::failed);
  PCREDENTIALW found = nullptr;
  if (auto ours = own_pair(held_under(target, &found)); !ours) return std::unexpected(ours.error());
  // The copy we return is the caller's.
  std::string text(reinterpret_cast<const char*>(found->CredentialBlob), found->CredentialBlobSize);
  release(found);
  return text;
}

std::expected<void, StoreError> WindowsCredentialStore::write(std::string_view service,
                                                              std::string_view user,
                                                              std::string_view text) {
  std::wstring target = target_of(service, user);
  auto user_name = widen_utf8(user);
  if (target.empty() || !user_name || text.size() > kMaxText) {
    return std::unexpected(StoreError::failed);
  }
  // Never replace the credential of a pair whose name differs from ours only in case.
  const Held held = held_under(target);
  if (held == Held::other || held == Held::unknown) return std::unexpected(StoreError::failed);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.UserName = user_name->data();
  credential.CredentialBlobSize = static_cast<DWORD>(text.size());
  credential.CredentialBlob =
      text.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(text.data()));
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&credential, 0)) return std::unexpected(StoreError::failed);
  return {};
}

std::expected<void, StoreError> WindowsCredentialStore::remove(std::string_view service,
                                                               std::string_view user) {
  const std::wstring target = target_of(service, user);
  if (target.empty()) return std::unexpected(StoreError::failed);
  if (auto ours = own_pair(held_under(target)); !ours) return ours;
  if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
    return std::unexpected(::GetLastError() == ERROR_NOT_FOUND ? StoreError::not_found
                                                               : StoreError::failed);
  }
  return {};
}

}  // namespace velvane::os
