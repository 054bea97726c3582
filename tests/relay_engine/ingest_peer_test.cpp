#include "relay_engine/ingest.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/async/timeout.hpp"
#include "status/keys.hpp"
#include "support/clip.hpp"
#include "support/process.hpp"
#include "rtmp/client_session.hpp"

namespace velvane::relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

// What the test's stand-in workers saw.
struct Seen {
  std::mutex mutex;
  int sessions = 0;                 // publish acceptances (slot 0 started)
  std::vector<Frame> frames;        // slot 0's frames
  std::vector<SharedHeaders> headers;
  std::vector<std::chrono::steady_clock::time_point> accepted_at;
};

// A running ingest on a free port, served by a small pool like the real runtime.
struct Ingest {
  asio::thread_pool pool{4};
  StatusMap state;
  Seen seen;
  std::uint16_t port = 0;

  explicit Ingest(std::uint16_t want_port = 0, IngestConfig config = {}) {
    config.port = want_port;
    std::promise<std::uint16_t> bound;
    config.on_listening = [&bound](std::uint16_t p) { bound.set_value(p); };
    StartWorker start = [this](unsigned slot, FrameBus bus, SharedHeaders headers) -> Task<void> {
      if (slot != 0) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(asio::use_awaitable);
        co_return;
      }
      auto rx = bus.subscribe();
      {
        std::lock_guard lock(seen.mutex);
        ++seen.sessions;
        seen.headers.push_back(headers);
        seen.accepted_at.push_back(std::chrono::steady_clock::now());
      }
      for (;;) {
        auto f = co_await rx.recv();
        if (!f) co_return;
        std::lock_guard lock(seen.mutex);
        seen.frames.push_back(*f);
      }
    };
    // The program's media context runs one handler at a time; here a strand does.
    auto media = asio::make_strand(pool);
    asio::co_spawn(media, listen(state, kKey, start, media, config), asio::detached);
    if (want_port == 0) {
      auto f = bound.get_future();
      if (f.wait_for(10s) == std::future_status::ready) port = f.get();
    }
  }
  ~Ingest() {
    pool.stop();
    pool.join();
  }

  std::string url(const std::string& app, const std::string& key) const {
    return "rtmp://127.0.0.1:" + std::to_string(port) + "/" + app + "/" + key;
  }
  bool wait_for(const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 20s) {
    return state.wait_for(pred, limit);
  }
};

testing::Child publish(const std::string& url, const std::filesystem::path& clip, bool realtime = true) {
  std::vector<std::string> argv{"ffmpeg", "-nostdin", "-loglevel", "error"};
  if (realtime) argv.push_back("-re");
  for (auto a : {"-i", clip.c_str(), "-c", "copy", "-f", "flv", url.c_str()}) argv.emplace_back(a);
  return testing::Child(argv);
}

class IngestPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::find_program("ffmpeg").empty()) GTEST_SKIP() << "ffmpeg is not installed";
  }
};

TEST_F(IngestPeer, FfmpegPublishesFramesHeadersAndStatistics) {
  Ingest ingest;
  ASSERT_NE(ingest.port, 0);
  EXPECT_EQ(ingest.state.status()["rtmp"], true);
  auto clip = testing::test_clip(4);
  auto encoder = publish(ingest.url("live", kKey), clip);
  ASSERT_TRUE(ingest.wait_for([](const json& s) { return s.value("input", false) == true; }));
  auto snap = ingest.state.status();
  EXPECT_EQ(snap["signalLost"], false);
  EXPECT_TRUE(snap["inRate"].is_null());
  EXPECT_EQ(snap["videoAt"], snap["since"]);

  // After a second of media the statistics window reports rate and frame rate.
  ASSERT_TRUE(ingest.wait_for([](const json& s) { return s["inFps"].is_number(); }));
  ASSERT_EQ(encoder.wait(60s), 0);
  ASSERT_TRUE(ingest.wait_for([](const json& s) { return s.value("input", true) == false; }));
  snap = ingest.state.status();
  EXPECT_NEAR(snap["inFps"].get<double>(), 30.0, 6.0);
  EXPECT_GT(snap["inRate"].get<double>(), 10.0);
  EXPECT_GE(snap["videoAt"].get<std::uint64_t>(), snap["since"].get<std::uint64_t>());
  EXPECT_EQ(snap["ports"], json::object());
  EXPECT_FALSE(snap.contains("signalLost") && snap["signalLost"] == true);  // not armed

  std::lock_guard lock(ingest.seen.mutex);
  ASSERT_EQ(ingest.seen.sessions, 1);
  auto cached = ingest.seen.headers[0]->copy();
  ASSERT_TRUE(cached.video && cached.audio);
  EXPECT_EQ(cached.video->byte(0), 0x17);
  EXPECT_EQ(cached.video->byte(1), 0);
  EXPECT_EQ(cached.audio->byte(0), 0xAF);
  EXPECT_EQ(cached.audio->byte(1), 0);
  int video = 0, audio = 0, keyframes = 0;
  std::uint32_t last_video = 0;
  for (auto& f : ingest.seen.frames) {
    if (f.kind == Kind::video) {
      ++video;
      if (f.is_avc_keyframe()) ++keyframes;
      EXPECT_GE(f.timestamp + 100, last_video);  // no large step back
      last_video = f.timestamp;
    } else {
      EXPECT_EQ(f.kind, Kind::audio);
      ++audio;
    }
  }
  EXPECT_GT(video, 90);  // ~120 frames in four seconds
  EXPECT_GT(audio, 100);
  EXPECT_GE(keyframes, 3);
  EXPECT_GT(last_video, 3000u);
}

TEST_F(IngestPeer, WrongKeyOrApplicationEndsTheConnection) {
  Ingest ingest;
  auto clip = testing::test_clip(2);
  for (auto [app, key] : {std::pair{"live", "00000000000000000000000000000000"},
                          std::pair{"live2", kKey}}) {
    SCOPED_TRACE(app);
    auto encoder = publish(ingest.url(app, key), clip);
    auto status = encoder.wait(60s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);  // ffmpeg fails: it never got to publish
  }
  std::lock_guard lock(ingest.seen.mutex);
  EXPECT_EQ(ingest.seen.sessions, 0);
  EXPECT_NE(ingest.state.status().value("input", false), true);
}

TEST_F(IngestPeer, ObsLeavingWhileArmedSetsSignalLost) {
  Ingest ingest;
  ingest.state.arm({1});
  ingest.state.report(2, PortState::live, 1, 0);
  auto encoder = publish(ingest.url("live", kKey), testing::test_clip(2));
  ASSERT_TRUE(ingest.wait_for([](const json& s) { return s.value("input", false) == true; }));
  ingest.state.report(2, PortState::live, 1, 0);
  encoder.signal(SIGKILL);
  (void)encoder.wait(10s);
  ASSERT_TRUE(ingest.wait_for([](const json& s) { return s.value("input", true) == false; }));
  auto snap = ingest.state.status();
  EXPECT_EQ(snap["signalLost"], true);
  EXPECT_EQ(snap["ports"], json::object());
}

TEST_F(IngestPeer, SecondPublisherWaitsUntilTheFirstLeaves) {
  Ingest ingest;
  auto clip = testing::test_clip(3);
  auto first = publish(ingest.url("live", kKey), clip);
  ASSERT_TRUE(ingest.wait_for([](const json& s) { return s.value("input", false) == true; }));
  auto second = publish(ingest.url("live", kKey), clip);
  ASSERT_EQ(first.wait(60s), 0);
  auto first_done = std::chrono::steady_clock::now();
  ASSERT_EQ(second.wait(60s), 0);
  std::lock_guard lock(ingest.seen.mutex);
  ASSERT_EQ(ingest.seen.sessions, 2);
  EXPECT_GE(ingest.seen.accepted_at[1], first_done - 500ms);  // served only after the first
}

// A TCP socket to the ingest on 127.0.0.1:`port`, its reads limited to 5 s; `connected`
// says whether the connection was made.
int dial(std::uint16_t port, bool& connected) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  return fd;
}

// A client that does the RTMP handshake and then only trickles harmless bytes: an
// acknowledgement message, one byte at a time.
class Trickler {
 public:
  explicit Trickler(std::uint16_t port) {
    bool connected = false;
    fd_ = dial(port, connected);
    if (!connected) return;
    std::string c0c1(1 + 1536, '\0');
    c0c1[0] = 3;
    if (!send(c0c1)) return;
    std::string s0s1s2;
    char buf[4096];
    while (s0s1s2.size() < 1 + 2 * 1536) {
      auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return;
      s0s1s2.append(buf, static_cast<std::size_t>(n));
    }
    shaken_ = send(s0s1s2.substr(1, 1536));  // C2 echoes S1
  }
  ~Trickler() { ::close(fd_); }
  Trickler(const Trickler&) = delete;

  [[nodiscard]] bool shaken() const { return shaken_; }

  // Sends connect for application "live", as an encoder does right after the handshake;
  // false when it could not be sent.
  bool request_connection() {
    rtmp::ClientSession session;
    if (!session.request_connection("live", "rtmp://127.0.0.1/live")) return false;
    while (auto result = session.next()) {
      if (auto* out = std::get_if<rtmp::Outbound>(&*result)) {
        auto bytes = out->packet.flatten();
        if (!send(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))) return false;
      }
    }
    return true;
  }

  // Sends the next byte; false once the ingest has closed the connection.
  bool trickle() {
    // Chunk stream 2, type 0 header: acknowledgement (type 3) of four bytes, stream 0.
    static constexpr unsigned char kAck[] = {0x02, 0, 0, 0, 0, 0, 4, 3, 0, 0, 0, 0, 0, 0, 0, 1};
    char byte = static_cast<char>(kAck[next_++ % sizeof kAck]);
    if (!send(std::string(1, byte))) return false;
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if (::recv(fd_, &c, 1, MSG_DONTWAIT) <= 0) return false;
    }
    return true;
  }

 private:
  bool send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  int fd_ = -1;
  bool shaken_ = false;
  std::size_t next_ = 0;
};

TEST_F(IngestPeer, AConnectionThatNeverPublishesIsClosedAtThePublishLimit) {
  IngestConfig config;
  config.publish_limit = 1500ms;
  Ingest ingest(0, config);
  Trickler idle(ingest.port);
  ASSERT_TRUE(idle.shaken());
  const auto began = std::chrono::steady_clock::now();
  bool open = true;
  // A byte every 200 ms: the read limit never ends it, only the publish limit does.
  while (open && std::chrono::steady_clock::now() - began < 15s) {
    std::this_thread::sleep_for(200ms);
    open = idle.trickle();
  }
  EXPECT_FALSE(open);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
}

TEST_F(IngestPeer, ObsPublishesWhileConnectionsThatDoNotPublishAreStillOpen) {
  Ingest ingest;  // the shipped limits: 10 s to publish, 12 s between reads
  std::vector<std::unique_ptr<Trickler>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Trickler>(ingest.port));
    ASSERT_TRUE(idle.back()->shaken()) << "connection " << i << " was not served beside the others";
  }
  const auto began = std::chrono::steady_clock::now();
  auto encoder = publish(ingest.url("live", kKey), testing::test_clip(3));
  ASSERT_TRUE(ingest.wait_for([](const json& s) { return s.value("input", false) == true; }, 8s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 8s);
  for (auto& t : idle) EXPECT_TRUE(t->trickle());  // still open: OBS did not wait for them
  ASSERT_EQ(encoder.wait(60s), 0);
}

// A plain TCP connection that never says a word.
class Silent {
 public:
  explicit Silent(std::uint16_t port) { fd_ = dial(port, open_); }
  ~Silent() { ::close(fd_); }
  Silent(const Silent&) = delete;
  [[nodiscard]] bool open() const { return open_; }

 private:
  int fd_ = -1;
  bool open_ = false;
};

// Hundreds of connections queued before the encoder, some of them past the handshake and
// connect and then idle: the encoder still gets in within seconds, not after the crowd
// has timed out place by place.
TEST_F(IngestPeer, ACrowdThatCameFirstDoesNotKeepTheEncoderOut) {
  Ingest ingest;  // the shipped limits and places
  ASSERT_NE(ingest.port, 0);
  std::vector<std::unique_ptr<Silent>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<Silent>(ingest.port));
    ASSERT_TRUE(silent.back()->open()) << i;
  }
  std::vector<std::unique_ptr<Trickler>> connected;
  int shaken = 0;
  for (int i = 0; i < 40; ++i) {
    connected.push_back(std::make_unique<Trickler>(ingest.port));
    if (connected.back()->shaken() && connected.back()->request_connection()) ++shaken;
  }
  for (int i = 0; i < 100; ++i) silent.push_back(std::make_unique<Silent>(ingest.port));

  auto encoder = publish(ingest.url("live", kKey), testing::test_clip(3));
  // Before, the crowd was served 32 at a time until each timed out: about a minute here.
  EXPECT_TRUE(ingest.wait_for([](const json& s) { return s.value("input", false) == true; }, 10s));
  ASSERT_EQ(encoder.wait(60s), 0);
  std::lock_guard lock(ingest.seen.mutex);
  EXPECT_EQ(ingest.seen.sessions, 1);
  EXPECT_GT(shaken, 0);  // the crowd was served beside one another, not left in the backlog
}

TEST_F(IngestPeer, TakenPortIsAFaultAndNothingListens) {
  Ingest holder;  // holds a port
  ASSERT_NE(holder.port, 0);
  Ingest second(holder.port);
  ASSERT_TRUE(second.wait_for([](const json& s) { return s.contains("fault"); }, 10s));
  auto snap = second.state.status();
  EXPECT_EQ(snap["fault"], "1935");
  EXPECT_EQ(snap["rtmp"], false);
}

}  // namespace
}  // namespace velvane::relay
