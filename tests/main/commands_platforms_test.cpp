// The `configure` and `portal` window commands, through the dispatcher, on a core built
// over an in-memory credential store and real TLS servers on loopback.

#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/tls_peer.hpp"
#include "support/core_rig.hpp"

namespace velvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ClosedPort;
using testing::TestCa;
using testing::TlsServer;

class Commands : public ::testing::Test {
 protected:
  Commands() {
    core.net.tls_port = server.port();
    core.net.open_url = [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      if (browser_fails) return fail(Code::browser);
      return {};
    };
  }
  // Generous: a TLS test on a loaded machine.
  Answer call(std::string_view name, json args) { return rig.call(name, std::move(args), 60s); }
  static std::string error_of(const Answer& a) {
    return a.kind == Answer::Kind::error ? a.value.get<std::string>() : "(no error) " + a.value.dump();
  }
  std::optional<std::string> stored(std::string_view name) {
    auto got = vault.get(name);
    if (!got) return std::nullopt;
    return *got;
  }

  TlsServer server{(TestCa::get(), TestCa::get().leaf({"localhost"})), &TlsServer::hold};
  testing::CoreRig rig;  // after the servers: its tasks end before they go
  os::MemoryStore& store = rig.store;
  vault::Vault& vault = rig.vault;
  Core& core = rig.core;
  std::vector<std::string> opened;
  bool browser_fails = false;
};

TEST_F(Commands, PortalOpensThePlatformPageAtOnce) {
  auto a = call("portal", {{"i", 3u}});
  EXPECT_EQ(a.kind, Answer::Kind::ok);
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(opened, std::vector<std::string>{"https://www.tiktok.com/live/creator"});

  EXPECT_EQ(error_of(call("portal", {{"i", 7u}})), "ID");
  browser_fails = true;
  EXPECT_EQ(error_of(call("portal", {{"i", 0u}})), "BROWSER");
  EXPECT_EQ(opened.size(), 2u);
}

TEST_F(Commands, PortalArgumentsAreTheShellsError) {
  for (const json& args : {json::object(), json{{"i", "3"}}, json{{"i", -1}}, json{{"i", 1.5}}}) {
    SCOPED_TRACE(args.dump());
    auto a = call("portal", args);
    EXPECT_EQ(a.kind, Answer::Kind::invalid_args);
    EXPECT_NE(a.value.get<std::string>().find("portal"), std::string::npos);
  }
  EXPECT_TRUE(opened.empty());
}

TEST_F(Commands, ConfigureSavesTheTrimmedRecord) {
  auto a = call("configure", {{"i", 5u},
                              {"url", " \t rtmps://localhost/app///\xc2\xa0"},
                              {"key", "\xe3\x80\x80 sk_live_1 \n"}});
  ASSERT_EQ(a.kind, Answer::Kind::ok) << a.value.dump();
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(stored("kick"), R"(["rtmps://localhost/app","sk_live_1"])");
  EXPECT_EQ(server.server_names(), std::vector<std::string>{"localhost"});
  // The window learns that Kick's record is saved, and nothing of it.
  auto snap = core.STATE.status();
  EXPECT_EQ(snap["saved"], json::parse("[false,false,false,false,false,true,false,false]"));
  EXPECT_EQ(snap.dump().find("sk_live_1"), std::string::npos);
  EXPECT_EQ(snap.dump().find("localhost"), std::string::npos);
}

TEST_F(Commands, AFailedSaveMarksNothingSaved) {
  ClosedPort closed;
  core.net.tls_port = closed.port();
  EXPECT_EQ(error_of(call("configure", {{"i", 3u}, {"url", "rtmps://localhost/app"}, {"key", "k"}})), "TCP");
  EXPECT_EQ(error_of(call("configure", {{"i", 3u}, {"url", "rtmp://localhost/app"}, {"key", "k"}})), "URL");
  // OBS's password is no destination record.
  call("configure", {{"i", 8u}, {"url", ""}, {"key", "pw"}});
  EXPECT_EQ(core.STATE.status()["saved"], json(std::vector<bool>(8, false)));
}

TEST_F(Commands, BlankKeyIsEmptyForEveryIndexBeforeAnythingElse) {
  for (unsigned i : {0u, 3u, 8u, 9u}) {
    for (const char* key : {"", "   ", "\t\n", "\xc2\xa0\xe2\x80\x83"}) {
      SCOPED_TRACE(std::to_string(i) + " [" + key + "]");
      EXPECT_EQ(error_of(call("configure", {{"i", i}, {"url", "rtmps://localhost/app"}, {"key", key}})),
                "EMPTY");
    }
  }
  EXPECT_TRUE(server.server_names().empty());
  EXPECT_TRUE(store.items().empty());
}

TEST_F(Commands, ConfigureChecksTheUrlBeforeAnyNetworkAndTheIndexAfterTheServer) {
  EXPECT_EQ(error_of(call("configure", {{"i", 3u}, {"url", "rtmp://localhost/app"}, {"key", "k"}})),
            "URL");
  // Trailing slashes go first, so a URL of only a host is left without an application.
  EXPECT_EQ(error_of(call("configure", {{"i", 3u}, {"url", "rtmps://localhost///"}, {"key", "k"}})),
            "URL");
  EXPECT_TRUE(server.server_names().empty());

  EXPECT_EQ(error_of(call("configure", {{"i", 9u}, {"url", "rtmps://localhost/app"}, {"key", "k"}})),
            "ID");
  EXPECT_EQ(server.server_names().size(), 1u);

  ClosedPort closed;
  core.net.tls_port = closed.port();
  EXPECT_EQ(error_of(call("configure", {{"i", 9u}, {"url", "rtmps://localhost/app"}, {"key", "k"}})),
            "TCP");
  EXPECT_TRUE(store.items().empty());
}

TEST_F(Commands, ConfigureArgumentsAreTheShellsError) {
  const json cases[] = {
      {{"url", "rtmps://localhost/app"}, {"key", "k"}},
      {{"i", 1u}, {"key", "k"}},
      {{"i", 1u}, {"url", "rtmps://localhost/app"}},
      {{"i", 1u}, {"url", 5}, {"key", "k"}},
      {{"i", 1u}, {"url", "rtmps://localhost/app"}, {"key", nullptr}},
      {{"i", "1"}, {"url", "rtmps://localhost/app"}, {"key", "k"}},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.dump());
    auto a = call("configure", args);
    EXPECT_EQ(a.kind, Answer::Kind::invalid_args);
    EXPECT_NE(a.value.get<std::string>().find("configure"), std::string::npos);
  }
  EXPECT_TRUE(server.server_names().empty());
}

}  // namespace
}  // namespace velvane
