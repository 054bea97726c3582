// One destination's leg against our own RTMP server session behind TLS on loopback, in
// place of nginx: a server that refuses, goes mute or stops reading, a picture that stops
// coming, a level meter that keeps failing. The leg runs the real FFmpeg for its pipeline;
// every attempt is bounded by a guard, so a leg that hangs fails the test instead.

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <random>
#include <thread>

#include "common/async/timeout.hpp"
#include "net/tls_peer.hpp"
#include "platforms/catalogue.hpp"
#include "relay_engine/flv.hpp"
#include "relay_engine/publish.hpp"
#include "relay_engine/support/proc.hpp"
#include "rtmp/handshake.hpp"
#include "rtmp/server_session.hpp"
#include "status/keys.hpp"
#include "status/labels.hpp"
#include "support/async.hpp"
#include "support/clip.hpp"
#include "support/process.hpp"
#include "support/stores.hpp"

namespace velvane::testing {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using relay::Frame;

constexpr const char* kHost = "dest.test";
constexpr unsigned kSlot = 0;
constexpr std::uint8_t kCopy = 1;  // the picture and the sound as they come

// How the destination server answers.
enum class Answer {
  publish,         // takes the connect and the publish, then reads everything
  refuse_connect,  // answers the connect with _error
  refuse_publish,  // takes the connect, refuses the stream key
  mute,            // TLS up, the RTMP handshake never answered
  freeze,          // takes the publish, then never reads again
};

// Writes one packet of the server session to the TLS connection.
bool send(Session& s, const rtmp::Packet& packet) {
  bool ok = true;
  packet.for_each_buffer([&](std::span<const std::byte> b) {
    ok = ok && write_all(s, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  });
  return ok;
}

// What the client sent next: the byte count, or 0 when it went or the server stops.
std::size_t receive(Session& s, std::span<std::byte> into) {
  if (SSL_pending(s.ssl) == 0 && !s.wait()) return 0;
  const int n = SSL_read(s.ssl, into.data(), static_cast<int>(into.size()));
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// The server side of the RTMP handshake; the bytes past it, or nothing.
std::optional<std::vector<std::byte>> answer_handshake(Session& s) {
  std::array<std::byte, rtmp::kHandshakeRandomSize> random{};
  std::mt19937 rng(7);
  std::ranges::generate(random, [&] { return static_cast<std::byte>(rng()); });
  rtmp::Handshake handshake(rtmp::Role::server, random);
  std::vector<std::byte> buf(8192);
  for (bool sent = send(s, handshake.start()); sent;) {
    const auto n = receive(s, buf);
    if (n == 0) break;
    auto step = handshake.feed(std::span<const std::byte>(buf.data(), n));
    if (auto* more = std::get_if<rtmp::Handshake::InProgress>(&step)) {
      sent = send(s, more->out);
    } else if (auto* done = std::get_if<rtmp::Handshake::Completed>(&step)) {
      if (send(s, done->out)) return std::move(done->leftover);
      break;
    } else {
      break;
    }
  }
  return std::nullopt;
}

// A destination server at `kHost`: our own server session over TLS with a certificate of
// the test CA, one thread per connection.
class Destination {
 public:
  explicit Destination(Answer answer)
      : answer_(answer), server_(TestCa::get().leaf({kHost}), [this](Session& s) { serve(s); }) {}
  ~Destination() { stop_ = true; }  // before the server joins its connections' threads

  [[nodiscard]] std::uint16_t port() const { return server_.port(); }
  [[nodiscard]] bool published() const { return published_; }
  [[nodiscard]] int pictures() const { return pictures_; }

 private:
  void serve(Session& s) {
    if (answer_ == Answer::mute) return TlsServer::hold(s);
    if (answer_ == Answer::freeze) {
      // A small window, so what is not read soon stops the sender.
      const int size = 8192;
      ::setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    auto leftover = answer_handshake(s);
    if (!leftover) return;
    rtmp::ServerSession session;
    if (!session.feed(*leftover)) return;
    std::vector<std::byte> buf(16384);
    for (;;) {
      while (auto r = session.next()) {
        if (!answer(s, session, *r)) return;
      }
      if (published_ && answer_ == Answer::freeze) {
        while (!stop_) std::this_thread::sleep_for(20ms);
        return;
      }
      const auto n = receive(s, buf);
      if (n == 0 || !session.feed(std::span<const std::byte>(buf.data(), n))) return;
    }
  }

  bool answer(Session& s, rtmp::ServerSession& session, rtmp::ServerResult& r) {
    if (auto* out = std::get_if<rtmp::Outbound>(&r)) return send(s, out->packet);
    if (auto* c = std::get_if<rtmp::ConnectionRequested>(&r)) {
      return answer_ == Answer::refuse_connect ? !!session.reject_connection(c->request)
                                               : !!session.accept_connection(c->request);
    }
    if (auto* rs = std::get_if<rtmp::ReleaseStreamRequested>(&r)) return !!session.accept_release_stream(rs->request);
    if (auto* p = std::get_if<rtmp::PublishRequested>(&r)) {
      if (answer_ == Answer::refuse_publish) return !!session.reject_publish(p->request);
      published_ = true;
      return !!session.accept_publish(p->request);
    }
    if (std::holds_alternative<rtmp::VideoData>(r)) ++pictures_;
    return true;
  }

  const Answer answer_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> published_{false};
  std::atomic<int> pictures_{0};
  TlsServer server_;  // last: its connections use everything above
};

// A test clip cut into its two sequence headers and the media after them.
struct Clip {
  std::vector<Frame> headers;
  std::vector<Frame> media;
  std::uint32_t length = 0;  // ms, so a second pass can follow the first
};

Clip load_clip(int width, int height) {
  std::ifstream in(test_clip(2, width, height), std::ios::binary);
  std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto frames = relay::flv::parse_file(std::as_bytes(std::span(raw)));
  if (!frames) throw std::runtime_error("unreadable clip");
  Clip c;
  for (auto& f : *frames) {
    (f.is_sequence_header() ? c.headers : c.media).push_back(f);
    c.length = std::max(c.length, f.timestamp + 34);
  }
  return c;
}

// How the source plays the clip, in passes one after the other, until the attempt ends.
struct Feed {
  const Clip* clip = nullptr;  // none: OBS sends nothing at all
  double speed = 1.0;          // times real time
  int picture_passes = 1'000;  // passes with pictures; the passes after carry sound only
};

// One attempt of the leg on slot `kSlot`, whose record points at the destination.
class Rig {
 public:
  explicit Rig(const Destination& destination, relay::LegLimits limits, std::string ffmpeg = find_program("ffmpeg"))
      : ctx_{stores_.state, stores_.vault, net_, std::move(ffmpeg), limits, nullptr} {
    net_.tls_port = destination.port();
    net_.hosts[kHost] = {asio::ip::make_address("127.0.0.1")};
    auto stored = platforms::encode({std::string("rtmps://") + kHost + "/live", "k0"});
    if (!stored || !stores_.vault.save(platforms::kPlatforms.at(kSlot).name, *stored)) {
      throw std::runtime_error("cannot store the destination");
    }
  }

  // Runs the attempt beside the source and `watch`: the attempt's word, or nothing when
  // `watch` ended first (it said what it saw). The guard fails a leg that never ends.
  std::optional<Result<void>> attempt(Feed feed, std::function<Task<void>()> watch = {}) {
    std::optional<Result<void>> ended;
    if (!watch) watch = []() -> Task<void> { co_await async::sleep_for(24h); };
    run([&]() -> Task<void> {
      auto outcome = co_await (relay::publish(ctx_, kSlot, kCopy, bus_, headers_) || source(feed) || watch() ||
                               async::sleep_for(90s));
      if (outcome.index() == 0) ended = std::get<0>(outcome);
      if (outcome.index() == 3) ADD_FAILURE() << "the attempt did not end within 90 s";
    }());
    // However the attempt ended, its FFmpeg children went with it.
    EXPECT_TRUE(children_named("ffmpeg").empty());
    return ended;
  }

  [[nodiscard]] std::string state() const {
    return stores_.state.status()[keys::ports][std::to_string(kSlot)].value(keys::port::state, "");
  }

 private:
  Task<void> source(Feed feed) {
    if (feed.clip) {
      for (const auto& h : feed.clip->headers) headers_->update(h);
      asio::steady_timer timer(co_await asio::this_coro::executor);
      const auto start = std::chrono::steady_clock::now();
      for (std::uint32_t pass = 0;; ++pass) {
        const std::uint32_t offset = pass * feed.clip->length;
        for (auto f : feed.clip->media) {
          if (f.is_video_nalu() && static_cast<int>(pass) >= feed.picture_passes) continue;
          f.timestamp += offset;
          timer.expires_at(start + std::chrono::milliseconds(static_cast<long>(f.timestamp / feed.speed)));
          co_await timer.async_wait(asio::use_awaitable);
          bus_.send(f);
        }
      }
    }
    co_await async::sleep_for(24h);
  }

  Stores stores_;
  platforms::Net net_;
  relay::LegContext ctx_;
  relay::FrameBus bus_ = relay::make_frame_bus();
  relay::SharedHeaders headers_ = std::make_shared<relay::SequenceHeaders>();
};

const Clip& small_clip() {
  static const Clip c = load_clip(320, 240);
  return c;
}

// Checks `condition` every 20 ms on the attempt's own thread, up to `limit`.
Task<bool> soon(std::function<bool()> condition, std::chrono::seconds limit = 60s) {
  for (auto left = limit; left > 0s; left -= 1s) {
    for (int i = 0; i < 50; ++i) {
      if (condition()) co_return true;
      co_await async::sleep_for(20ms);
    }
  }
  co_return false;
}

std::string word_of(const std::optional<Result<void>>& ended) {
  if (!ended) return "(still running)";
  return ended->has_value() ? "(closed by the destination)" : std::string(word(ended->error()));
}

TEST(LegPeer, RefusingOrMuteDestinationEndsTheAttemptWithItsWord) {
  struct Case {
    Answer answer;
    Code word;
  };
  const Case cases[] = {
      {Answer::refuse_connect, Code::reject},
      {Answer::refuse_publish, Code::rtmp},  // a refused key is reported like a bad server
      {Answer::mute, Code::stall},           // the RTMP handshake not answered in time
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("expecting " + std::string(word(c.word)));
    Destination destination(c.answer);
    relay::LegLimits limits;
    limits.handshake = 1s;
    Rig rig(destination, limits);
    auto ended = rig.attempt({&small_clip(), 1.0});
    ASSERT_TRUE(ended && !ended->has_value()) << word_of(ended);
    EXPECT_EQ(ended->error(), c.word) << word_of(ended);
    EXPECT_FALSE(destination.published());
    EXPECT_EQ(destination.pictures(), 0);
  }
}

TEST(LegPeer, NoPictureForTheLimitEndsTheAttemptWithTimeout) {
  struct Case {
    const char* name;
    Feed feed;
  };
  const Case cases[] = {
      {"OBS sends nothing", {}},
      // Three passes with pictures, so some come after the publish is taken however late;
      // then the sound goes on into the pipeline alone: only the picture counts.
      {"pictures stop mid-stream", {&small_clip(), 1.0, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Destination destination(Answer::publish);
    relay::LegLimits limits;
    limits.no_video = 3s;
    Rig rig(destination, limits);
    auto ended = rig.attempt(c.feed);
    ASSERT_TRUE(ended && !ended->has_value()) << word_of(ended);
    EXPECT_EQ(ended->error(), Code::timeout) << word_of(ended);
    EXPECT_TRUE(destination.published());
    if (c.feed.clip) {
      EXPECT_GT(destination.pictures(), 0);
    }
  }
}

TEST(LegPeer, DestinationThatStopsReadingEndsTheAttemptWithStall) {
  // Big pictures, fast, so the buffers on the way fill soon.
  static const Clip big = load_clip(1280, 720);
  Destination destination(Answer::freeze);
  relay::LegLimits limits;
  limits.write = 1s;
  Rig rig(destination, limits);
  auto ended = rig.attempt({&big, 8.0});
  ASSERT_TRUE(ended && !ended->has_value()) << word_of(ended);
  EXPECT_EQ(ended->error(), Code::stall) << word_of(ended);
  EXPECT_TRUE(destination.published());
}

// A level meter whose FFmpeg dies at once (the pipeline's runs as usual): the attempt goes
// on, and the meter is started again with later sound, each time after a longer pause.
TEST(LegPeer, FailingLevelMeterIsStartedAgainEverLaterWhileTheLegGoesOn) {
  TempDir dir;
  const auto starts_log = dir.path() / "meter-starts";
  const auto wrapper = dir.path() / "ffmpeg";
  {
    std::ofstream w(wrapper);
    // The meter is the FFmpeg that writes raw samples.
    w << "#!/bin/sh\nfor a in \"$@\"; do\n  if [ \"$a\" = s16le ]; then date +%s%N >> '" << starts_log.string()
      << "'; exit 1; fi\ndone\nexec '" << find_program("ffmpeg") << "' \"$@\"\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  Destination destination(Answer::publish);
  relay::LegLimits limits;
  limits.meter_retry = 200ms;
  limits.meter_retry_max = 800ms;
  Rig rig(destination, limits, wrapper.string());

  std::vector<std::int64_t> starts;  // ns, as `date` tells them
  auto count_starts = [&] {
    std::ifstream in(starts_log);
    starts.clear();
    for (std::int64_t t = 0; in >> t;) starts.push_back(t);
    return starts.size();
  };
  std::string state_then;
  auto ended = rig.attempt({&small_clip(), 1.0}, [&]() -> Task<void> {
    EXPECT_TRUE(co_await soon([&] { return count_starts() >= 6; })) << starts.size() << " meter starts";
    state_then = rig.state();
  });
  EXPECT_FALSE(ended) << word_of(ended);
  EXPECT_EQ(state_then, labels::live);
  EXPECT_GT(destination.pictures(), 0);
  ASSERT_GE(starts.size(), 6u);
  // A pause is a floor (a busy machine only makes it longer): 200, 400, then 800 ms each.
  std::chrono::nanoseconds pause = limits.meter_retry;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], pause.count()) << "before meter start " << i;
    pause = std::min<std::chrono::nanoseconds>(pause * 2, limits.meter_retry_max);
  }
}

}  // namespace
}  // namespace velvane::testing
