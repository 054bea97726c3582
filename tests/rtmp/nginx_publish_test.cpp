// Our client session publishes into a real nginx-rtmp, which records what it receives.
#include "rtmp/client_session.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <fstream>
#include <signal.h>
#include <thread>

#include "rtmp/loopback.hpp"
#include "support/process.hpp"

namespace velvane::rtmp {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* rtmp_module = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// Starts nginx-rtmp on `port` recording into `dir`/rec; stopped by PID with the Child.
std::unique_ptr<testing::Child> start_nginx(const std::string& nginx, const fs::path& dir, std::uint16_t port) {
  fs::create_directories(dir / "rec");
  std::ofstream conf(dir / "nginx.conf");
  conf << "load_module " << rtmp_module << ";\n"
       << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
       << "pid " << (dir / "nginx.pid").string() << ";\n"
       << "error_log " << (dir / "error.log").string() << " info;\n"
       << "events { worker_connections 64; }\n"
       << "rtmp { server { listen 127.0.0.1:" << port << "; chunk_size 4096;\n"
       << "  application live { live on; record all; record_path " << (dir / "rec").string()
       << "; record_unique on; } } }\n";
  conf.close();
  return std::make_unique<testing::Child>(
      std::vector<std::string>{nginx, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                               (dir / "error.log").string()},
      dir / "nginx.out");
}

TEST(NginxPeer, ClientSessionPublishIsRecorded) {
  const std::string nginx = testing::find_program("nginx");
  const std::string ffmpeg = testing::find_program("ffmpeg");
  const std::string ffprobe = testing::find_program("ffprobe");
  if (nginx.empty() || ffmpeg.empty() || ffprobe.empty()) GTEST_SKIP() << "nginx, ffmpeg or ffprobe is not installed";

  testing::TempDir dir;
  // Two seconds of H.264 + AAC to publish, made by FFmpeg as an FLV file.
  {
    testing::Child make({ffmpeg, "-hide_banner", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                      "testsrc=size=320x240:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                      "-c:v", "libx264", "-preset", "ultrafast", "-g", "30", "-c:a", "aac", "-t", "2", "-f", "flv",
                      (dir.path() / "in.flv").string()},
                     dir.path() / "make.log");
    auto code = make.wait(60s);
    ASSERT_TRUE(code && *code == 0) << testing::read_text(dir.path() / "make.log");
  }
  auto tags = testing::read_flv(dir.path() / "in.flv");
  ASSERT_TRUE(tags && !tags->empty());
  std::size_t video_frames = 0;
  for (const auto& t : *tags) video_frames += t.type == 9 && t.body->size() >= 2 && (*t.body)[1] == std::byte{1};

  const std::uint16_t port = testing::free_port();
  auto server = start_nginx(nginx, dir.path(), port);
  ASSERT_TRUE(server->started());
  // nginx gives no signal when it listens: try to connect until it does (bounded).
  testing::Fd conn;
  for (auto deadline = std::chrono::steady_clock::now() + 15s; !conn && std::chrono::steady_clock::now() < deadline;) {
    ASSERT_TRUE(server->running()) << testing::read_text(dir.path() / "error.log");
    conn = testing::connect_loopback(port);
    if (!conn) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(conn) << "nginx did not listen: " << testing::read_text(dir.path() / "error.log");
  auto leftover = testing::handshake(conn, Role::client, 10s);
  ASSERT_TRUE(leftover) << "handshake with nginx failed";

  ClientSession session;
  const std::string key = "velvane-nginx-test";
  ASSERT_TRUE(session.request_connection("live", "rtmp://127.0.0.1:" + std::to_string(port) + "/live"));
  ASSERT_TRUE(session.feed(*leftover));

  bool live = false;
  std::vector<std::byte> buf(8192);
  auto flush = [&]() {
    while (auto r = session.next()) {
      if (auto* out = std::get_if<Outbound>(&*r)) {
        ASSERT_TRUE(testing::write_packet(conn, out->packet));
      } else if (std::holds_alternative<ConnectionAccepted>(*r)) {
        ASSERT_TRUE(session.request_publishing(key, "live"));
      } else if (std::holds_alternative<PublishAccepted>(*r)) {
        live = true;
      } else if (std::holds_alternative<ConnectionRejected>(*r) || std::holds_alternative<PublishRejected>(*r)) {
        FAIL() << "nginx refused the connect or the publish";
      }
    }
  };
  while (!live) {
    flush();
    if (live || ::testing::Test::HasFatalFailure()) break;
    const long n = testing::read_some(conn, buf, 10s);
    ASSERT_GT(n, 0) << "nginx stopped answering: " << testing::read_text(dir.path() / "error.log");
    ASSERT_TRUE(session.feed(std::span<const std::byte>(buf.data(), static_cast<std::size_t>(n))));
  }
  ASSERT_TRUE(live);

  ASSERT_TRUE(session.publish_metadata(
      amf0::Value(amf0::ecma_array({{"videocodecid", 7}, {"audiocodecid", 10}, {"encoder", "Velvane"}}))));
  for (const auto& t : *tags) {
    if (t.type == 9) {
      ASSERT_TRUE(session.publish_video(t.timestamp, t.body));
    }
    if (t.type == 8) {
      ASSERT_TRUE(session.publish_audio(t.timestamp, t.body));
    }
    flush();
    // Take in whatever nginx sent (acknowledgements) without waiting.
    if (const long n = testing::read_some(conn, buf, 0ms); n > 0) {
      ASSERT_TRUE(session.feed(std::span<const std::byte>(buf.data(), static_cast<std::size_t>(n))));
    }
  }
  flush();
  ASSERT_FALSE(session.error());
  // End with a FIN, not a reset: closing with nginx's acknowledgements still unread would
  // send an RST, and nginx drops what it has not read yet. Then wait for nginx to close.
  ::shutdown(conn.get(), SHUT_WR);
  while (testing::read_some(conn, buf, 10s) > 0) {
  }
  conn.reset();  // nginx closes the recording when the publisher goes away

  // Stop nginx by its PID; a graceful stop waits for the recording to be closed.
  server->signal(SIGQUIT);
  auto code = server->wait(20s);
  ASSERT_TRUE(code) << "nginx did not stop";

  std::vector<fs::path> recorded;
  for (const auto& e : fs::directory_iterator(dir.path() / "rec")) {
    if (e.path().extension() == ".flv") recorded.push_back(e.path());
  }
  ASSERT_EQ(recorded.size(), 1u) << testing::read_text(dir.path() / "error.log");

  testing::Child probe({ffprobe, "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                     "stream=codec_name,width,height,nb_read_packets", "-of", "default=noprint_wrappers=1",
                     recorded[0].string()},
                    dir.path() / "probe.txt");
  auto probed = probe.wait(30s);
  ASSERT_TRUE(probed && *probed == 0) << testing::read_text(dir.path() / "probe.txt");
  const std::string out = testing::read_text(dir.path() / "probe.txt");
  EXPECT_NE(out.find("codec_name=h264"), std::string::npos) << out;
  EXPECT_NE(out.find("width=320"), std::string::npos) << out;
  EXPECT_NE(out.find("height=240"), std::string::npos) << out;
  EXPECT_NE(out.find("nb_read_packets=" + std::to_string(video_frames) + "\n"), std::string::npos)
      << out << " (published " << video_frames << " frames)";
}

}  // namespace
}  // namespace velvane::rtmp
