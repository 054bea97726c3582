// The window's OBS commands through the dispatcher, against the fake OBS server.

#include <gtest/gtest.h>

#include "main/commands.hpp"
#include "status/keys.hpp"
#include "obs_client/model.hpp"
#include "support/core_rig.hpp"

namespace velvane {
namespace {

using nlohmann::json;

struct Fixture : testing::CoreRig {
  testing::ObsModel model;
  testing::FakeObs obs{"pw", model.answerer()};

  Fixture() {
    core.obs = obs.endpoint();
    EXPECT_TRUE(vault.save("local", "0123456789abcdef0123456789abcdef"));
    core.STATE.listening();
  }
  // Every task ends before the fake OBS goes.
  ~Fixture() { pool.join(); }
};

TEST(ObsCommands, TrackArgumentRules) {
  Fixture f;
  ASSERT_TRUE(f.vault.save("obs", "pw"));
  auto seven = f.call("obs_track", {{"track", 7}});
  EXPECT_EQ(seven.kind, Answer::Kind::error);
  EXPECT_EQ(seven.value, "INPUT");
  EXPECT_EQ(f.obs.connections(), 0);
  for (auto args : {json{{"track", 256}}, json{{"track", -1}}, json{{"track", "1"}}, json::object()}) {
    SCOPED_TRACE(args.dump());
    EXPECT_EQ(f.call("obs_track", args).kind, Answer::Kind::invalid_args);
  }
  f.model.track = "2";
  auto read = f.call("obs_track", {{"track", 0}});
  EXPECT_EQ(read.kind, Answer::Kind::ok);
  EXPECT_EQ(read.value, 2);
  auto set = f.call("obs_track", {{"track", 4}});
  EXPECT_EQ(set.kind, Answer::Kind::ok);
  EXPECT_EQ(set.value, 4);
}

TEST(ObsCommands, ConfigureIndexEight) {
  Fixture f;
  struct Case {
    const char* name;
    std::string key;
    bool rtmp;
    const char* expected;
  };
  const Case cases[] = {
      {"blank password", "   ", true, "EMPTY"},
      {"local server not listening", "pw", false, "INPUT"},
      {"wrong password", "pw ", true, "OBS"},  // sent exactly as typed, not trimmed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.rtmp) {
      f.core.STATE.listening();
    } else {
      f.core.STATE.listener_broken("1935");
    }
    auto a = f.call("configure", {{"i", 8}, {"url", ""}, {"key", c.key}});
    EXPECT_EQ(a.kind, Answer::Kind::error);
    EXPECT_EQ(a.value, c.expected);
    EXPECT_EQ(f.vault.get("obs").error(), Code::empty);
  }
  EXPECT_EQ(f.obs.connections(), 1);  // only the wrong password reached OBS

  f.core.STATE.listening();
  auto ok = f.call("configure", {{"i", 8}, {"url", "ignored"}, {"key", "pw"}});
  EXPECT_EQ(ok.kind, Answer::Kind::ok);
  EXPECT_EQ(ok.value, nullptr);
  EXPECT_EQ(f.vault.get("obs").value(), "pw");
  EXPECT_EQ(f.model.service["streamServiceSettings"]["server"], "rtmp://127.0.0.1:1935/live");
}

}  // namespace
}  // namespace velvane
