/*
 * Pins the JSON layer of the OBS client to exact texts and values without opening a socket. The
 * cases go from the password hash and authentication string, through the outgoing Identify and
 * request messages, to the checks on the Hello, the op number, responses and nesting depth. Last,
 * events are applied to a StatusMap, whose status() shows what they changed.
 */
#include "obs_client/envelope.hpp"

#include <gtest/gtest.h>

#include "status/keys.hpp"

namespace velvane::obs_client {
namespace {

using nlohmann::json;

TEST(Hash, IsPaddedBase64OfSha256) {
  EXPECT_EQ(hash("abc"), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
  // A SHA-256 digest is 32 bytes, even for empty input: ten groups of 3 bytes and one of 2 make 11
  // groups of 4 characters, 44 in all.
  EXPECT_EQ(hash("").size(), 44u);
}

TEST(Hash, AuthenticationHashesTheSecretTextWithTheChallenge) {
  Challenge hello{"lM1GncleQOaCu9lT1yeUZhFYnqhsLLP1G5lAGo3ixaI=", "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="};
  // Reference values from an independent SHA-256/Base64 implementation.
  EXPECT_EQ(hash("supersecret" + hello.salt), "J+3e6gqCeWYlBtoSx441whv0l6sufnpWcmutanAs35t=");
  // The inner hash above is Base64 text; that text, padding included, is joined with the challenge
  // and hashed again. Joining the 32 raw digest bytes instead would give another result.
  auto auth = authentication("supersecret", hello);
  EXPECT_EQ(auth, "sQBlPUYd9mki/3XVFBp4Pt08FCMWdMVIqnFWdEitUME=");
  EXPECT_EQ(auth.size(), 44u);
  EXPECT_EQ(auth.find('='), 43u);
}

TEST(Envelope, MessagesAreCompactWithSortedKeys) {
  EXPECT_EQ(serialize(identify("A=")), R"({"d":{"authentication":"A=","eventSubscriptions":84,"rpcVersion":1},"op":1})");
  EXPECT_EQ(serialize(request_message("GetStats", json::object())),
            R"({"d":{"requestData":{},"requestId":"GetStats","requestType":"GetStats"},"op":6})");
  // Keys sort by byte value, not alphabetically: B is 0x42, a is 0x61 and b is 0x62, while the
  // accented key starts with 0xC3 and so follows z. It is written as raw UTF-8, not as an escape.
  EXPECT_EQ(serialize(json{{"b", 1}, {"B", 2}, {"a", {{"z", 1}, {"\xc3\xa9", 2}}}}),
            "{\"B\":2,\"a\":{\"z\":1,\"\xc3\xa9\":2},\"b\":1}");
  // Invalid UTF-8 from a password never throws out of the sender.
  EXPECT_NO_THROW(serialize(json("\xff")));
}

TEST(Envelope, HelloNeedsSaltAndChallengeStrings) {
  struct Case {
    const char* name;
    const char* hello;
    bool ok;
  };
  const Case cases[] = {
      {"both", R"({"op":0,"d":{"authentication":{"salt":"s","challenge":"c"}}})", true},
      {"op not looked at", R"({"op":9,"d":{"authentication":{"salt":"s","challenge":"c"}}})", true},
      {"no authentication", R"({"op":0,"d":{"rpcVersion":1}})", false},
      {"salt missing", R"({"op":0,"d":{"authentication":{"challenge":"c"}}})", false},
      {"challenge not a string", R"({"op":0,"d":{"authentication":{"salt":"s","challenge":1}}})", false},
      {"not an object", R"([1,2])", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = read_hello(json::parse(c.hello));
    if (c.ok) {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->salt, "s");
      EXPECT_EQ(result->challenge, "c");
    } else {
      EXPECT_EQ(result.error(), Code::auth);
    }
  }
}

TEST(Envelope, OpCountsOnlyAsANonNegativeInteger) {
  EXPECT_EQ(op_of(json::parse(R"({"op":7})")), 7u);
  EXPECT_EQ(op_of(json::parse(R"({"op":0})")), 0u);
  // -1 parses as a signed integer and 7.0 as a float, so neither counts, although 7.0 equals 7.
  // The last two texts are not objects at all and must give nothing rather than throw.
  for (auto text : {R"({"op":-1})", R"({"op":"7"})", R"({"op":7.0})", R"({"d":{}})", "7", "null"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(op_of(json::parse(text)));
  }
}

TEST(Envelope, ResponseNeedsResultTrue) {
  EXPECT_EQ(response_data(json::parse(R"({"op":7,"d":{"requestStatus":{"result":true},"responseData":{"a":1}}})")).value(),
            json({{"a", 1}}));
  EXPECT_EQ(response_data(json::parse(R"({"op":7,"d":{"requestStatus":{"result":true}}})")).value(), nullptr);
  for (auto text : {R"({"op":7,"d":{"requestStatus":{"result":false},"responseData":{}}})",
                    R"({"op":7,"d":{"requestStatus":{"result":"true"}}})", R"({"op":7,"d":{"requestStatus":{}}})",
                    R"({"op":7,"d":{}})", R"({"op":7})"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(response_data(json::parse(text)).error(), Code::obs_request);
  }
}

TEST(Envelope, ParseRefusesBadAndTooDeeplyNestedText) {
  EXPECT_FALSE(parse("{\"op\":"));
  EXPECT_FALSE(parse(""));
  // Exactly kMaxDepth levels pass and one more is refused, so the limit itself is still allowed.
  EXPECT_FALSE(parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  EXPECT_TRUE(parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parse("{\"a\":\"" + std::string(1000, '[') + "\\\"{\"}"));
}

TEST(Envelope, EventsWriteTransitionAndLive) {
  StatusMap state;
  apply_event(state, json::parse(R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{"outputActive":true}}})"));
  EXPECT_EQ(state.status()[keys::live], true);
  // An event that omits outputActive replaces the earlier true with null, so a stale value does
  // not survive.
  apply_event(state, json::parse(R"({"op":5,"d":{"eventType":"StreamStateChanged","eventData":{}}})"));
  EXPECT_EQ(state.status()[keys::live], nullptr);

  apply_event(state, json::parse(R"({"op":5,"d":{"eventType":"SceneTransitionEnded","eventData":{}}})"));
  auto first = state.status()[keys::transition];
  ASSERT_TRUE(first.is_number_unsigned());
  EXPECT_LE(first.get<std::uint64_t>(), 0xFFFFFFFFu);
  apply_event(state, json::parse(R"({"op":5,"d":{"eventType":"SceneTransitionEnded"}})"));
  EXPECT_NE(state.status()[keys::transition], first);  // fresh draw (equal once in 2^32)

  // The snapshots are compared without keys::now, which may differ between two status() calls.
  auto before = state.status();
  before.erase(keys::now);
  // Event names match by exact case, and RecordStateChanged must leave live alone although it
  // carries the same outputActive field.
  for (auto text : {R"({"op":5,"d":{"eventType":"streamstatechanged","eventData":{"outputActive":true}}})",
                    R"({"op":5,"d":{"eventType":"RecordStateChanged","eventData":{"outputActive":true}}})",
                    R"({"op":5,"d":{"eventType":1}})", R"({"op":5})"}) {
    apply_event(state, json::parse(text));
  }
  auto after = state.status();
  after.erase(keys::now);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace velvane::obs_client
