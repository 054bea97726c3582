// The vault over the real Secret Service, read back with another program's tool.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "os/secret_service_peer.hpp"
#include "os/secret_service_store.hpp"
#include "vault/vault_contract.hpp"

namespace velvane::vault {
namespace {

TEST(VaultOnSecretService, SavesAndReadsThroughTheKeyring) {
  testing::ensure_session_secret_service();
  os::SecretServiceStore store;
  testing::expect_vault_contract(store, [](const std::string& user) -> std::optional<std::string> {
    auto found = testing::run_tool({"secret-tool", "lookup", "service", std::string(kServiceName), "username", user});
    if (found.exit_code != 0) return std::nullopt;
    return std::move(found.out);
  });
}

}  // namespace
}  // namespace velvane::vault
