#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "support/core_rig.hpp"

namespace velvane {
namespace {

using nlohmann::json;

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

TEST(Dispatcher, ACommandThatThrowsIsStillAnsweredWithState) {
  struct Case {
    bool throws;
    Answer::Kind kind;
    json value;
  };
  for (auto c : {Case{false, Answer::Kind::ok, json(7)}, Case{true, Answer::Kind::error, json("STATE")}}) {
    SCOPED_TRACE(c.throws);
    asio::io_context io;
    std::vector<Answer> answers;
    answer_when_done(io.get_executor(), [](bool throws) -> Task<Answer> {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      if (throws) throw std::runtime_error("command broke");
      co_return Answer::ok(7);
    }(c.throws), [&](Answer a) { answers.push_back(std::move(a)); });
    io.run();
    ASSERT_EQ(answers.size(), 1u);  // answered, and exactly once
    EXPECT_EQ(answers[0].kind, c.kind);
    EXPECT_EQ(answers[0].value, c.value);
  }
}

}  // namespace
}  // namespace velvane
