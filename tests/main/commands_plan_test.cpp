// The `plan` window command through the dispatcher: its arguments and its refusals.

#include <gtest/gtest.h>

#include "main/commands.hpp"
#include "platforms/catalogue.hpp"
#include "net/tls_peer.hpp"
#include "support/core_rig.hpp"

namespace velvane {
namespace {

using nlohmann::json;

TEST(PlanCommand, ArgumentRulesComeBeforeTheWords) {
  testing::CoreRig f;
  struct Case {
    const char* args;
    Answer::Kind kind;
    const char* word;  // for errors
  };
  const Case cases[] = {
      {R"({"modes":[1,0,0,0,0,0,0],"action":"start","single":false})", Answer::Kind::invalid_args, ""},
      {R"({"modes":[256,0,0,0,0,0,0,0],"action":"start","single":false})", Answer::Kind::invalid_args, ""},
      {R"({"modes":[1,0,0,0,0,0,0,0],"single":false})", Answer::Kind::invalid_args, ""},
      {R"({"modes":[1,0,0,0,0,0,0,0],"action":"start","single":"no"})", Answer::Kind::invalid_args, ""},
      {R"({"modes":[11,0,0,0,0,0,0,0],"action":"start","single":false})", Answer::Kind::error, "INPUT"},
      {R"({"modes":[0,0,0,0,0,0,0,0],"action":"pause","single":false})", Answer::Kind::error, "STALE"},
      {R"({"modes":[0,0,0,0,0,0,0,0],"action":"stop","single":false})", Answer::Kind::ok, ""},
      {R"({"modes":[1,0,0,0,0,0,0,0],"action":"start","single":false,"hold":"300"})", Answer::Kind::invalid_args, ""},
      {R"({"modes":[1,0,0,0,0,0,0,0],"action":"start","single":false,"hold":-1})", Answer::Kind::invalid_args, ""},
      {R"({"modes":[1,0,0,0,0,0,0,0],"action":"start","single":false,"hold":1801})", Answer::Kind::error, "INPUT"},
      {R"({"modes":[1,0,0,0,0,0,0,0],"action":"start","single":false,"hold":99999999999})", Answer::Kind::error, "INPUT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto a = f.call("plan", json::parse(c.args));
    EXPECT_EQ(a.kind, c.kind);
    if (c.kind == Answer::Kind::error) {
      EXPECT_EQ(a.value, c.word);
    }
    if (c.kind == Answer::Kind::invalid_args) {
      EXPECT_NE(a.value.get<std::string>().find("plan"), std::string::npos);
    }
    if (c.kind == Answer::Kind::ok) {
      EXPECT_TRUE(a.value.is_null());
    }
  }
}

TEST(PlanCommand, UnconfiguredDestinationIsEmpty) {
  testing::CoreRig f;
  f.core.STATE.listening();
  auto a = f.call("plan", json::parse(R"({"modes":[0,0,0,1,0,0,0,0],"action":"start","single":false})"));
  EXPECT_EQ(a.kind, Answer::Kind::error);
  EXPECT_EQ(a.value, "EMPTY");
  EXPECT_EQ(f.core.STATE.status()["armed"], false);
}

// A never-saved destination beside saved ones: its check fails at once while the others
// still wait for the vault's thread or their TLS servers, and abandoning those must neither
// crash the process nor leave the start hanging. Many rounds, so every order of the vault's
// answers, the failure and the abandon occurs.
TEST(PlanCommand, NeverSavedBesideSavedOnesIsEmptyEveryTime) {
  testing::TlsServer server{(testing::TestCa::get(), testing::TestCa::get().leaf({"localhost"})),
                            &testing::TlsServer::hold};
  testing::CoreRig f(4);  // after the server: its tasks end before it goes
  f.core.net.tls_port = server.port();
  f.core.STATE.listening();
  for (unsigned i : {4u, 5u}) {  // Twitch and Kick saved, Facebook and Vimeo never
    auto record = platforms::encode({"rtmps://localhost/app", "sk_" + std::to_string(i)});
    ASSERT_TRUE(record);
    ASSERT_TRUE(f.vault.save(platforms::kPlatforms[i].name, *record));
  }
  // Facebook's check reads the vault first, so the others are abandoned while they wait
  // for it; Vimeo's last, so they are abandoned during their TLS tests.
  const json starts[] = {
      json::parse(R"({"modes":[0,1,0,0,1,1,0,0],"action":"start","single":false})"),
      json::parse(R"({"modes":[0,0,0,0,1,1,1,0],"action":"start","single":false})"),
  };
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    // A slow keyring in some rounds, so the saved ones are still queued for the vault.
    f.store.slow_down(std::chrono::milliseconds(round % 3));
    auto a = f.call("plan", starts[round % 2], std::chrono::seconds(30));
    ASSERT_EQ(a.kind, Answer::Kind::error);
    ASSERT_EQ(a.value, "EMPTY");
  }
  EXPECT_EQ(f.core.STATE.status()["armed"], false);
  EXPECT_GT(server.accepted(), 0);  // some rounds were abandoned during their TLS tests
}

}  // namespace
}  // namespace velvane
