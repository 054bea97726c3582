// The OBS client against OBS Studio itself (obs-studio 29, WebSocket 5.1) under Xvfb.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <sstream>

#include "common/async/timeout.hpp"
#include "integration/obs/obs_studio.hpp"
#include "status/keys.hpp"
#include "obs_client/envelope.hpp"
#include "obs_client/monitor.hpp"
#include "obs_client/operations.hpp"
#include "support/async.hpp"
#include "support/stores.hpp"
#include "support/process.hpp"

namespace velvane::testing {
namespace {

using nlohmann::json;
using obs_client::Context;
using testing::eventually;
using testing::run;
using namespace std::chrono_literals;

// Runs the client's operations against a live OBS process and checks them from several sides: the
// Result returned, what OBS reports when asked on a separate session, the status map that the
// monitor fills, and the sound that arrives at an RTMP receiver. Each fixture variant shares one
// OBS among its tests, so profile, track and authentication settings carry over from test to test,
// while the vault and the status map are new for each. SetUp starts OBS again if it is not ready,
// then puts its password and the local key into the vault. Tests that stream need port 1935 and
// skip that part when it is taken.
constexpr const char* kLocalKey = "00112233445566778899aabbccddeeff";

// One request on a session of its own, for looking at OBS behind the operations' backs.
Task<Result<json>> ask(obs_client::Endpoint endpoint, StatusMap& state, std::string password, std::string type) {
  auto session = co_await obs_client::connect_with(endpoint, state, password);
  if (!session) co_return fail(session.error());
  co_return co_await obs_client::request(*session, type);
}

Task<Result<void>> opens(obs_client::Endpoint endpoint, StatusMap& state, std::string password) {
  auto session = co_await obs_client::connect_with(endpoint, state, password);
  if (!session) co_return fail(session.error());
  co_return Result<void>{};
}

// Whether something listens on 127.0.0.1:1935, read from the kernel's table so that no
// connection is made (an ffmpeg receiver accepts exactly one).
bool listening_on_1935() {
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  // The first line of the table is its column header.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (local.ends_with(":078F") && state == "0A") return true;
  }
  return false;
}

bool port_1935_free() {
  if (listening_on_1935()) return false;
  try {
    boost::asio::io_context io;
    // The table shows listeners only, so a real bind has the last word. The constructor opens,
    // binds and listens, and throws if one of these fails; the acceptor closes on return, which
    // leaves the port to the Receiver.
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 1935});
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// A throw-away RTMP receiver on 127.0.0.1:1935 for the local key: keeps `seconds` of the
// sound it receives as 16-bit mono PCM at 48 kHz.
struct Receiver {
  // Declared before the child, so it is made first and removed last: the recording and the log
  // both lie in it.
  TempDir dir;
  std::optional<Child> ffmpeg;
  explicit Receiver(int seconds) {
    ffmpeg.emplace(std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-listen", "1", "-i",
                                            std::string("rtmp://127.0.0.1:1935/live/") + kLocalKey, "-t",
                                            std::to_string(seconds), "-vn", "-ac", "1", "-ar", "48000", "-f", "s16le",
                                            (dir.path() / "sound.raw").string()},
                   dir.path() / "ffmpeg.log");
  }
  // Must be awaited before StartStream, as constructing the receiver does not wait for ffmpeg to
  // open its port.
  bool listening() const { return eventually([] { return listening_on_1935(); }, 20s); }
  std::string sound() {
    // May run while ffmpeg is still writing: the result is what has reached the file so far, and
    // empty while there is no file.
    std::ifstream in(dir.path() / "sound.raw", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

// OBS Studio with two profiles ("P", where it starts, and "Q") or with "P" alone, as most
// installations have.
template <bool kSecondProfile>
class ObsStudioWith : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ObsStudio::Options options;
    options.second_profile = kSecondProfile;
    // Without an obs program the pointer stays null, which SetUp turns into a skip of each test.
    if (!find_program("obs").empty()) obs_ = new ObsStudio(options);
  }
  static void TearDownTestSuite() {
    delete obs_;
    obs_ = nullptr;
  }
  void SetUp() override {
    if (!obs_) GTEST_SKIP() << "obs-studio is not installed";
    // A running OBS is reused; start() is called only if an earlier test left it down or none has
    // run yet.
    if (!obs_->ready() && !obs_->start()) FAIL() << "OBS: " << obs_->problem() << " (log " << obs_->log() << ")";
    ASSERT_TRUE(s.vault.save("obs", obs_->password()));
    ASSERT_TRUE(s.vault.save("local", kLocalKey));
    s.state.listening();
  }
  Context context() { return {s.state, s.vault, obs_->endpoint()}; }
  json stream_status() {
    auto status = run(ask(obs_->endpoint(), s.state, obs_->password(), "GetStreamStatus"));
    return status ? *status : json();
  }
  bool streaming() { return stream_status().value("outputActive", false); }

  // Streams to a receiver for a few seconds and returns the dominant frequency heard. The
  // stream is stopped while the receiver still runs: a receiver that went away first
  // would leave OBS reconnecting on its own.
  double streamed_hz() {
    Receiver receiver(60);
    // The negative results are no frequencies, so a failed comparison shows the step that went
    // wrong: -1 no listener, -2 StartStream refused, -3 less than three seconds of sound.
    if (!receiver.listening()) return -1;
    if (!run(obs_client::command(context(), "StartStream"))) return -2;
    // 48000 samples of 2 bytes for 3 seconds, mono: 288000 bytes.
    constexpr std::size_t kBytes = 48000 * 2 * 3;  // three seconds
    bool heard = eventually([&] { return receiver.sound().size() >= kBytes; }, 60s);
    // Sent even when too little was heard, since the next test gets the same OBS and would find it
    // streaming.
    EXPECT_TRUE(run(obs_client::command(context(), "StopStream")));
    EXPECT_TRUE(eventually([&] { return !streaming(); }));
    if (!heard) return -3;
    return dominant_hz(receiver.sound());
  }

  static ObsStudio* obs_;
  testing::Stores s;
};

// One pointer per instantiation, so the two-profile and the one-profile suites each run their own
// OBS.
template <bool kSecondProfile>
ObsStudio* ObsStudioWith<kSecondProfile>::obs_ = nullptr;

using ObsStudioPeer = ObsStudioWith<true>;
using ObsStudioOneProfilePeer = ObsStudioWith<false>;

TEST_F(ObsStudioPeer, RightPasswordOpensWrongPasswordIsObs) {
  EXPECT_EQ(run(opens(obs_->endpoint(), s.state, obs_->password())), Result<void>{});
  EXPECT_EQ(run(opens(obs_->endpoint(), s.state, obs_->password() + "x")), fail(Code::obs));
  // An empty password counts as a wrong one; Code::auth is kept for an OBS that asks for none.
  EXPECT_EQ(run(opens(obs_->endpoint(), s.state, "")), fail(Code::obs));
}

TEST_F(ObsStudioPeer, ConfigurePointsOBSAtTheLocalServer) {
  // Replaces the password SetUp stored, so finding the right one below proves that configure wrote
  // it.
  ASSERT_TRUE(s.vault.save("obs", "stale"));
  ASSERT_EQ(run(obs_client::configure(context(), obs_->password())), Result<void>{});
  auto settings = run(ask(obs_->endpoint(), s.state, obs_->password(), "GetStreamServiceSettings"));
  ASSERT_TRUE(settings);
  EXPECT_TRUE(obs_client::local_target(*settings, kLocalKey)) << "type " << settings->value("streamServiceType", "");
  EXPECT_EQ(s.vault.get("obs").value(), obs_->password());
  // A wrong password is never stored.
  EXPECT_EQ(run(obs_client::configure(context(), "wrong")), fail(Code::obs));
  EXPECT_EQ(s.vault.get("obs").value(), obs_->password());
}

TEST_F(ObsStudioPeer, TrackReadAndSetIsTheTrackOBSStreams) {
  ASSERT_TRUE(run(obs_client::configure(context(), obs_->password())));
  // Track 0 only reads; 1 and 2 set the track and return the one in force.
  EXPECT_EQ(run(obs_client::obs_track(context(), 0)), 1);
  ASSERT_EQ(run(obs_client::obs_track(context(), 2)), 2);
  EXPECT_EQ(run(obs_client::obs_track(context(), 0)), 2);
  if (!port_1935_free()) GTEST_SKIP() << "127.0.0.1:1935 is taken: the streamed track is not checked";
  // The tone identifies the track that was really streamed, which the setting read back above
  // cannot prove.
  EXPECT_NEAR(streamed_hz(), kTrack2Hz, 30);
  ASSERT_EQ(run(obs_client::obs_track(context(), 1)), 1);
  EXPECT_NEAR(streamed_hz(), kTrack1Hz, 30);
}

TEST_F(ObsStudioOneProfilePeer, TrackSetIsTheTrackOBSStreamsAndNoProfileIsLeftBehind) {
  ASSERT_TRUE(run(obs_client::configure(context(), obs_->password())));
  EXPECT_EQ(run(obs_client::obs_track(context(), 0)), 1);
  ASSERT_EQ(run(obs_client::obs_track(context(), 2)), 2);
  EXPECT_EQ(run(obs_client::obs_track(context(), 0)), 2);
  auto list = run(ask(obs_->endpoint(), s.state, obs_->password(), "GetProfileList"));
  ASSERT_TRUE(list);
  // Read from OBS after the track was set: a helper profile still present would make the list
  // differ from P alone.
  EXPECT_EQ((*list)["profiles"], json::array({"P"})) << list->dump();
  EXPECT_EQ((*list)["currentProfileName"], "P");
  if (!port_1935_free()) GTEST_SKIP() << "127.0.0.1:1935 is taken: the streamed track is not checked";
  EXPECT_NEAR(streamed_hz(), kTrack2Hz, 30);
  ASSERT_EQ(run(obs_client::obs_track(context(), 1)), 1);
  EXPECT_NEAR(streamed_hz(), kTrack1Hz, 30);
}

TEST_F(ObsStudioPeer, StartAndStopStreamingToTheLocalServerWhileTheMonitorFollows) {
  auto configured = run(obs_client::configure(context(), obs_->password()));
  ASSERT_TRUE(configured) << word(configured.error()) << " " << stream_status().dump();
  if (!port_1935_free()) GTEST_SKIP() << "127.0.0.1:1935 is taken";
  testing::Background monitor(obs_client::monitor(context()));

  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
  EXPECT_EQ(s.state.status()[keys::live], false);
  EXPECT_EQ(run(obs_client::command(context(), "StopStream")), Result<void>{});  // idle: nothing to do

  Receiver receiver(30);
  ASSERT_TRUE(receiver.listening());
  ASSERT_EQ(run(obs_client::command(context(), "StartStream")), Result<void>{});
  // OBS is asked first and the status map after it, so a failure tells a stream that did not start
  // from a monitor that did not notice.
  ASSERT_TRUE(eventually([&] { return streaming(); }));
  ASSERT_TRUE(testing::shows(s.state, keys::live, true));
  // Unlike StopStream on an idle OBS, which succeeds, starting twice is an error.
  EXPECT_EQ(run(obs_client::command(context(), "StartStream")), fail(Code::active));
  // The rate may be missing or 0 at first; the wait goes on until a positive unsigned number
  // appears.
  ASSERT_TRUE(s.state.wait_for([](const json& snap) {
    auto rate = snap.find(keys::rate);
    return rate != snap.end() && rate->is_number_unsigned() && rate->get<std::uint64_t>() > 0;
  }, 30s));
  EXPECT_TRUE(s.state.status()[keys::total].is_number());
  ASSERT_EQ(run(obs_client::command(context(), "StopStream")), Result<void>{});
  ASSERT_TRUE(testing::shows(s.state, keys::live, false));
}

TEST_F(ObsStudioPeer, MonitorSeesOBSCloseAndComeBack) {
  testing::Background monitor(obs_client::monitor(context()));
  ASSERT_TRUE(testing::shows(s.state, keys::obs, true));
  obs_->stop();
  // Taken once stop() has returned, so the time OBS needs to shut down is not counted. The wait
  // above the 5 s bound lets a late change fail with its measured time.
  auto closed = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::shows(s.state, keys::obs, false, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
  ASSERT_TRUE(obs_->start());
  EXPECT_TRUE(testing::shows(s.state, keys::obs, true, 60s));
}

TEST_F(ObsStudioPeer, AuthenticationSwitchedOffIsAuth) {
  obs_->stop();
  obs_->set_auth(false);
  ASSERT_TRUE(obs_->start());
  // Even the right password does not open a session here.
  EXPECT_EQ(run(opens(obs_->endpoint(), s.state, obs_->password())), fail(Code::auth));
  obs_->stop();
  // Put back and started again because the suite shares this OBS.
  obs_->set_auth(true);
  EXPECT_TRUE(obs_->start());
}

}  // namespace
}  // namespace velvane::testing
