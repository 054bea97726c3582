// The `plan` window command through the dispatcher: its arguments and its refusals.

#include <gtest/gtest.h>

#include "main/commands.hpp"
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

}  // namespace
}  // namespace velvane
