#pragma once
// What every CredentialStore does, checked on one service nobody else uses: missing is
// told apart, writes replace, pairs do not bleed into each other, long and empty texts
// come back whole, and a removed credential is missing again.

#include <gtest/gtest.h>

#include <string>

#include "os/credential_store.hpp"

namespace velvane::testing {

inline void expect_store_contract(os::CredentialStore& store, const std::string& service) {
  using os::StoreError;
  using Text = std::expected<std::string, StoreError>;
  using Done = std::expected<void, StoreError>;
  const Text missing(std::unexpect, StoreError::not_found);
  const Done none(std::unexpect, StoreError::not_found);

  EXPECT_EQ(store.read(service, "u"), missing);
  EXPECT_EQ(store.remove(service, "u"), none);

  ASSERT_TRUE(store.write(service, "u", "first"));
  EXPECT_EQ(store.read(service, "u"), Text("first"));
  ASSERT_TRUE(store.write(service, "u", "second"));
  EXPECT_EQ(store.read(service, "u"), Text("second"));
  EXPECT_EQ(store.read(service, "v"), missing);
  EXPECT_EQ(store.read(service + ".other", "u"), missing);
  EXPECT_EQ(store.read(service, "U"), missing);

  const std::string long_text(900, 'x');
  ASSERT_TRUE(store.write(service, "long", long_text));
  EXPECT_TRUE(store.read(service, "long") == Text(long_text));
  ASSERT_TRUE(store.write(service, "blank", ""));
  EXPECT_EQ(store.read(service, "blank"), Text(""));
  ASSERT_TRUE(store.write(service, "local-123-0", "chunk"));
  EXPECT_EQ(store.read(service, "local-123-0"), Text("chunk"));

  for (const char* user : {"u", "long", "blank", "local-123-0"}) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(store.remove(service, user));
    EXPECT_EQ(store.read(service, user), missing);
    EXPECT_EQ(store.remove(service, user), none);
  }
}

}  // namespace velvane::testing
