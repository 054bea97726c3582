#include "os/secret_service_store.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "os/random.hpp"
#include "os/secret_service_peer.hpp"
#include "os/store_contract.hpp"

namespace velvane::os {
namespace {

using namespace std::chrono_literals;
using testing::run_tool;

std::string unique_service() {
  return "com.velvane.test-" + std::to_string(random_u64().value());
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(SecretServiceStore, ReadsWritesAndRemovesItemsOtherToolsFind) {
  testing::ensure_session_secret_service();
  SecretServiceStore store;
  const std::string service = unique_service();

  EXPECT_EQ(store.read(service, "u").error(), StoreError::not_found);
  EXPECT_EQ(store.remove(service, "u").error(), StoreError::not_found);

  ASSERT_TRUE(store.write(service, "u", "first"));
  EXPECT_EQ(store.read(service, "u").value(), "first");
  ASSERT_TRUE(store.write(service, "u", "second"));
  EXPECT_EQ(store.read(service, "u").value(), "second");
  EXPECT_EQ(store.read(service, "v").error(), StoreError::not_found);

  auto lookup = run_tool({"secret-tool", "lookup", "service", service, "username", "u"});
  EXPECT_EQ(lookup.exit_code, 0);
  EXPECT_TRUE(lookup.out == "second");
  // A write replaces the item rather than adding one; the label names the user.
  auto search = run_tool({"secret-tool", "search", "--all", "service", service, "username", "u"});
  EXPECT_EQ(count_of(search.out, "label = "), 1u);
  EXPECT_EQ(count_of(search.out, "label = Velvane: u\n"), 1u);

  const std::string long_text(900, 'x');
  ASSERT_TRUE(store.write(service, "long", long_text));
  EXPECT_TRUE(store.read(service, "long").value() == long_text);
  ASSERT_TRUE(store.write(service, "blank", ""));
  EXPECT_EQ(store.read(service, "blank").value(), "");

  for (const char* user : {"u", "long", "blank"}) {
    SCOPED_TRACE(user);
    EXPECT_TRUE(store.remove(service, user));
    EXPECT_EQ(store.read(service, user).error(), StoreError::not_found);
  }
  EXPECT_NE(run_tool({"secret-tool", "lookup", "service", service, "username", "u"}).exit_code, 0);
}

TEST(SecretServiceStore, MeetsTheStoreContract) {
  testing::ensure_session_secret_service();
  SecretServiceStore store;
  testing::expect_store_contract(store, unique_service());
}

// The scenarios below point the process at a bus of their own, so each runs in a fresh
// child process: libsecret and GDBus keep process-wide connections once used.
// Each returns 0 on success or the number of the first check that failed.

int no_bus_scenario() {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velvane-test-bus", 1);
  SecretServiceStore store(500ms);
  if (store.read("s", "u") != std::unexpected(StoreError::failed)) return 1;
  if (store.write("s", "u", "x") != std::unexpected(StoreError::failed)) return 2;
  if (store.remove("s", "u") != std::unexpected(StoreError::failed)) return 3;
  return 0;
}

int locked_scenario() {
  testing::PrivateSecretService peer;
  peer.use();
  SecretServiceStore store;
  if (!store.write("s", "u", "kept")) return 1;
  if (!peer.lock()) return 2;
  // Never reported as missing (the vault would then make a new key), never unlocked.
  if (store.read("s", "u") != std::unexpected(StoreError::failed)) return 3;
  if (store.write("s", "u", "x") != std::unexpected(StoreError::failed)) return 4;
  if (store.write("s", "other", "x") != std::unexpected(StoreError::failed)) return 5;
  if (store.remove("s", "u") != std::unexpected(StoreError::failed)) return 6;
  // Searching works while locked, so absence is still told apart.
  if (store.read("s", "absent") != std::unexpected(StoreError::not_found)) return 7;
  return 0;
}

// A frozen daemon keeps its bus name but answers nothing; D-Bus alone would wait 25 s.
int frozen_scenario(bool used_before) {
  testing::PrivateSecretService peer;
  peer.use();
  // A store holds only its limit; the connection, context and session it uses are the
  // process's, so the patient store sees whatever the given-up calls left behind. Calls
  // to a live daemon get a long limit: under disk load its writes wait on fsync.
  SecretServiceStore store(500ms);
  SecretServiceStore patient(10s);
  if (used_before && !patient.write("s", "u", "v")) return 1;
  peer.freeze();
  auto start = std::chrono::steady_clock::now();
  if (store.read("s", "u") != std::unexpected(StoreError::failed)) return 2;
  if (store.write("s", "u", "x") != std::unexpected(StoreError::failed)) return 3;
  if (store.remove("s", "u") != std::unexpected(StoreError::failed)) return 4;
  // Three calls, each cancelled at 0.5 s; far below what one un-cancelled call takes.
  if (std::chrono::steady_clock::now() - start > 15s) return 5;
  // Calls given up on leave nothing behind that spoils the next ones.
  peer.thaw();
  using Text = std::expected<std::string, StoreError>;
  if (patient.read("s", "u") !=
      (used_before ? Text("v") : Text(std::unexpect, StoreError::not_found))) {
    return 6;
  }
  if (!patient.write("s", "u", "w") || patient.read("s", "u") != Text("w")) return 7;
  return 0;
}

// A keyring daemon that restarts (a crash, a new login) ends the transfer session the
// process had opened with the old one; the next calls must work all the same.
int restart_scenario() {
  using Text = std::expected<std::string, StoreError>;
  testing::PrivateSecretService peer;
  peer.use();
  SecretServiceStore store;
  if (!store.write("s", "u", "kept")) return 1;
  peer.restart_keyring();
  if (store.read("s", "u") != Text("kept")) return 2;
  if (!store.write("s", "u", "new")) return 3;
  if (store.read("s", "u") != Text("new")) return 4;
  return 0;
}

class SecretServiceStoreFailure : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SecretServiceStoreFailure, NoSessionBusFailsInsteadOfNotFound) {
  EXPECT_EXIT(::_exit(no_bus_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretServiceStoreFailure, LockedKeyringFailsWithoutUnlocking) {
  EXPECT_EXIT(::_exit(locked_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretServiceStoreFailure, RecoversWhenTheDaemonRestarts) {
  EXPECT_EXIT(::_exit(restart_scenario()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SecretServiceStoreFailure, FrozenDaemonFailsAtTheDeadline) {
  EXPECT_EXIT(::_exit(frozen_scenario(false)), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(::_exit(frozen_scenario(true)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velvane::os
