#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>

#include "main/args.hpp"
#include "main/supervisor.hpp"
#include "os/memory_store.hpp"
#include "support/core_rig.hpp"

namespace velvane {
namespace {

using nlohmann::json;

TEST(Args, DecodesByKeyAndType) {
  auto args = json::parse(R"({"i": 3, "url": "x", "single": true, "track": 255,
                              "modes": [0,1,2,3,4,5,6,10], "neg": -1, "f": 1.5, "big": 256})");
  Args a("configure", args);
  EXPECT_EQ(a.unsigned_integer("i").value(), 3u);
  EXPECT_EQ(a.text("url").value(), "x");
  EXPECT_EQ(a.boolean("single").value(), true);
  EXPECT_EQ(a.byte("track").value(), 255);
  EXPECT_EQ(a.modes("modes").value(), (Modes{0, 1, 2, 3, 4, 5, 6, 10}));

  struct Bad {
    const char* key;
    std::function<bool(const Args&)> fails;
  };
  const Bad bad[] = {
      {"missing", [](const Args& a) { return !a.unsigned_integer("missing"); }},
      {"neg", [](const Args& a) { return !a.unsigned_integer("neg"); }},
      {"f", [](const Args& a) { return !a.unsigned_integer("f"); }},
      {"big", [](const Args& a) { return !a.byte("big"); }},
      {"i", [](const Args& a) { return !a.text("i"); }},
      {"url", [](const Args& a) { return !a.boolean("url"); }},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.key);
    EXPECT_TRUE(b.fails(a));
  }
  // A number built in-process is signed; a non-negative one is still unsigned.
  json built = {{"i", 4}};
  EXPECT_EQ(Args("portal", built).unsigned_integer("i").value(), 4u);
  auto err = a.byte("big").error();
  EXPECT_NE(err.find("configure"), std::string::npos);
  EXPECT_NE(err.find("big"), std::string::npos);
}

TEST(Args, ModesMustBeExactlyEightBytes) {
  const char* cases[] = {
      R"({"modes": [0,0,0,0,0,0,0]})",          // seven
      R"({"modes": [0,0,0,0,0,0,0,0,0]})",      // nine
      R"({"modes": [0,0,0,0,0,0,0,256]})",      // not a byte
      R"({"modes": [0,0,0,0,0,0,0,"1"]})",      // not a number
      R"({"modes": {"0": 1}})",                 // not an array
      R"([1,2])",                               // arguments not an object
  };
  for (auto text : cases) {
    SCOPED_TRACE(text);
    auto args = json::parse(text);
    EXPECT_FALSE(Args("plan", args).modes("modes"));
  }
}

TEST(Dispatcher, StatusAnswersAtOnceOnTheCallingThread) {
  testing::CoreRig f;
  bool answered = false;
  f.dispatcher.dispatch("status", json::object(), [&](Answer a) {
    answered = true;
    EXPECT_EQ(a.kind, Answer::Kind::ok);
    EXPECT_TRUE(a.value.contains("now"));
  });
  EXPECT_TRUE(answered);  // before dispatch returned
}

TEST(Dispatcher, UnknownNamesAreRefusedWithANonEmptyTextThatIsNotAWord) {
  testing::CoreRig f;
  for (auto name : {"Status", "STATUS", "statu", "status ", "", "plan2", "eval"}) {
    SCOPED_TRACE(name);
    auto a = f.call(name);
    EXPECT_EQ(a.kind, Answer::Kind::unknown_command);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_FALSE(a.value.get<std::string>().empty());
    EXPECT_FALSE(code_of(a.value.get<std::string>()).has_value());
  }
}

TEST(Dispatcher, NeverCrashesOnOddArguments) {
  testing::CoreRig f;
  for (auto text : {"null", "[]", "1", "\"x\"", R"({"a":{"b":[1,2,{"c":null}]}})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(f.call("status", json::parse(text)).kind, Answer::Kind::ok);
  }
}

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
  auto first = ensure_local_key(vault);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  EXPECT_TRUE(std::all_of(first->begin(), first->end(),
                          [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
      << *first;
  vault::Vault again(store);  // as after a restart
  EXPECT_EQ(ensure_local_key(again).value(), *first);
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

TEST(LocalKey, FailedFirstSaveIsAVaultFault) {
  os::MemoryStore store;
  vault::Vault vault(store);
  store.fail_at(os::MemoryStore::Op::write, 0);
  EXPECT_EQ(ensure_local_key(vault).error(), Code::vault);
}

}  // namespace
}  // namespace velvane

namespace velvane {
namespace {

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
