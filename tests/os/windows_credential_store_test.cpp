#include "os/windows_credential_store.hpp"

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

#include <gtest/gtest.h>

#include <string>

#include "os/exe_dir.hpp"
#include "os/process.hpp"
#include "os/random.hpp"
#include "os/store_contract.hpp"
#include "os/windows_text.hpp"

namespace velvane::os {
namespace {

using Text = std::expected<std::string, StoreError>;

std::string unique_service() {
  return "com.velvane.test-" + std::to_string(random_u64().value());
}

// The credential as the Credential Manager holds it, read without our store.
struct Raw {
  bool found = false;
  DWORD persist = 0;
  std::string user;
  std::string blob;
};

Raw raw_read(const std::wstring& target) {
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &c)) return {};
  Raw raw{true, c->Persist, narrow_utf16(c->UserName ? c->UserName : L"").value_or(""),
          std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize)};
  ::CredFree(c);
  return raw;
}

std::size_t count_under(const std::string& service) {
  DWORD count = 0;
  PCREDENTIALW* list = nullptr;
  auto filter = *widen_utf8(service + "/*");
  if (!::CredEnumerateW(filter.c_str(), 0, &count, &list)) return 0;
  ::CredFree(list);
  return count;
}

TEST(WindowsCredentialStore, MeetsTheStoreContract) {
  WindowsCredentialStore store;
  testing::expect_store_contract(store, unique_service());
}

TEST(WindowsCredentialStore, WritesGenericCredentialsOtherToolsFind) {
  WindowsCredentialStore store;
  const std::string service = unique_service();
  ASSERT_TRUE(store.write(service, "master", "one"));
  ASSERT_TRUE(store.write(service, "master", "two"));
  ASSERT_TRUE(store.write(service, "local", "three"));

  auto target = *widen_utf8(service + "/master");
  EXPECT_EQ(WindowsCredentialStore::target_of(service, "master"), target);
  Raw raw = raw_read(target);
  ASSERT_TRUE(raw.found);
  EXPECT_EQ(raw.user, "master");
  EXPECT_TRUE(raw.blob == "two");
  EXPECT_EQ(raw.persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  // A write replaces the credential rather than adding one.
  EXPECT_EQ(count_under(service), 2u);

  ASSERT_TRUE(store.remove(service, "master"));
  EXPECT_FALSE(raw_read(target).found);
  ASSERT_TRUE(store.remove(service, "local"));
  EXPECT_EQ(count_under(service), 0u);
}

TEST(WindowsCredentialStore, RefusalsAreFailuresThatChangeNothing) {
  WindowsCredentialStore store;
  const std::string service = unique_service();
  ASSERT_TRUE(store.write(service, "u", "kept"));
  const std::string biggest(WindowsCredentialStore::kMaxText, 'b');
  EXPECT_EQ(store.write(service, "u", biggest + "b"), std::unexpected(StoreError::failed));
  EXPECT_EQ(store.read(service, "u"), Text("kept"));
  ASSERT_TRUE(store.write(service, "u", biggest));
  EXPECT_TRUE(store.read(service, "u") == Text(biggest));

  // A service holding the separator has no target of its own: never "missing".
  for (const std::string& bad : {std::string("a/b"), std::string(""), std::string("\xff")}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(store.read(bad, "u"), std::unexpected(StoreError::failed));
    EXPECT_EQ(store.write(bad, "u", "x"), std::unexpected(StoreError::failed));
    EXPECT_EQ(store.remove(bad, "u"), std::unexpected(StoreError::failed));
  }
  EXPECT_TRUE(store.remove(service, "u"));
}

// The Credential Manager would take "Master" for "master"; the pairs stay apart.
TEST(WindowsCredentialStore, NamesDifferingInCaseNeverShareACredential) {
  WindowsCredentialStore store;
  const std::string service = unique_service();
  ASSERT_TRUE(store.write(service, "master", "key"));
  EXPECT_EQ(store.read(service, "Master"), std::unexpected(StoreError::not_found));
  EXPECT_EQ(store.write(service, "Master", "other"), std::unexpected(StoreError::failed));
  EXPECT_EQ(store.remove(service, "MASTER"), std::unexpected(StoreError::not_found));
  EXPECT_EQ(store.read(service, "master"), Text("key"));
  EXPECT_TRUE(store.remove(service, "master"));
}

TEST(WindowsCredentialStore, OutlivesTheProcessThatWroteIt) {
  WindowsCredentialStore store;
  const std::string service = unique_service();
  ASSERT_TRUE(store.write(service, "u", "from the parent"));
  asio::io_context io;
  auto read_in_child = [&] {
    auto child = ChildProcess::spawn(
        io.get_executor(), executable_dir().value() / "os_test_child.exe", {"read", service, "u"},
        {.in = Stdio::null, .out = Stdio::pipe, .err = Stdio::null});
    if (!child) throw std::system_error(child.error());
    std::string text;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
          char buf[256];
          for (;;) {
            auto [ec, n] = co_await child->out().async_read_some(asio::buffer(buf), use_tuple);
            text.append(buf, n);
            if (ec) break;
          }
          co_await child->wait_exit();
        },
        asio::detached);
    io.run();
    io.restart();
    return text;
  };
  EXPECT_TRUE(read_in_child() == "from the parent");
  ASSERT_TRUE(store.remove(service, "u"));
  EXPECT_EQ(read_in_child(), "not_found");
}

}  // namespace
}  // namespace velvane::os
