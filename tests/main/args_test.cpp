/*
 * Checks that Args reads typed values out of a JSON object by key, and returns an error when a
 * value is missing, of another type or out of range. The first test covers single values and a
 * valid mode list, the second the shapes a mode list must not have.
 */
#include "main/args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace velvane {
namespace {

using nlohmann::json;

TEST(Args, DecodesByKeyAndType) {
  // 255 and 256 sit on either side of the byte limit.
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
    // Returns true when the reader refused the value, which is what each row expects.
    std::function<bool(const Args&)> fails;
  };
  // No row may be converted to fit: 1.5 is not cut to 1, and the number 3 does not become text.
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
  // The parser stores 3 as unsigned, but a C++ int literal is stored as signed, so a check for the
  // unsigned type alone would refuse this 4.
  EXPECT_EQ(Args("portal", built).unsigned_integer("i").value(), 4u);
  // The message has to name both the command and the key.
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
    // Each text is valid JSON, so the refusal comes from modes() and not from the parser.
    auto args = json::parse(text);
    EXPECT_FALSE(Args("plan", args).modes("modes"));
  }
}

}  // namespace
}  // namespace velvane
