#include "main/supervisor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/use_future.hpp>

#include "os/memory_store.hpp"
#include "support/async.hpp"
#include "support/core_rig.hpp"

namespace velvane {
namespace {

using nlohmann::json;

TEST(LocalKey, ThirtyTwoLowercaseHexDigitsWithLeadingZerosKept) {
  std::array<std::byte, 16> zeros{};
  EXPECT_EQ(format_local_key(zeros), std::string(32, '0'));
  std::array<std::byte, 16> bits{};
  bits[15] = std::byte{0xAB};
  bits[0] = std::byte{0x0F};
  EXPECT_EQ(format_local_key(bits), "0f0000000000000000000000000000ab");
}

TEST(LocalKey, CreatedOnceAndReusedAfterwards) {
  os::MemoryStore store;
  vault::Vault vault(store);
  auto first = testing::run(ensure_local_key(vault));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_TRUE(std::all_of(first->begin(), first->end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << *first;
  vault::Vault again(store);  // as after a restart
  EXPECT_EQ(testing::run(ensure_local_key(again)).value(), *first);
}

TEST(LocalKey, UnusableStoreIsAVaultFault) {
  testing::CoreRig f;
  f.store.fail_at(os::MemoryStore::Op::read, 0);
  auto done = asio::co_spawn(f.pool, supervise(f.core), asio::use_future);
  done.get();
  auto snap = f.core.STATE.status();
  EXPECT_EQ(snap["fault"], "VAULT");
  EXPECT_EQ(snap["rtmp"], false);
}

TEST(SavedRecords, TheRecordsAnEarlierRunSavedShowAsSaved) {
  testing::CoreRig f;
  // Twitch and the custom server saved by an earlier run; TikTok's entry is no record.
  ASSERT_TRUE(f.vault.save("twitch", R"(["rtmps://live.example/app","k1"])"));
  ASSERT_TRUE(f.vault.save("custom", R"(["rtmps://own.example/live","k2"])"));
  ASSERT_TRUE(f.vault.save("tiktok", "not a record"));
  asio::co_spawn(f.pool, load_saved(f.core), asio::use_future).get();
  EXPECT_EQ(f.core.STATE.status()["saved"],
            json::parse("[false,false,false,false,true,false,false,true]"));
}

TEST(SavedRecords, AnUnreadableRecordIsNotSavedAndIsNoFault) {
  testing::CoreRig f;
  ASSERT_TRUE(f.vault.save("twitch", R"(["rtmps://live.example/app","k1"])"));
  ASSERT_TRUE(f.vault.save("kick", R"(["rtmps://live.example/app","k2"])"));
  // Kick's entry damaged; then the keyring fails the very next call (YouTube's lookup).
  ASSERT_TRUE(f.store.write(vault::kServiceName, "kick", "not a header"));
  f.store.fail_at(os::MemoryStore::Op::read, 0);
  asio::co_spawn(f.pool, load_saved(f.core), asio::use_future).get();
  auto snap = f.core.STATE.status();
  EXPECT_EQ(snap["saved"], json::parse("[false,false,false,false,true,false,false,false]"));
  EXPECT_FALSE(snap.contains("fault"));
}

// A keyring that cannot be used ends start-up at its vault step with the reason for the
// window, and the window may have that step run again, once per failure however often it
// asks (`retry` answers "STALE" otherwise).
TEST(VaultStep, AnUnusableKeyringIsExplainedAndItsStepRetriedOnce) {
  struct Case {
    const char* name;
    os::StoreAccess access;
    bool fail_read;
    const char* keyring;
  };
  constexpr Case cases[] = {
      {"no provider", os::StoreAccess::no_provider, false, "missing"},
      {"locked", os::StoreAccess::locked, false, "locked"},
      {"open but unreadable", os::StoreAccess::ready, true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreRig f;
    f.store.set_access(c.access);
    if (c.fail_read) f.store.fail_at(os::MemoryStore::Op::read, 0);
    EXPECT_EQ(f.call("retry").value, "STALE");  // nothing has failed yet
    asio::co_spawn(f.pool, supervise(f.core), asio::use_future).get();
    auto snap = f.core.STATE.status();
    EXPECT_EQ(snap["fault"], "VAULT");
    EXPECT_EQ(snap["keyring"], c.keyring);
    EXPECT_EQ(snap["rtmp"], false);
    EXPECT_EQ(f.store.opens(), 1u);

    // Still unusable: the step runs again and fails the same way; a retry asked while it
    // runs, or twice for one failure, starts nothing more.
    if (c.fail_read) f.store.fail_at(os::MemoryStore::Op::read, 0);
    EXPECT_EQ(f.call("retry").kind, Answer::Kind::ok);
    EXPECT_TRUE(f.core.STATE.wait_for([](const json& s) { return s.contains("fault"); }, std::chrono::seconds(30)));
    EXPECT_EQ(f.core.STATE.status()["keyring"], c.keyring);
    if (c.fail_read) f.store.fail_at(os::MemoryStore::Op::read, 0);
    f.store.slow_down(std::chrono::seconds(2));  // the keyring's prompt is up meanwhile
    EXPECT_EQ(f.call("retry").kind, Answer::Kind::ok);
    EXPECT_EQ(f.call("retry").value, "STALE");
    EXPECT_EQ(f.core.STATE.status()["keyring"], "waiting");
    EXPECT_TRUE(f.core.STATE.wait_for([](const json& s) { return s.contains("fault"); }, std::chrono::seconds(30)));
    EXPECT_EQ(f.store.opens(), 3u);
    EXPECT_TRUE(f.store.items().empty()) << "a failed step made a key";
  }
}

TEST(LocalKey, FailedFirstSaveIsAVaultFault) {
  os::MemoryStore store;
  vault::Vault vault(store);
  store.fail_at(os::MemoryStore::Op::write, 0);
  EXPECT_EQ(testing::run(ensure_local_key(vault)).error(), Code::vault);
}

}  // namespace
}  // namespace velvane
