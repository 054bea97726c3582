// The vault over the real Secret Service, read back with another program's tool.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/random.hpp"
#include "os/secret_service_peer.hpp"
#include "os/secret_service_store.hpp"
#include "vault/base64.hpp"
#include "vault/vault.hpp"

namespace velvane::vault {
namespace {

using testing::run_tool;

// The chunk id of a header "<id>:<count>" with the given count.
std::optional<std::string> header_id(const std::string& header, std::string_view count) {
  auto colon = header.find(':');
  if (colon == 0 || colon == std::string::npos || header.substr(colon + 1) != count) return std::nullopt;
  auto id = header.substr(0, colon);
  if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return id;
}

testing::ToolResult lookup(const std::string& user) {
  return run_tool(
      {"secret-tool", "lookup", "service", std::string(service_name), "username", user});
}

// Deletes, at the end of the test whatever happened, what the test may have created.
struct Cleanup {
  os::SecretServiceStore& store;
  std::vector<std::string> users;
  ~Cleanup() {
    for (auto& user : users) (void)store.remove(service_name, user);
  }
};

TEST(VaultOnSecretService, SavesAndReadsThroughTheKeyring) {
  testing::ensure_session_secret_service();
  os::SecretServiceStore store;
  Vault vault(store);
  const std::string name = "test-" + std::to_string(os::random_u64().value());
  Cleanup cleanup{store, {}};
  // A master key that was there before the test (a developer's keyring) is left alone.
  const bool had_master = lookup("master").exit_code == 0;
  if (!had_master) cleanup.users.push_back("master");
  cleanup.users.push_back(name);

  EXPECT_EQ(vault.get(name).error(), Code::empty);
  EXPECT_EQ(lookup("master").exit_code == 0, had_master);

  const std::string first(1000, 'v');
  ASSERT_TRUE(vault.save(name, first));
  auto header = lookup(name);
  ASSERT_EQ(header.exit_code, 0);
  auto first_header = header_id(header.out, "2");
  ASSERT_TRUE(first_header) << header.out;
  const std::string first_id = *first_header;
  cleanup.users.push_back(name + "-" + first_id + "-0");
  cleanup.users.push_back(name + "-" + first_id + "-1");
  EXPECT_EQ(lookup(name + "-" + first_id + "-0").out.size(), 900u);
  EXPECT_EQ(lookup(name + "-" + first_id + "-1").out.size(), 472u);
  auto master = lookup("master");
  ASSERT_EQ(master.exit_code, 0);
  auto key = base64_decode(master.out);
  EXPECT_TRUE(key && key->size() == 32);  // the key itself is never printed
  EXPECT_TRUE(vault.get(name).value() == first);

  const std::string second =
      "segunda contrase\xc3\xb1"
      "a";
  ASSERT_TRUE(vault.save(name, second));
  header = lookup(name);
  auto second_id = header_id(header.out, "1");
  ASSERT_TRUE(second_id) << header.out;
  cleanup.users.push_back(name + "-" + *second_id + "-0");
  EXPECT_NE(*second_id, first_id);
  EXPECT_NE(lookup(name + "-" + first_id + "-0").exit_code, 0);
  EXPECT_NE(lookup(name + "-" + first_id + "-1").exit_code, 0);
  EXPECT_EQ(vault.get(name).value(), second);
}

}  // namespace
}  // namespace velvane::vault
