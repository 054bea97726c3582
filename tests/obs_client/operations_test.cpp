/*
 * Checks the one-shot OBS operations: starting and stopping the stream, pointing OBS at the local
 * server, and reading or setting the audio track. Each operation runs to its end against a fake
 * server backed by the model, and the test then compares the result, the model's state and the
 * exact list of requests. That list matters as much as the result, since it shows at which check
 * an operation stopped and that nothing was sent after it. Most refusals are tables of cases, with
 * a new Rig for each so that no state carries over.
 */
#include "obs_client/operations.hpp"

#include <gtest/gtest.h>

#include "status/keys.hpp"
#include "obs_client/model.hpp"
#include "support/async.hpp"
#include "support/stores.hpp"

namespace velvane::obs_client {
namespace {

using nlohmann::json;
using testing::FakeObs;
using testing::run;

constexpr const char* kPassword = "secret";
constexpr const char* kLocalKey = "0123456789abcdef0123456789abcdef";

// Exactly what configure must send: the model stores the request data whole and the test compares
// it with this, use_auth included.
json local_service() {
  return {{"streamServiceType", "rtmp_custom"},
          {"streamServiceSettings", {{"server", std::string(kLocalServer)}, {"key", kLocalKey}, {"use_auth", false}}}};
}

// An OBS model behind a fake server, with the password and local key stored.
struct Rig {
  testing::Stores s;
  testing::ObsModel model;
  // Declared after the model because its callback points into it; members are destroyed in reverse
  // order, so the server goes first.
  FakeObs obs{kPassword, model.answerer()};

  Rig() {
    EXPECT_TRUE(s.vault.save("obs", kPassword));
    EXPECT_TRUE(s.vault.save("local", kLocalKey));
    // configure gives Code::input when the local listener is broken, so the rig starts with it
    // reported as listening.
    s.state.listening();
  }
  Context context(Limits limits = {}) { return {s.state, s.vault, obs.endpoint(), limits}; }
  /// The requests after the opening, in order.
  std::vector<std::string> requests() { return obs.requests(); }
};

// For cases where the server stays silent, so that they end after 400 ms.
Limits short_limits() {
  Limits l;
  l.command = l.configure = l.track = std::chrono::milliseconds(400);
  return l;
}

TEST(LocalTarget, NeedsTypeServerAndExactNonEmptyKey) {
  EXPECT_TRUE(local_target(local_service(), kLocalKey));
  EXPECT_FALSE(local_target(local_service(), ""));
  json empty_key = local_service();
  empty_key["streamServiceSettings"]["key"] = "";
  // Both keys are empty and so equal, yet the result must be false: an absent key must never count
  // as a match.
  EXPECT_FALSE(local_target(empty_key, ""));

  struct Case {
    const char* name;
    std::function<void(json&)> change;
  };
  // Each case spoils one thing in a service that would otherwise match. The comparison is exact,
  // so a trailing slash or the same hex key in capitals is already a different target.
  const Case cases[] = {
      {"other type", [](json& j) { j["streamServiceType"] = "rtmp_common"; }},
      {"trailing slash", [](json& j) { j["streamServiceSettings"]["server"] = "rtmp://127.0.0.1:1935/live/"; }},
      {"other key", [](json& j) { j["streamServiceSettings"]["key"] = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"key not a string", [](json& j) { j["streamServiceSettings"]["key"] = 1; }},
      {"no settings", [](json& j) { j.erase("streamServiceSettings"); }},
      {"settings not an object", [](json& j) { j["streamServiceSettings"] = "x"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json j = local_service();
    c.change(j);
    EXPECT_FALSE(local_target(j, kLocalKey));
  }
  // A service that is not an object at all must give false too, not throw.
  EXPECT_FALSE(local_target(json(nullptr), kLocalKey));
}

// The status is asked first, then the service, and only then is the action sent. Stopping an idle
// stream succeeds after one request because there is nothing left to do, while starting an active
// one is refused with Code::active.
TEST(Command, StartsAndStopsOnlyAStreamToTheLocalServer) {
  struct Case {
    const char* name;
    const char* request;
    bool streaming;
    bool ours;
    Result<void> expected;
    std::vector<std::string> requests;
  };
  const Case cases[] = {
      {"stop while idle: one request", "StopStream", false, true, {}, {"GetStreamStatus"}},
      {"start while streaming", "StartStream", true, true, fail(Code::active), {"GetStreamStatus"}},
      {"start, pointed elsewhere", "StartStream", false, false, fail(Code::target),
       {"GetStreamStatus", "GetStreamServiceSettings"}},
      {"stop, streaming elsewhere", "StopStream", true, false, fail(Code::target),
       {"GetStreamStatus", "GetStreamServiceSettings"}},
      {"start", "StartStream", false, true, {}, {"GetStreamStatus", "GetStreamServiceSettings", "StartStream"}},
      {"stop", "StopStream", true, true, {}, {"GetStreamStatus", "GetStreamServiceSettings", "StopStream"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.model.stream["outputActive"] = c.streaming;
    // Otherwise the model keeps its default service, which points to another server.
    if (c.ours) rig.model.service = local_service();
    EXPECT_EQ(run(command(rig.context(), c.request)), c.expected);
    EXPECT_EQ(rig.requests(), c.requests);
  }
}

TEST(Command, Failures) {
  {
    Rig rig;
    // An unknown request name is refused before any connection is made.
    EXPECT_EQ(run(command(rig.context(), "StartRecord")).error(), Code::input);
    EXPECT_EQ(rig.obs.connections(), 0);
  }
  {
    Rig rig;
    // Without outputActive the command can't tell whether a stream runs, so it fails instead of
    // taking it as idle and reporting success.
    rig.model.stream.erase("outputActive");
    EXPECT_EQ(run(command(rig.context(), "StopStream")).error(), Code::obs_request);
  }
  {
    Rig rig;
    rig.model.service = local_service();
    // The service in OBS still matches, but with no local key in the vault there is nothing to
    // compare it with.
    ASSERT_TRUE(rig.s.store.erase(vault::kServiceName, "local"));
    EXPECT_EQ(run(command(rig.context(), "StartStream")).error(), Code::empty);
  }
  {
    Rig rig;
    rig.model.service = local_service();
    rig.model.failing = {"StartStream"};
    EXPECT_EQ(run(command(rig.context(), "StartStream")).error(), Code::obs_request);
  }
  {
    Rig rig;
    rig.model.silent = {"GetStreamStatus"};
    // A command that runs out of time reports Code::obs, unlike obs_track, which reports
    // Code::timeout.
    EXPECT_EQ(run(command(rig.context(short_limits()), "StopStream")).error(), Code::obs);
  }
}

TEST(Configure, PointsObsAtTheLocalServerAndThenKeepsThePassword) {
  Rig rig;
  // Replaces the password saved by the rig, so that the check below proves configure wrote the new
  // one.
  ASSERT_TRUE(rig.s.vault.save("obs", "old"));
  EXPECT_TRUE(run(configure(rig.context(), kPassword)));
  EXPECT_EQ(rig.model.service, local_service());
  EXPECT_EQ(rig.s.vault.get("obs").value(), kPassword);
  // The settings are read back after being set, because OBS accepting the request doesn't prove
  // that it kept them.
  EXPECT_EQ(rig.requests(),
            (std::vector<std::string>{"GetStreamStatus", "SetStreamServiceSettings", "GetStreamServiceSettings"}));
}

// The new password may be stored only after the whole exchange has succeeded. The connection count
// tells a refusal made beforehand (0) from one made after connecting (1). In the last cases OBS
// has already been sent the settings, and still the old password must stay.
TEST(Configure, RefusalsLeaveTheStoredPasswordAlone) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string password;
    Code expected;
    std::size_t connections;
  };
  const Case cases[] = {
      {"local server not listening", [](Rig& r) { r.s.state.listener_broken("1935"); }, kPassword, Code::input, 0},
      {"wrong password", [](Rig&) {}, "wrong", Code::obs, 1},
      {"relay armed", [](Rig& r) { r.s.state.arm({1}); }, kPassword, Code::active, 1},
      {"OBS streaming", [](Rig& r) { r.model.stream["outputActive"] = true; }, kPassword, Code::active, 1},
      {"outputActive missing", [](Rig& r) { r.model.stream.erase("outputActive"); }, kPassword, Code::active, 1},
      {"another key reported afterwards", [](Rig& r) { r.model.reported_key = "other"; }, kPassword, Code::target, 1},
      {"setting refused", [](Rig& r) { r.model.failing = {"SetStreamServiceSettings"}; }, kPassword,
       Code::obs_request, 1},
      {"OBS stops answering", [](Rig& r) { r.model.silent = {"GetStreamServiceSettings"}; }, kPassword, Code::obs, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    ASSERT_TRUE(rig.s.vault.save("obs", "old"));
    c.setup(rig);
    EXPECT_EQ(run(configure(rig.context(short_limits()), c.password)).error(), c.expected);
    EXPECT_EQ(rig.s.vault.get("obs").value(), "old");
    EXPECT_EQ(static_cast<std::size_t>(rig.obs.connections()), c.connections);
  }
}

TEST(Configure, VaultSaveFailureIsTheResult) {
  Rig rig;
  // Set after the rig has saved its two secrets, so the failure falls on the save made by
  // configure.
  rig.s.store.fail_at(os::MemoryStore::Op::write, 0);
  EXPECT_EQ(run(configure(rig.context(), kPassword)).error(), Code::vault);
}

// Any value that fits in eight bits parses, so 255 passes and 256 does not; the narrower range of
// one to six is checked by the code that reads the track. The eleven-digit text must be rejected
// and not wrap round to a small number.
TEST(Track, ParsesDigitsWithOneOptionalPlus) {
  EXPECT_EQ(parse_track("+4"), 4);
  EXPECT_EQ(parse_track("004"), 4);
  EXPECT_EQ(parse_track("255"), 255);
  for (auto text : {"", "+", "++4", "4a", "-1", " 4", "256", "99999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_track(text));
  }
}

TEST(Track, ReadingChangesNothingEvenWhileStreaming) {
  Rig rig;
  rig.model.track = "2";
  rig.model.stream["outputActive"] = true;
  rig.s.state.publish_started(1);
  // Track 0 means read only. One request fetches the output mode and the other the track, and
  // neither the running stream nor the arriving media, which would both refuse a change, matters
  // here.
  EXPECT_EQ(run(obs_track(rig.context(), 0)).value(), 2);
  EXPECT_EQ(rig.requests(), (std::vector<std::string>{"GetProfileParameter", "GetProfileParameter"}));
}

// The parameter is written first, then OBS is switched to another profile and back, and only then
// is the track read again. The checks for streaming and recording come before the first change.
TEST(Track, SettingPassesThroughAnotherProfileSoObsUsesIt) {
  Rig rig;
  rig.model.mode = "advanced";  // compared ignoring ASCII case
  EXPECT_EQ(run(obs_track(rig.context(), 3)).value(), 3);
  EXPECT_EQ(rig.model.track, "3");
  EXPECT_EQ(rig.model.current, "P");
  EXPECT_EQ(rig.requests(),
            (std::vector<std::string>{"GetProfileParameter", "GetStreamStatus", "GetRecordStatus", "GetProfileList",
                                      "SetProfileParameter", "SetCurrentProfile", "SetCurrentProfile",
                                      "GetProfileParameter"}));
  // requests() gives only the types, so the profile names are taken from the full messages.
  auto received = rig.obs.received();
  std::vector<json> profiles;
  for (const auto& m : received) {
    // value() with a default also copes with the Identify message, which has no requestType.
    if (m["d"].value("requestType", "") == "SetCurrentProfile") profiles.push_back(m["d"]["requestData"]["profileName"]);
  }
  EXPECT_EQ(profiles, (std::vector<json>{"Q", "P"}));
}

// There is no second profile to switch to, so one is created. Creating it already switches to it,
// which is why a single SetCurrentProfile, back to P, is enough. The removal comes after that
// switch, so the profile in use is never the one removed.
TEST(Track, WithOneProfileATemporaryProfilePassesAndIsRemoved) {
  Rig rig;
  rig.model.profiles = {"P"};
  EXPECT_EQ(run(obs_track(rig.context(), 2)).value(), 2);
  EXPECT_EQ(rig.model.track, "2");
  EXPECT_EQ(rig.model.current, "P");
  EXPECT_EQ(rig.model.profiles, (std::vector<std::string>{"P"}));
  EXPECT_EQ(rig.requests(),
            (std::vector<std::string>{"GetProfileParameter", "GetStreamStatus", "GetRecordStatus", "GetProfileList",
                                      "SetProfileParameter", "CreateProfile", "SetCurrentProfile", "RemoveProfile",
                                      "GetProfileParameter"}));
}

TEST(Track, ATemporaryProfileNeverTakesAnExistingName) {
  // The only profile bears the name a temporary one would take.
  Rig rig;
  rig.model.profiles = {"Velvane (temporal)"};
  rig.model.current = "Velvane (temporal)";
  EXPECT_EQ(run(obs_track(rig.context(), 4)).value(), 4);
  EXPECT_EQ(rig.model.current, "Velvane (temporal)");
  EXPECT_EQ(rig.model.profiles, (std::vector<std::string>{"Velvane (temporal)"}));
  std::vector<json> created;
  for (const auto& m : rig.obs.received()) {
    if (m["d"].value("requestType", "") == "CreateProfile") created.push_back(m["d"]["requestData"]["profileName"]);
  }
  // The model refuses to create a profile whose name exists, so using the first name again would
  // fail the whole operation.
  EXPECT_EQ(created, (std::vector<json>{"Velvane (temporal 2)"}));
}

// After CreateProfile the temporary profile is current and the switch back fails. It must be
// removed all the same, and the error of the failed switch is still the result.
TEST(Track, AFailedWayBackStillRemovesTheTemporaryProfile) {
  Rig rig;
  rig.model.profiles = {"P"};
  rig.model.failing = {"SetCurrentProfile"};
  EXPECT_EQ(run(obs_track(rig.context(), 2)).error(), Code::obs_request);
  EXPECT_EQ(rig.model.profiles, (std::vector<std::string>{"P"}));
  // P is current again because the model falls back to its first remaining profile when the
  // current one is removed.
  EXPECT_EQ(rig.model.current, "P");
}

// The checks run in a fixed order: output mode, local state, stream, recording. Arriving media and
// an armed relay are known locally, so those cases end after the mode request. A record status
// without outputActive counts as recording.
TEST(Track, Refusals) {
  struct Case {
    const char* name;
    std::uint8_t track;
    std::function<void(Rig&)> setup;
    Code expected;
    std::vector<std::string> requests;
  };
  const std::vector<std::string> mode_only{"GetProfileParameter"};
  const Case cases[] = {
      {"simple output mode", 3, [](Rig& r) { r.model.mode = "Simple"; }, Code::advanced, mode_only},
      {"media arriving", 3, [](Rig& r) { r.s.state.publish_started(1); }, Code::active, mode_only},
      {"relay armed", 3, [](Rig& r) { r.s.state.arm({1}); }, Code::active, mode_only},
      {"streaming", 3, [](Rig& r) { r.model.stream["outputActive"] = true; }, Code::active,
       {"GetProfileParameter", "GetStreamStatus"}},
      {"recording", 3, [](Rig& r) { r.model.record["outputActive"] = true; }, Code::active,
       {"GetProfileParameter", "GetStreamStatus", "GetRecordStatus"}},
      {"record status unknown", 3, [](Rig& r) { r.model.record = json::object(); }, Code::active,
       {"GetProfileParameter", "GetStreamStatus", "GetRecordStatus"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    EXPECT_EQ(run(obs_track(rig.context(), c.track)).error(), c.expected);
    EXPECT_EQ(rig.requests(), c.requests);
    // No refusal may come after the track has been written.
    EXPECT_EQ(rig.model.track, "1");
  }
}

TEST(Track, ReadBackMustBeOneToSixAndTheTrackAsked) {
  struct Case {
    json stored;
    Result<std::uint8_t> expected;
  };
  // "7" and "0" parse as numbers but lie outside one to six. An empty string is still a string, so
  // it fails and does not fall back to the default as the number 4 does.
  const Case cases[] = {{"+4", 4}, {"6", 6}, {"7", fail(Code::obs_request)}, {"0", fail(Code::obs_request)},
                        {"4a", fail(Code::obs_request)}, {"", fail(Code::obs_request)},
                        // Not a string: the default value "1" is read instead.
                        {4, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    Rig rig;
    rig.model.track = c.stored;
    EXPECT_EQ(run(obs_track(rig.context(), 0)), c.expected);
  }
  // A stored value that differs from the one asked for.
  Rig rig;
  rig.model.failing = {};
  rig.model.silent = {};
  auto answer = rig.model.answerer();
  // Confirms SetProfileParameter without storing it, so the model's track stays "1" when 5 is
  // asked for. As 1 is itself a valid track, only the comparison with the requested one can catch
  // this.
  testing::FakeObs lying(kPassword, [&](const std::string& type, const json& data) {
    if (type == "SetProfileParameter") return std::vector{testing::Out::message(testing::response(type, std::nullopt))};
    return answer(type, data);
  });
  Context context{rig.s.state, rig.s.vault, lying.endpoint()};
  EXPECT_EQ(run(obs_track(context, 5)).error(), Code::obs_request);
}

TEST(Track, LimitsAndInput) {
  Rig rig;
  // Seven is out of range and is refused before connecting.
  EXPECT_EQ(run(obs_track(rig.context(), 7)).error(), Code::input);
  EXPECT_EQ(rig.obs.connections(), 0);
  rig.model.silent = {"GetProfileList"};
  // The silence comes before SetProfileParameter, so nothing in the profile has changed when the
  // time runs out.
  EXPECT_EQ(run(obs_track(rig.context(short_limits()), 2)).error(), Code::timeout);
  ASSERT_TRUE(rig.s.store.erase(vault::kServiceName, "obs"));
  EXPECT_EQ(run(obs_track(rig.context(), 0)).error(), Code::empty);
}

}  // namespace
}  // namespace velvane::obs_client
