/*
 * Tests one OBS session at the level of frames: opening it with Hello and Identify, then sending a
 * request and waiting for its response. Where the opening itself is under test, a script plays the
 * server frame by frame; elsewhere the fake server does the opening and only the answers are
 * chosen. Small coroutines join the steps and turn the outcome into a Result that can be compared.
 * In the results, Code::auth and Code::obs_request stand apart from Code::obs, which covers a
 * connection that failed or broke.
 */
#include "obs_client/session.hpp"

#include <gtest/gtest.h>

#include "common/async/timeout.hpp"
#include "status/keys.hpp"
#include "obs_client/envelope.hpp"
#include "obs_client/fake_obs.hpp"
#include "support/async.hpp"
#include "support/stores.hpp"

namespace velvane::obs_client {
namespace {

using nlohmann::json;
using testing::FakeObs;
using testing::FakePeer;
using testing::Out;
using testing::run;

// Contains a two-byte UTF-8 character and a space, so the authentication is tried on more than
// ASCII letters. The second escape ends at the s only because s is not a hex digit.
constexpr const char* kPassword = "p\xc3\xa4ss word";

// Sends the same frames for every request, whatever its type. They are captured by value because
// the callback outlives this call.
testing::Answer answer_with(std::vector<Out> frames) {
  return [frames](const std::string&, const json&) { return frames; };
}

// The strings are taken by value so that the coroutine keeps its own copies while suspended; the
// state is a reference and must outlive the run.
Task<Result<json>> connect_and_request(Endpoint endpoint, StatusMap& state, std::string password,
                                       std::string type = "GetStats") {
  auto session = co_await connect_with(endpoint, state, password);
  if (!session) co_return fail(session.error());
  co_return co_await request(*session, type);
}

// Whether a session opens; the session itself never leaves the io_context it ran on.
Task<Result<void>> opens(Task<Result<Session>> connecting) {
  auto session = co_await std::move(connecting);
  if (!session) co_return fail(session.error());
  co_return Result<void>{};
}

TEST(Session, IdentifiesWithTheRightPassword) {
  StatusMap state;
  FakeObs obs(kPassword, [](const std::string& type, const json&) {
    return std::vector{Out::message(testing::response(type, json{{"cpuUsage", 1.5}}))};
  });
  auto answer = run(connect_and_request(obs.endpoint(), state, kPassword));
  ASSERT_TRUE(answer) << word(answer.error());
  EXPECT_EQ(*answer, json({{"cpuUsage", 1.5}}));

  auto received = obs.received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0]["op"], 1);
  EXPECT_EQ(received[0]["d"]["rpcVersion"], 1);
  EXPECT_EQ(received[0]["d"]["eventSubscriptions"], 84);
  // The authentication string is the base64 form of a 32-byte SHA-256 digest, which always takes
  // 44 characters.
  EXPECT_EQ(received[0]["d"]["authentication"].get<std::string>().size(), 44u);
  EXPECT_EQ(received[1], json::parse(R"({"op":6,"d":{"requestType":"GetStats","requestId":"GetStats","requestData":{}}})"));
}

// The server expects a password other than the one the test connects with.
Task<void> wrong_password(FakePeer& p) { co_await p.open("other"); }
Task<void> without_auth(FakePeer& p) { co_await p.open_without_auth(); }
// (Frames are made before each co_await: g++ 12 mishandles temporaries inside one.)
Task<void> identify_answered_otherwise(FakePeer& p) {
  Out hello = Out::message(json::parse(R"({"op":0,"d":{"authentication":{"salt":"s","challenge":"c"}}})"));
  // The op is the string "2" and not the number 2, so it must not pass for the expected reply.
  Out other = Out::message(json::parse(R"({"op":"2","d":{}})"));
  co_await p.send(std::move(hello));
  co_await p.receive();
  co_await p.send(std::move(other));
  // Waiting for another message keeps the connection open, so the client's failure comes from the
  // frame it was sent and not from a close.
  co_await p.receive();
}
Task<void> hello_not_json(FakePeer& p) {
  Out bad = Out::text("{\"op\":0,");
  co_await p.send(std::move(bad));
  co_await p.receive();
}
Task<void> closed_before_hello(FakePeer& p) {
  Out close = Out::close();
  co_await p.send(std::move(close));
}

TEST(Session, OpeningFailures) {
  struct Case {
    const char* name;
    Task<void> (*script)(FakePeer&);
    Code expected;
  };
  const Case cases[] = {
      {"wrong password: OBS closes with 4009", &wrong_password, Code::obs},
      {"authentication switched off", &without_auth, Code::auth},
      {"Identify answered with another op", &identify_answered_otherwise, Code::auth},
      {"Hello that is not JSON", &hello_not_json, Code::obs},
      {"connection closed before the Hello", &closed_before_hello, Code::obs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusMap state;
    FakeObs obs(c.script);
    EXPECT_EQ(run(opens(connect_with(obs.endpoint(), state, kPassword))), fail(c.expected));
  }
}

TEST(Session, NothingListeningIsObs) {
  Endpoint closed;
  {
    asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor is destroyed at the end of the
    // block, which leaves a port number on which nothing listens.
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    closed.port = a.local_endpoint().port();
  }
  StatusMap state;
  EXPECT_EQ(run(opens(connect_with(closed, state, "x"))), fail(Code::obs));
  EXPECT_EQ(run(opens(connect_with(Endpoint{"not-an-address", 1}, state, "x"))), fail(Code::obs));
}

TEST(Session, ConnectTakesThePasswordFromTheVaultAndPassesItsFailure) {
  FakeObs obs(kPassword, answer_with({}));
  testing::Stores s;
  EXPECT_EQ(run(opens(connect(obs.endpoint(), s.state, s.vault))), fail(Code::empty));
  s.store.fail_at(os::MemoryStore::Op::read, 0);
  EXPECT_EQ(run(opens(connect(obs.endpoint(), s.state, s.vault))), fail(Code::vault));
  // Both failures come from the vault, before anything is dialled.
  EXPECT_EQ(obs.connections(), 0);

  ASSERT_TRUE(s.vault.save("obs", kPassword));
  EXPECT_TRUE(run(opens(connect(obs.endpoint(), s.state, s.vault))));
}

TEST(Session, RequestSkipsOtherFramesAndAppliesEventsWhileWaiting) {
  StatusMap state;
  // The response comes last, so the request has to get past every other frame first. Valid JSON of
  // an unexpected shape, such as an unknown op or an array, is skipped; text that isn't JSON would
  // end the session instead.
  FakeObs obs(kPassword, answer_with({
                             Out::ping(),
                             Out::binary("\x01\x02"),
                             Out::message(testing::event("StreamStateChanged", {{"outputActive", true}})),
                             Out::message(testing::event("SceneTransitionEnded", json::object())),
                             Out::message(json::parse(R"({"op":-7,"d":{}})")),
                             Out::message(json::parse(R"({"op":2,"d":{}})")),
                             Out::message(json::parse("[7]")),
                             Out::message(testing::response("GetStats", json{{"activeFps", 30}})),
                         }));
  auto answer = run(connect_and_request(obs.endpoint(), state, kPassword));
  ASSERT_TRUE(answer) << word(answer.error());
  EXPECT_EQ(*answer, json({{"activeFps", 30}}));
  auto snap = state.status();
  EXPECT_EQ(snap[keys::live], true);
  // The transition event carries no data, so the number stored for it comes from the client's
  // side.
  EXPECT_TRUE(snap[keys::transition].is_number_unsigned());
}

TEST(Session, ResponseOutcomes) {
  struct Case {
    const char* name;
    std::vector<Out> frames;
    Result<json> expected;
  };
  // Code::obs_request means that OBS answered and refused, while Code::obs means that no usable
  // answer came. A success without data is a null value and not an error. The cap is tested one
  // byte above it and with a message that never finishes, which must be cut off while still
  // arriving.
  const Case cases[] = {
      {"result false", {Out::message(testing::response("GetStats", json::object(), false))}, fail(Code::obs_request)},
      {"result true, no data", {Out::message(testing::response("GetStats", std::nullopt))}, json(nullptr)},
      {"malformed JSON", {Out::text("{\"op\":7,")}, fail(Code::obs)},
      {"closed instead", {Out::close()}, fail(Code::obs)},
      {"larger than the cap", {Out::text(std::string(kMaxMessage + 1, ' '))}, fail(Code::obs)},
      {"a message that never ends", {Out::endless()}, fail(Code::obs)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusMap state;
    FakeObs obs(kPassword, answer_with(c.frames));
    // The limit only guards the test: each case must end by itself, well before it.
    auto answer = run(async::with_timeout<json>(std::chrono::seconds(60),
                                                connect_and_request(obs.endpoint(), state, kPassword)));
    EXPECT_EQ(answer, c.expected);
  }
}

TEST(Session, FrameHeaderClaimingAHugeMessageEndsTheSession) {
  StatusMap state;
  FakeObs obs([](FakePeer& p) -> Task<void> {
    if (!co_await p.open(kPassword)) co_return;
    co_await p.receive();
    // A final text frame announcing 2^40 bytes, then a trickle that would never end.
    std::string header = {'\x81', '\x7f', 0, 0, 1, 0, 0, 0, 0, 0};
    // The header is ten bytes: 0x81 marks a final text frame, 0x7f says that an eight-byte length
    // follows, and the 1 in the third of those bytes gives 2^40. The loop after it ends when a
    // write fails, which happens once the client has dropped the connection.
    bool written = co_await p.raw(header);
    std::string trickle(4096, 'x');
    while (written) written = co_await p.raw(trickle);
  });
  auto answer = run(async::with_timeout<json>(std::chrono::seconds(60),
                                              connect_and_request(obs.endpoint(), state, kPassword)));
  EXPECT_EQ(answer, fail(Code::obs));
}

// The request sets no time limit of its own, so a server that only pings would hold it for ever;
// the caller's wrapper ends it and gives Code::timeout.
TEST(Session, AnswerThatNeverComesIsBoundByTheCaller) {
  StatusMap state;
  FakeObs obs(kPassword, answer_with({Out::ping()}));
  auto answer = run(async::with_timeout<json>(std::chrono::milliseconds(300),
                                              connect_and_request(obs.endpoint(), state, kPassword)));
  EXPECT_EQ(answer, fail(Code::timeout));
}

}  // namespace
}  // namespace velvane::obs_client
