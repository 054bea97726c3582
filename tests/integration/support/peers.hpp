#pragma once
// Real destination peers on loopback for the relay's integration tests: a throw-away CA,
// nginx-rtmp behind nginx's own TLS (made by scripts/peers/nginx_peer.py, run by PID),
// small plain-RTMP servers that misbehave on purpose (nginx's TLS in front of them), and
// what the tests read back (ffprobe, the recorded FLV tags, our own FFmpeg children).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace velvane::testing {

namespace fs = std::filesystem;

/// The names every test may use, each on a loopback address of its own (all on the one
/// TLS port), so a name says how its destination behaves.
namespace names {
inline constexpr const char* dest = "dest.test";            // nginx-rtmp, recording
inline constexpr const char* other = "other.test";          // a second nginx-rtmp
inline constexpr const char* reject = "reject.test";        // refuses the RTMP connect
inline constexpr const char* silent = "silent.test";        // TLS up, RTMP side never answers
inline constexpr const char* stuck = "stuck.test";          // accepts TCP, never speaks TLS
inline constexpr const char* untrusted = "untrusted.test";  // self-signed certificate
inline constexpr const char* wrong_name = "wrongname.test"; // a trusted certificate for another name
inline constexpr const char* closed = "closed.test";        // nothing listens
inline constexpr const char* slow = "slow.test";            // reads slower than the stream
}  // namespace names

/// The loopback address a name lives on ("127.0.0.N").
[[nodiscard]] std::string address_of(const std::string& name);

/// The process's CA and certificates for every name above (made once, with the openssl
/// CLI through the peer script); SSL_CERT_FILE points at the CA from the first call on.
class Pki {
 public:
  static Pki& get();
  [[nodiscard]] const fs::path& dir() const { return dir_.path(); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  Pki();
  TempDir dir_;
  bool ok_ = false;
};

/// One TLS front: `name`'s address on the TLS port, with the certificate of `cert`,
/// proxied in plain TCP to `backend_port` on 127.0.0.1 (0: this nginx's RTMP side).
struct Front {
  std::string name;
  std::string cert;
  std::uint16_t backend_port = 0;
  std::optional<int> rcvbuf;  // a small receive buffer, for a slow destination
};

/// nginx with the RTMP module (one recording application per sink) and the stream
/// module's TLS fronts. Started at construction; stopped by PID.
class Nginx {
 public:
  Nginx(std::uint16_t tls_port, std::vector<std::string> sinks, std::vector<Front> fronts,
        bool http = false);
  ~Nginx();
  Nginx(const Nginx&) = delete;

  /// Starts (again, on the same ports) and waits until every port accepts; false with
  /// nginx's log in `why()` when it does not come up.
  bool start();
  /// SIGKILL and reap: a destination server that dies mid-stream.
  void kill();
  /// Graceful stop (recordings closed).
  void stop();
  [[nodiscard]] bool running() const { return child_ != nullptr; }
  [[nodiscard]] std::uint16_t rtmp_port() const { return rtmp_port_; }
  [[nodiscard]] std::string why() const;
  /// The FLV files recorded for application `app`, oldest first.
  [[nodiscard]] std::vector<fs::path> recordings(const std::string& app) const;
  /// Drops the publisher of `app` through the control page (the destination cuts the
  /// connection); true when nginx said it dropped one.
  bool drop_publisher(const std::string& app);

 private:
  void configure();

  TempDir dir_;
  std::uint16_t tls_port_;
  std::vector<std::string> sinks_;
  std::uint16_t rtmp_port_ = 0;
  std::uint16_t http_port_ = 0;
  std::vector<Front> fronts_;
  bool http_ = false;
  std::unique_ptr<Child> child_;
};

/// A plain-RTMP server on 127.0.0.1 (nginx's TLS goes in front of it) that misbehaves.
class RtmpBackend {
 public:
  enum class Kind {
    reject,  // completes the handshake, answers connect with _error
    silent,  // accepts TCP and never says a word
    slow,    // accepts connect and publish, then reads `slow_bytes` every `slow_every`
    frozen,  // accepts connect and publish, then never reads again
  };
  explicit RtmpBackend(Kind kind, std::size_t slow_bytes = 4096,
                       std::chrono::milliseconds slow_every = std::chrono::milliseconds(100));
  ~RtmpBackend();
  RtmpBackend(const RtmpBackend&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// When each connection was accepted.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> accepted() const;

 private:
  void serve(int fd);
  Kind kind_;
  std::size_t slow_bytes_;
  std::chrono::milliseconds slow_every_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::vector<std::thread> sessions_;
  std::thread thread_;
};

/// A listener on `address`:`port` that never accepts: TCP connects, TLS never comes up.
class DeafListener {
 public:
  DeafListener(const std::string& address, std::uint16_t port);
  ~DeafListener();
  [[nodiscard]] bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// The first program or nginx module the peer tests need that this machine lacks
/// (FFmpeg, nginx-rtmp behind TLS, OpenSSL, Python), or nothing when all are there.
[[nodiscard]] std::optional<std::string> missing_peer_tool();

/// What ffprobe says about a recording's first video and audio streams.
struct Probe {
  bool ok = false;
  std::string video_codec;
  int width = 0;
  int height = 0;
  bool audio = false;
  std::string audio_codec;
  int channels = 0;
  std::string text;  // ffprobe's output, for failure messages
};
[[nodiscard]] Probe probe(const fs::path& file);

/// The typical peak of the audio track in dBFS: the median of its 100 ms block peaks
/// (FFmpeg's astats), or nothing without audio.
[[nodiscard]] std::optional<double> peak_level(const fs::path& file);

/// The video tags of an FLV file: timestamp and a digest of the coded picture.
struct VideoTag {
  std::uint32_t timestamp = 0;
  std::uint64_t digest = 0;
  bool key = false;
};
[[nodiscard]] std::vector<VideoTag> video_tags(const fs::path& file);

/// FFmpeg children of this process started by the relay (not the test's own encoder):
/// pipelines (`-progress` on the command line) and meters (s16le output).
struct Census {
  std::vector<pid_t> pipelines;
  std::vector<pid_t> meters;
  std::vector<pid_t> zombies;  // exited, never reaped
  /// Pipelines whose command line contains `word` (to tell legs apart by mode).
  [[nodiscard]] std::vector<pid_t> pipelines_with(const std::string& word) const;
  std::vector<std::string> pipeline_args;
  /// No FFmpeg of the relay, running or unreaped.
  [[nodiscard]] bool empty() const { return pipelines.empty() && meters.empty() && zombies.empty(); }
};
[[nodiscard]] Census relay_children();

}  // namespace velvane::testing
