#include "platforms/catalogue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/memory_store.hpp"
#include "support/async.hpp"
#include "net/tls_peer.hpp"

namespace velvane::platforms {
namespace {

using testing::ClosedPort;
using testing::TestCa;
using testing::TlsServer;

TEST(Catalogue, TableOrderNamesAndPortals) {
  const char* names[] = {"youtube", "facebook", "instagram", "tiktok",
                         "twitch",  "kick",     "vimeo",     "custom"};
  const char* paths[] = {"/", "/live/producer/", "/", "/live/creator", "/", "/channel/stream",
                         "/live"};
  for (std::size_t i = 0; i < kPlatforms.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(kPlatforms[i].name, names[i]);
    if (i == kCustom) {
      EXPECT_TRUE(kPlatforms[i].portal.empty());
      continue;
    }
    std::string_view portal = kPlatforms[i].portal;
    ASSERT_TRUE(portal.starts_with("https://"));
    auto path = portal.substr(portal.find('/', 8));
    EXPECT_EQ(path, paths[i]);
  }
}

TEST(Catalogue, PortalOpensThePageOfIndexZeroToSix) {
  std::vector<std::string> opened;
  UrlOpener open = [&](const std::string& url) -> Result<void> {
    opened.push_back(url);
    return {};
  };
  for (std::uint64_t i = 0; i < 7; ++i) EXPECT_TRUE(portal(i, open).has_value());
  ASSERT_EQ(opened.size(), 7u);
  EXPECT_EQ(opened[0], "https://studio.youtube.com/");
  EXPECT_EQ(opened[6], "https://vimeo.com/live");
  for (std::uint64_t i : {std::uint64_t{7}, std::uint64_t{8}, ~std::uint64_t{0}}) {
    EXPECT_EQ(portal(i, open).error(), Code::id);
  }
  EXPECT_EQ(opened.size(), 7u);
  UrlOpener broken = [](const std::string&) -> Result<void> { return fail(Code::browser); };
  EXPECT_EQ(portal(2, broken).error(), Code::browser);
}

TEST(Record, StoredFormIsACompactTwoStringArray) {
  EXPECT_EQ(encode({"rtmps://a.example/app", "k\"e\\y\n"}).value(),
            R"(["rtmps://a.example/app","k\"e\\y\n"])");
  EXPECT_EQ(encode({"", ""}).value(), R"(["",""])");
  EXPECT_EQ(encode({"rtmps://a/app", "cl\xc3\xa9"}).value(), "[\"rtmps://a/app\",\"cl\xc3\xa9\"]");
  EXPECT_EQ(encode({"rtmps://a/app", "bad\xff"}).error(), Code::vault);
}

TEST(Record, OnlyAnArrayOfExactlyTwoStringsReadsBack) {
  struct Case {
    const char* name;
    std::string stored;
    bool ok;
  };
  const Case cases[] = {
      {"record", R"(["rtmps://a.example/app","key"])", true},
      {"empty key", R"(["rtmps://a.example/app",""])", true},
      {"blank key", R"(["rtmps://a.example/app","   "])", true},
      {"spaced out", " [ \"u\" ,\n\"k\" ] ", true},
      {"one string", R"(["rtmps://a.example/app"])", false},
      {"three strings", R"(["u","k","x"])", false},
      {"object", R"({"url":"u","key":"k"})", false},
      {"number in place of key", R"(["u",5])", false},
      {"null key", R"(["u",null])", false},
      {"nested", R"([["u"],"k"])", false},
      {"not JSON", "u k", false},
      {"trailing text", R"(["u","k"]x)", false},
      {"empty", "", false},
      {"invalid UTF-8", "[\"u\",\"k\xff\"]", false},
      {"deeply nested", std::string(100'000, '[') + std::string(100'000, ']'), false},
      {"huge string", "[\"" + std::string(5'000'000, 'x') + "\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode(c.stored);
    EXPECT_EQ(read.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(read.error(), Code::vault);
    }
  }
  EXPECT_EQ(decode(R"(["rtmps://a.example/app","  k "])").value(),
            (Destination{"rtmps://a.example/app", "  k "}));
}

class Records : public ::testing::Test {
 protected:
  Records() { TestCa::get(); }

  // Runs `save` on a fresh io_context.
  Result<void> save(std::uint64_t i, std::string url, std::string key) {
    return testing::run(platforms::save(vault, net, i, std::move(url), std::move(key)));
  }
  std::optional<std::string> stored(std::string_view name) {
    auto got = vault.get(name);
    if (!got) return std::nullopt;
    return *got;
  }

  os::MemoryStore store;
  vault::Vault vault{store};
  TlsServer server{TestCa::get().leaf({"localhost"}), &TlsServer::hold};
  net::Transport net{.tls_port = server.port()};
};

TEST_F(Records, LoadTellsMissingFromUnreadable) {
  EXPECT_EQ(load(vault, 8).error(), Code::id);
  EXPECT_EQ(load(vault, 3).error(), Code::empty);
  for (const char* bad : {R"(["u"])", R"(["u","k","x"])", R"({"url":"u","key":"k"})", "x"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(vault.save("tiktok", bad).has_value());
    EXPECT_EQ(load(vault, 3).error(), Code::vault);
  }
  ASSERT_TRUE(vault.save("tiktok", R"(["rtmps://h.example/app",""])").has_value());
  EXPECT_EQ(load(vault, 3).value(), (Destination{"rtmps://h.example/app", ""}));
  // The vault's own failure passes through.
  store.fail_at(os::MemoryStore::Op::read, 0);
  EXPECT_EQ(load(vault, 3).error(), Code::vault);
}

TEST_F(Records, SaveTestsTheServerThenStoresBothTextsUnchanged) {
  ASSERT_TRUE(save(4, "rtmps://localhost/app", " key with spaces ").has_value());
  EXPECT_EQ(stored("twitch"), R"(["rtmps://localhost/app"," key with spaces "])");
  EXPECT_EQ(load(vault, 4).value(), (Destination{"rtmps://localhost/app", " key with spaces "}));
  EXPECT_EQ(server.server_names().size(), 1u);
}

TEST_F(Records, IndexOutsideTheTableIsRefusedOnlyAfterTheServerTest) {
  EXPECT_EQ(save(8, "rtmps://localhost/app", "k").error(), Code::id);
  EXPECT_EQ(server.server_names().size(), 1u);
  EXPECT_EQ(save(8, "rtmp://localhost/app", "k").error(), Code::url);
  ClosedPort closed;
  net.tls_port = closed.port();
  EXPECT_EQ(save(8, "rtmps://localhost/app", "k").error(), Code::tcp);
  EXPECT_TRUE(store.items().empty());
}

TEST_F(Records, FailedSaveKeepsThePreviousRecord) {
  ASSERT_TRUE(save(0, "rtmps://localhost/live2", "old").has_value());
  const auto before = stored("youtube");

  EXPECT_EQ(save(0, "rtmps://localhost:1935/live2", "new").error(), Code::url);
  TlsServer untrusted(TestCa::get().self_signed("localhost"), &TlsServer::hold);
  net.tls_port = untrusted.port();
  EXPECT_EQ(save(0, "rtmps://localhost/live2", "new").error(), Code::tls);
  net.tls_port = server.port();
  store.fail_at(os::MemoryStore::Op::write, 0);
  EXPECT_EQ(save(0, "rtmps://localhost/live2", "new").error(), Code::vault);

  EXPECT_EQ(stored("youtube"), before);
  EXPECT_EQ(load(vault, 0).value().key, "old");
}

}  // namespace
}  // namespace velvane::platforms
