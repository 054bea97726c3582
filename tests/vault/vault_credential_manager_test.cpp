// The vault over the Windows Credential Manager, read back without our store.

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "os/random.hpp"
#include "os/windows_credential_store.hpp"
#include "vault/base64.hpp"
#include "vault/vault.hpp"

namespace velvane::vault {
namespace {

// The blob of the generic credential "com.velvane.studio/<user>", if there is one.
std::optional<std::string> lookup(const std::string& user) {
  const std::string target = std::string(service_name) + "/" + user;
  const std::wstring wide(target.begin(), target.end());  // ASCII names only here
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &c)) return std::nullopt;
  std::string blob(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
  ::CredFree(c);
  return blob;
}

// Deletes, at the end of the test whatever happened, what the test may have created.
struct Cleanup {
  os::WindowsCredentialStore& store;
  std::vector<std::string> users;
  ~Cleanup() {
    for (auto& user : users) (void)store.remove(service_name, user);
  }
};

TEST(VaultOnCredentialManager, SavesAndReadsThroughTheCredentialManager) {
  os::WindowsCredentialStore store;
  Vault vault(store);
  const std::string name = "test-" + std::to_string(os::random_u64().value());
  Cleanup cleanup{store, {}};
  const bool had_master = lookup("master").has_value();
  if (!had_master) cleanup.users.push_back("master");
  cleanup.users.push_back(name);

  EXPECT_EQ(vault.get(name).error(), Code::empty);
  EXPECT_EQ(lookup("master").has_value(), had_master);

  const std::string first(1000, 'v');
  ASSERT_TRUE(vault.save(name, first));
  auto header = lookup(name);
  ASSERT_TRUE(header.has_value());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*header, m, std::regex("([0-9]+):2")));
  const std::string first_id = m[1];
  cleanup.users.push_back(name + "-" + first_id + "-0");
  cleanup.users.push_back(name + "-" + first_id + "-1");
  EXPECT_EQ(lookup(name + "-" + first_id + "-0").value_or("").size(), 900u);
  EXPECT_EQ(lookup(name + "-" + first_id + "-1").value_or("").size(), 472u);
  auto master = lookup("master");
  ASSERT_TRUE(master.has_value());
  auto key = base64_decode(*master);
  EXPECT_TRUE(key && key->size() == 32);  // the key itself is never printed
  EXPECT_TRUE(vault.get(name).value() == first);

  const std::string second =
      "segunda contrase\xc3\xb1"
      "a";
  ASSERT_TRUE(vault.save(name, second));
  header = lookup(name);
  ASSERT_TRUE(header.has_value());
  ASSERT_TRUE(std::regex_match(*header, m, std::regex("([0-9]+):1")));
  cleanup.users.push_back(name + "-" + std::string(m[1]) + "-0");
  EXPECT_NE(m[1], first_id);
  EXPECT_FALSE(lookup(name + "-" + first_id + "-0").has_value());
  EXPECT_FALSE(lookup(name + "-" + first_id + "-1").has_value());
  EXPECT_EQ(vault.get(name).value(), second);
}

}  // namespace
}  // namespace velvane::vault
