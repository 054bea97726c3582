#pragma once
// What the vault does over every system store, read back without our store: a missing
// name is empty and creates no key, a long secret is cut into chunks under a header, the
// master key is 32 bytes in base64, and a new save replaces the old chunks.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/credential_store.hpp"
#include "os/random.hpp"
#include "common/base64.hpp"
#include "vault/vault.hpp"

namespace velvane::testing {

/// How a back-end's test reads the system's credential for `user` with another tool: its
/// text, or nothing when there is none.
using CredentialLookup = std::function<std::optional<std::string>(const std::string& user)>;

inline void expect_vault_contract(os::CredentialStore& store, const CredentialLookup& lookup) {
  using vault::kServiceName;
  // The chunk id of a header "<id>:<count>" with the given count.
  auto header_id = [](const std::optional<std::string>& header, std::string_view count) -> std::optional<std::string> {
    if (!header) return std::nullopt;
    auto colon = header->find(':');
    if (colon == 0 || colon == std::string::npos || header->substr(colon + 1) != count) return std::nullopt;
    auto id = header->substr(0, colon);
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return id;
  };
  // Deletes, at the end whatever happened, what the test may have created.
  struct Cleanup {
    os::CredentialStore& store;
    std::vector<std::string> users;
    ~Cleanup() {
      for (auto& user : users) (void)store.remove(kServiceName, user);
    }
  };

  vault::Vault vault(store);
  const std::string name = "test-" + std::to_string(os::random_u64().value());
  Cleanup cleanup{store, {}};
  // A master key that was there before the test (a developer's keyring) is left alone.
  const bool had_master = lookup("master").has_value();
  if (!had_master) cleanup.users.push_back("master");
  cleanup.users.push_back(name);

  EXPECT_EQ(vault.get(name).error(), Code::empty);
  EXPECT_EQ(lookup("master").has_value(), had_master);

  const std::string first(1000, 'v');
  ASSERT_TRUE(vault.save(name, first));
  auto header = lookup(name);
  auto first_header = header_id(header, "2");
  ASSERT_TRUE(first_header) << header.value_or("(none)");
  const std::string first_id = *first_header;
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
  auto second_id = header_id(header, "1");
  ASSERT_TRUE(second_id) << header.value_or("(none)");
  cleanup.users.push_back(name + "-" + *second_id + "-0");
  EXPECT_NE(*second_id, first_id);
  EXPECT_FALSE(lookup(name + "-" + first_id + "-0").has_value());
  EXPECT_FALSE(lookup(name + "-" + first_id + "-1").has_value());
  EXPECT_EQ(vault.get(name).value(), second);
}

}  // namespace velvane::testing
